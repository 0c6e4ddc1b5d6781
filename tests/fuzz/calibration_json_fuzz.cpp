// A calibration.json file read into the camera list and the calibration
// head. Its documented refusals are a std::runtime_error "Quorvane error:
// ..." and, for a value no frame could use, a std::invalid_argument naming
// the key ("`cameras[0]....", "`imuToOutput` ..."); any other exception
// escaping the reader is a finding.
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "fuzz_target.hpp"
#include "parameters/calibration_json.hpp"
#include "parameters/command_line_parameters.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const CommandLineParameters kDefaults(0, nullptr, true);
    CommandLineParameters commandLine = kDefaults;
    std::istringstream stream(fuzz::text(data, size));
    try {
        odometry::loadCalibrationJson(commandLine, stream);
    } catch (const std::runtime_error& e) {
        if (std::strncmp(e.what(), "Quorvane error: ", 16) != 0) throw;
    } catch (const std::invalid_argument& e) {
        if (e.what()[0] != '`') throw;
    }
    return 0;
}
