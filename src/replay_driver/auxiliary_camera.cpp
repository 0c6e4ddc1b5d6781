#include "replay_driver/auxiliary_camera.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "api/camera_impl.hpp"
#include "tracker/cameras/camera.hpp"
#include "util/error.hpp"

namespace api {
namespace {

using Json = nlohmann::json;

constexpr int kCheckRgbToPrimary = 4203;

void readTransform(const Json& rows, std::array<std::array<double, 4>, 4>& out) {
    if (!rows.is_array() || (rows.size() != 3 && rows.size() != 4)) util::throwCheckFailure(kCheckRgbToPrimary);
    const std::size_t n = rows.size();
    for (std::size_t r = 0; r < n; ++r) {
        const Json& row = rows[r];
        if (!row.is_array() || row.size() != n) util::throwCheckFailure(kCheckRgbToPrimary);
        for (std::size_t c = 0; c < n; ++c) {
            if (!row[c].is_number()) util::throwCheckFailure(kCheckRgbToPrimary);
            out[r][c] = row[c].get<double>();
        }
    }
}

}  // namespace

AuxiliaryCamera readCalibrationCameras(const std::string& calibrationJson) {
    AuxiliaryCamera out;
    for (int i = 0; i < 4; ++i) out.rgbToPrimary[static_cast<std::size_t>(i)][static_cast<std::size_t>(i)] = 1.0;
    const Json calibration = Json::parse(calibrationJson, nullptr, true, false);
    if (!calibration.is_object() || !calibration.contains("auxiliary")) return out;
    const std::vector<Json> entries = calibration["auxiliary"].get<std::vector<Json>>();
    const Json& auxiliary = entries.at(0);
    readTransform(auxiliary.at("rgbToPrimary"), out.rgbToPrimary);
    tracker::Camera::Parameters parameters;
    const int width = auxiliary.at("imageWidth").get<int>();
    const int height = auxiliary.at("imageHeight").get<int>();
    parameters.focalLengthX = auxiliary.at("focalLengthX").get<double>();
    parameters.focalLengthY = auxiliary.at("focalLengthY").get<double>();
    parameters.principalPointX = auxiliary.at("principalPointX").get<double>();
    parameters.principalPointY = auxiliary.at("principalPointY").get<double>();
    if (auxiliary.contains("distortionCoefficients")) {
        parameters.model = 2;
        parameters.distortionCoefficients = auxiliary["distortionCoefficients"].get<std::vector<double>>();
    }
    out.camera = std::make_shared<CameraImpl>(tracker::Camera::build(parameters, width, height));
    return out;
}

}  // namespace api
