// Camera rigs of synthetic sequences and their calibration.json.
#ifndef QUORVANE_SIMULATION_CAMERA_RIG_HPP
#define QUORVANE_SIMULATION_CAMERA_RIG_HPP

#include <string>
#include <vector>

#include "parameters/camera_calibration.hpp"
#include "util/rigid_transform.hpp"

namespace simulation {

// A forward-looking stereo pair of 752x480 cameras with radial-tangential
// (Brown-Conrady, 8 coefficients) distortion, 11 cm apart along the camera x
// axis; camera 0 is the left one. Camera frames: x right, y down, z forward,
// so with the IMU's x forward, y left, z up, a camera's z is the IMU's x, its
// x the IMU's -y and its y the IMU's -z, each turned a few milliradians away
// from that. imu_p_camera0 = (0.03, 0.055, 0.01), imu_p_camera1 = (0.03,
// -0.055, 0.01) metres. Each record's imuToCamera is camera_T_imu.
std::vector<api::CameraCalibration> defaultStereoRig();

// The camera's pose in the IMU frame, imu_T_camera (the inverse of imuToCamera).
util::SE3 imuToCameraPose(const api::CameraCalibration& camera);

// calibration.json text for the cameras, in the format the engine's reader
// takes: per camera the model name ("pinhole" for code 0, "brown-conrady"
// for 2, "kannala-brandt4" or "kannala-brandt18" for 1 by coefficient count,
// "omnidir" for 4), focal lengths, principal point, coefficients, image size
// and imuToCamera, and the rolling shutter (shutterRollTimeSeconds,
// rollingShutterLeftToRight) where the camera has one. Throws std::runtime_error for the cylindrical model (3),
// which the file cannot express, or another unknown code.
std::string calibrationJson(const std::vector<api::CameraCalibration>& cameras);

}  // namespace simulation

#endif
