/*
 * Wraps each given text in an istringstream for the matching stream loader, refusing both
 * configuration texts at once and an empty calibration text.
 */
#include "parameters/engine_configuration.hpp"

#include <sstream>
#include <stdexcept>

#include "parameters/calibration_json.hpp"
#include "parameters/command_line_parameters.hpp"
#include "parameters/parameter_loading.hpp"
#include "util/error.hpp"

namespace odometry {

void loadConfigurationTexts(Parameters& parameters, const std::string& yamlText, const std::string& jsonText) {
    if (!yamlText.empty()) {
        std::istringstream yaml(yamlText);
        loadParametersFromYaml(parameters, yaml);
        // The YAML is loaded before the JSON text is checked, so on this refusal the record
        // already holds the YAML values.
        if (!jsonText.empty()) throw std::invalid_argument(util::withErrorPrefix(kYamlAndJson));
    } else if (!jsonText.empty()) {
        std::istringstream json(jsonText);
        loadParametersFromJson(parameters, json);
    }
}

void loadCalibrationText(CommandLineParameters& commandLine, const std::string& calibrationText) {
    if (calibrationText.empty()) util::throwError(kNoCalibrationText);
    std::istringstream calibration(calibrationText);
    loadCalibrationJson(commandLine, calibration);
    commandLine.parameters.calibrationJson = calibrationText;
    // The text is stored before the camera check, so the record keeps it, along with the head and
    // the lidars, even when this throws.
    if (commandLine.cameras.empty()) util::throwError("No cameras defined in calibration file.");
}

}  // namespace odometry
