// The settings record shared by the copies of a quorvane::Vio::Builder, and
// the build itself.
#ifndef QUORVANE_FRONT_DOOR_BUILDER_DATA_HPP
#define QUORVANE_FRONT_DOOR_BUILDER_DATA_HPP

#include <memory>
#include <string>
#include <vector>

#include <quorvane/vio.hpp>

#include "parameters/command_line_parameters.hpp"

namespace api {

struct BuilderData : quorvane::Vio::Builder::Data {
    std::string configurationYaml;
    std::string configurationJson;
    std::string calibrationJson;
    std::string recordingFolder;
    std::unique_ptr<quorvane::Frontend> frontend;
    // Set by the replay before build: used as it is, no configuration text
    // is loaded into it; it receives the calibration.
    std::shared_ptr<CommandLineParameters> presetParameters;
    int scaledWidth = -1;
    // From the replay, per camera: an image scale (negative: none) and the
    // actual image width.
    std::vector<double> cameraScales;
    std::vector<int> cameraWidths;
    bool recordingOnly = false;
    quorvane::Vio::Builder::MapperCallback mapperCallback;
    quorvane::Vio::Builder::AutoExposureCallback autoExposureCallback;
};

// The image scale of every camera (frame width / calibrated width): the
// replay's actual widths first, then its scales, then the scaled width of
// setCalibrationJSONScaled against the first camera's imageWidth, else 1.
// Throws the two-line "setCalibrationJSONScaled() requires image dimensions
// ..." error when a scaled width is set and the first camera has no
// imageWidth.
std::vector<double> cameraImageScales(const BuilderData& data, const std::vector<CameraCalibration>& cameras);

// What a mapper callback changes in the parameters: the SLAM on, with colour
// frames for the mapper's key frames. resetWhenLost stays as configured: the
// SLAM and its map outlive a reset of the odometry and relocalise it.
void applyMapperCallbackSettings(odometry::Parameters& parameters);

// Builds an engine from the record (quorvane::Vio::Builder::build). The
// frontend leaves the record at the start, whatever happens.
std::unique_ptr<quorvane::Vio> buildEngine(BuilderData& data);

}  // namespace api

#endif
