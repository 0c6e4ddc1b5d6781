// The engine builder's load order on a fresh CommandLineParameters:
//   1. loadConfigurationTexts: the YAML configuration text, or, when there is
//      none, the JSON configuration text;
//   2. (the builder hands the YAML text to a user front end here);
//   3. loadCalibrationText: calibration.json, which writes the calibration
//      head, the lidars, the camera list and the fisheye flag over whatever
//      the configuration set, and keeps the text in the record.
// Errors are std::runtime_error "Quorvane error: ..." or the loaders' own.
#ifndef QUORVANE_PARAMETERS_ENGINE_CONFIGURATION_HPP
#define QUORVANE_PARAMETERS_ENGINE_CONFIGURATION_HPP

#include <string>

#include "parameters/parameters.hpp"

class CommandLineParameters;

namespace odometry {

// The refusals of a YAML and a JSON configuration together, and of no
// calibration text, with what to do.
constexpr const char* kYamlAndJson =
    "must have either calibration YAML or JSON: a YAML and a JSON configuration were both given "
    "(setConfigurationYAML, setConfigurationJSON); give one";
constexpr const char* kNoCalibrationText =
    "no calibration JSON data: give the text of calibration.json (setCalibrationJSON)";

// A non-empty YAML text is loaded first; a JSON text given as well then fails
// with kYamlAndJson (std::invalid_argument, like every refusal of the
// loaders). Empty texts load nothing.
void loadConfigurationTexts(Parameters& parameters, const std::string& yamlText, const std::string& jsonText);

// Fails kNoCalibrationText for an empty text; otherwise reads it with
// loadCalibrationJson, stores it in parameters.calibrationJson and fails
// "No cameras defined in calibration file." when it defines no camera.
void loadCalibrationText(CommandLineParameters& commandLine, const std::string& calibrationText);

}  // namespace odometry

#endif
