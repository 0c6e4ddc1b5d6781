// One camera of calibration.json as read into CommandLineParameters.
#ifndef QUORVANE_ODOMETRY_PARAMETERS_CAMERA_CALIBRATION_HPP
#define QUORVANE_ODOMETRY_PARAMETERS_CAMERA_CALIBRATION_HPP

#include <Eigen/Core>
#include <vector>

namespace api {

struct CameraCalibration {
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Zero();  // IMU-to-camera rigid transform
    double focalLengthX = -1;  // pixels; -1 when not given
    double focalLengthY = -1;
    double principalPointX = -1;
    double principalPointY = -1;
    int model = 0;  // 0 pinhole, 1 Kannala-Brandt, 2 Brown-Conrady, 4 omnidirectional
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
