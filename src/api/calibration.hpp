// The front door's view of the camera calibration: one entry per calibrated
// camera, prepared once when the engine is built, and the map from a frame's
// position in an input frame set (its frame index) to the camera that took it.
#ifndef QUORVANE_API_CALIBRATION_HPP
#define QUORVANE_API_CALIBRATION_HPP

#include <cstddef>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "parameters/camera_calibration.hpp"
#include "tracker/frames/frame_set_config.hpp"

namespace odometry {
struct Parameters;
}

namespace api {

// Read-only after construction; the lookups may run on any thread. Errors are
// std::runtime_error "Quorvane error: ...".
class Calibration {
public:
    // imuToCamera of the frame's camera. Throws "Cannot get extrinsics for
    // frame I / N." for a frame index outside the map.
    virtual Eigen::Matrix4d extrinsics(std::size_t frameIndex) const = 0;
    // The frame's camera: rotated imuToCamera, scaled intrinsics. Throws
    // "Cannot get camera for frame I / N." for a frame index outside the map.
    virtual CameraCalibration camera(std::size_t frameIndex) const = 0;
    // Throws "Camera #C frame resolution WxH does not match scaled
    // calibration.json inputWidth: E (calibration ExF)." when the frame's
    // width differs from the camera's expected width (F the scaled
    // calibrated height, -1 when unknown). Only the width is compared;
    // nothing is checked for a frame outside the map or a camera without a
    // known width.
    virtual void checkResolution(std::size_t frameIndex, int width, int height) const = 0;
    // Per camera.
    virtual const std::vector<Eigen::Matrix4d>& allExtrinsics() const = 0;
    virtual const std::vector<tracker::RollingShutter>& rollingShutters() const = 0;
    // Per frame index: the camera index.
    virtual const std::vector<std::size_t>& frameToCameraInd() const = 0;

    virtual ~Calibration();
};

// Builds the calibration object from the loaded cameras and one image scale
// per camera (frame size / calibrated size). Per camera, in order: the image
// rotation code of the tracker parameter `imageRotation` turns imuToCamera
// (codes 1, 2, 3: quarter turns about the optical axis) and selects the
// calibrated size the expected frame width comes from; the intrinsics are
// validated and scaled. A principal point of −1 means "not given": it is kept
// as −1 (the frame assembly then takes the image centre) and never scaled.
//
// May write two values into `parameters`, the engine's own copy:
// `imuToOutput` becomes camera 0's imuToCamera (before rotation) when
// `firstCameraAsOutput` is set, and `imuToCameraShiftSeconds` becomes the
// cameras' mean `imuToCameraShiftSeconds` when it is 0 and the mean is not.
//
// Throws "Invalid index %d in `frameToCameraInd`. Calibration has %zu
// cameras." for a frame map entry outside the cameras, "Camera %ld has
// invalid %s (%f)" for a focal length that is not a positive finite number or
// a principal point that is neither −1 nor a finite number >= 0, and
// std::out_of_range "invalid vector subscript" when a camera has no scale.
std::unique_ptr<Calibration> buildCalibration(const std::vector<CameraCalibration>& cameras,
    const std::vector<double>& imageScales, odometry::Parameters& parameters);

}  // namespace api

#endif
