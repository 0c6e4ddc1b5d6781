#include "odometry/parameters/calibration_json.hpp"

#include "odometry/parameters/command_line_parameters.hpp"

namespace odometry {

void loadCalibrationJson(CommandLineParameters& /*commandLine*/, std::istream& /*stream*/) {
    // Filled in by the calibration.json reader.
}

}  // namespace odometry
