// The camera object of every camera index: the engine model a frame of that
// camera is tracked with, the public camera and its pose in the output frame
// that every output carries, and their rectified forms.
//
// Threads. The input thread makes and replaces cameras; every output copies
// the lists (odometry worker or caller's thread). This is the only state
// both sides touch; one mutex guards it.
#ifndef QUORVANE_FRONT_DOOR_CAMERA_REGISTRY_HPP
#define QUORVANE_FRONT_DOOR_CAMERA_REGISTRY_HPP

#include <memory>
#include <mutex>
#include <vector>

#include "api/calibration.hpp"
#include "api/camera_impl.hpp"
#include "api/vio_output.hpp"
#include "front_door/internal_api.hpp"
#include "parameters/parameters.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/frames/frame_set.hpp"

namespace api {

class CameraRegistry {
public:
    // Builds each calibrated camera's model once, so that a calibration no
    // frame could use (a distortion-coefficient count its model does not
    // take) is refused here, not frame by frame: std::invalid_argument naming
    // the camera and `distortionCoefficients`. Both references must outlive
    // the registry.
    CameraRegistry(const odometry::Parameters& parameters, const Calibration& calibration);
    CameraRegistry(const odometry::Parameters&&, const Calibration& calibration) = delete;

    // The intrinsics of a frame of w x h pixels from camera `cameraIndex`:
    // each given value (>= 0) over the calibration's, the image centre for a
    // principal point given nowhere, the image rotation applied. Throws "No
    // focal lengths found. Please provide values in calibration.json." when
    // neither gives them.
    tracker::Camera::Parameters resolveFrameIntrinsics(
        const CameraParameters& given, int width, int height, int cameraIndex) const;

    // The camera model for a frame of w x h pixels from `cameraIndex`: the
    // one made before when it has that size and `rebuild` is false, else a
    // new one that replaces it (with its pose in the output frame).
    std::shared_ptr<const tracker::Camera> cameraAt(
        int cameraIndex, const CameraParameters& parameters, int width, int height, bool rebuild);

    // With rectification on: the rectified cameras of a committed frame set,
    // each index adopted once (its pose in the output frame turned with it).
    // Check x:4107 for a camera index beyond the lists.
    void adoptRectifiedCameras(const tracker::FrameSet& frameSet);

    // What an output carries: the poses in the output frame and the public
    // cameras (the rectified ones once there are any).
    void copyTo(std::vector<Matrix4Array>& cameraToOutput, CameraList& cameras) const;

private:
    std::shared_ptr<const tracker::Camera> cameraState(
        int cameraIndex, const tracker::Camera::Parameters& intrinsics, int width, int height, bool rebuild);
    void checkCalibratedCameras() const;

    const odometry::Parameters& parameters_;
    const Calibration& calibration_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<CameraImpl>> cameraObjects_;
    std::vector<std::shared_ptr<CameraImpl>> rectifiedCameraObjects_;
    std::vector<Matrix4Array> cameraToOutput_;
};

}  // namespace api

#endif
