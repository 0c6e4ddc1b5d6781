// Stereo rectification: replaces both cameras of a stereo pair by virtual
// pinhole (or cylindrical) cameras with one orientation and one focal length
// whose image rows correspond, and gives the matrix Q that turns a rectified
// pixel and its disparity into a 3-D point (OpenCV stereoRectify underneath).
#ifndef QUORVANE_TRACKER_CAMERAS_STEREO_RECTIFIER_HPP
#define QUORVANE_TRACKER_CAMERAS_STEREO_RECTIFIER_HPP

#include <array>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "tracker/cameras/camera.hpp"

namespace tracker {

class StereoRectifier {
public:
    virtual ~StereoRectifier() = default;

    // The rectified cameras (first, second). Camera i reports its rays in the
    // frame of input camera i, so it can stand in for that camera directly.
    virtual std::array<std::shared_ptr<const Camera>, 2> getRectifiedCameras() const = 0;
    // Q, 4x4: Q * (u, v, d, 1), divided by its fourth component, is the point in
    // the first input camera's frame seen at pixel (u, v) of the rectified
    // first image with disparity d (pixels).
    virtual Eigen::Matrix4d getDisparityToDepth() const = 0;

    // `width`, `height`: size of the input images. `cameras`: intrinsics of the
    // two cameras (only focal lengths and principal points are used: the images
    // are assumed undistorted into the rectified cameras by the caller).
    // `camera_T_imu`: elements 0 and 1 map the common IMU frame into camera 0
    // and 1. Tracker fields read: undistortFocalScale (focal-length scale),
    // undistortWidth (rectified width, 0: input width), the rectified principal
    // point shifts and cylindricalRectification (cylindrical rectified cameras).
    // Throws "Quorvane error: Stereo rectifier requires non-zero translation
    // between cameras." for a pair without baseline.
    static std::unique_ptr<StereoRectifier> build(int width, int height,
        const std::array<Camera::Parameters, 2>& cameras, const std::vector<Eigen::Matrix4d>& camera_T_imu,
        const odometry::Parameters& parameters);
};

}  // namespace tracker

#endif
