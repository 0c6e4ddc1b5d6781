// One camera of calibration.json as the calibration reader fills it.
#ifndef QUORVANE_PARAMETERS_CAMERA_CALIBRATION_HPP
#define QUORVANE_PARAMETERS_CAMERA_CALIBRATION_HPP

#include <Eigen/Core>
#include <vector>

namespace api {

// Plain value record, copied member-wise. The intrinsic part (focal lengths to
// field of view) matches tracker::Camera::Parameters field by field.
struct CameraCalibration {
    // Rigid transform from IMU coordinates to camera coordinates.
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Zero();
    double focalLengthX = -1;  // pixels
    double focalLengthY = -1;
    double principalPointX = -1;  // pixels
    double principalPointY = -1;
    int model = 0;  // camera model code, see tracker::Camera::Parameters
    std::vector<double> distortionCoefficients;
    float fieldOfViewDegrees = 180.0f;  // not read from the file
    int imageWidth = -1;
    int imageHeight = -1;
    double shutterRollTimeSeconds = 0;
    bool rollingShutterLeftToRight = false;
    double imuToCameraShiftSeconds = 0;
};

}  // namespace api

#endif
