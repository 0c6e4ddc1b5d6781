// Loading calibration.json into CommandLineParameters: the camera list and
// the calibration head of the parameter record (imuToOutput, imuForward,
// biases, lidars) and the tracker group's fisheye flag.
#ifndef QUORVANE_ODOMETRY_PARAMETERS_CALIBRATION_JSON_HPP
#define QUORVANE_ODOMETRY_PARAMETERS_CALIBRATION_JSON_HPP

#include <iosfwd>

class CommandLineParameters;

namespace odometry {

// The calibration step of the engine builder's load order, after the
// configuration text. The calibration.json reader is not part of this
// library yet: until it lands this step reads nothing and leaves
// `commandLine` unchanged.
void loadCalibrationJson(CommandLineParameters& commandLine, std::istream& stream);

}  // namespace odometry

#endif
