// A calibration target's description (the file of --calib_pattern_path) made
// into the target, its corners and a detector. Its documented refusals are
// those of tool_inputs.hpp; any other exception escaping the reader is a
// finding, and so is a single allocation above the replay's limit.
#include "calibtool/targets/calibration_targets.hpp"
#include "fuzz_target.hpp"
#include "tool_inputs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::readToolInput([&] {
        const auto pattern = quorvane::calibration::makeCalibrationPattern(fuzz::text(data, size), "target.json");
        pattern->create_pattern();
    });
    return 0;
}
