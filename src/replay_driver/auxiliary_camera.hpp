// The auxiliary colour camera of a recording with "rgb_video.mp4": its
// calibration entry "auxiliary" of calibration.json.
#ifndef QUORVANE_REPLAY_DRIVER_AUXILIARY_CAMERA_HPP
#define QUORVANE_REPLAY_DRIVER_AUXILIARY_CAMERA_HPP

#include <array>
#include <memory>
#include <string>

#include <quorvane/types.hpp>

namespace api {

struct AuxiliaryCamera {
    // The camera's transform to the primary camera, outer index the row; a
    // 3 x 3 "rgbToPrimary" fills the rotation block, the rest is identity.
    std::array<std::array<double, 4>, 4> rgbToPrimary{};
    // Brown-Conrady with "distortionCoefficients", else pinhole; null when
    // the calibration has no "auxiliary" entry.
    std::shared_ptr<const quorvane::Camera> camera;
};

// Reads the first element of "auxiliary" of `calibrationJson` (valid JSON).
// Without "auxiliary" the camera stays null and the transform identity. Type
// errors of the JSON library propagate ("type must be array, but is ..." for
// an "auxiliary" that is no array); an "rgbToPrimary" that is not 3 x 3 or
// 4 x 4 numbers fails the internal check x:4203.
AuxiliaryCamera readCalibrationCameras(const std::string& calibrationJson);

}  // namespace api

#endif
