// A base calibration.json read by the calibration tool into its calibration
// record. Its documented refusals are those of tool_inputs.hpp; any other
// exception escaping the reader is a finding.
#include "calibtool/readers/base_calibration.hpp"
#include "fuzz_target.hpp"
#include "input_folder.hpp"
#include "tool_inputs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::InputFolder folder;
    const std::string path = folder.write("calibration.json", data, size);
    calibcore::Calibration<double> calib;
    fuzz::readToolInput([&] { quorvane::calibration::readBaseCalibration(path, calib); });
    return 0;
}
