// The one parameter record of the engine, odometry::Parameters.
//
// The record is the calibration head followed by three groups: the main group
// (`odometry`), the tracker group (`tracker`) and the SLAM group (`slam`). The
// groups and their defaults are generated from codegen/parameter_definitions;
// a field's configuration key is its name without the group, for example
// `odometry.cameraTrailLength` is set by the key cameraTrailLength. Some
// fields also load under other names, listed beside them in the definitions.
//
// Matrices are Eigen (column-major) and map IMU coordinates into the named
// frame: imuToOutput * p_imu = p_output.
#ifndef QUORVANE_PARAMETERS_PARAMETERS_HPP
#define QUORVANE_PARAMETERS_PARAMETERS_HPP

#include <Eigen/Core>
#include <memory>
#include <string>
#include <vector>

#include "parameters/parameters_generated.hpp"

namespace odometry {

// One lidar of calibration.json.
struct LidarCalibration {
    int model = 0;  // code of util::lidarModelFromName
    Eigen::Matrix4d imuToLidar = Eigen::Matrix4d::Identity();
};

struct Parameters {
    // Head: filled from calibration.json and by the engine builder.
    int verbosity = 1;  // no loader writes it; the SLAM back ends name their bundle adjuster from 2 up
    Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();
    Eigen::Matrix3d imuToMagnetometer = Eigen::Matrix3d::Identity();
    Eigen::Vector3d imuToGnss = Eigen::Vector3d::Zero();
    Eigen::Vector3d imuForward = Eigen::Vector3d::Zero();  // all zero: not given
    Eigen::Vector3d accelerometerAdditiveBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d gyroscopeAdditiveBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d magnetometerAdditiveBias = Eigen::Vector3d::Zero();
    std::vector<LidarCalibration> lidars;  // at most one per lidar model
    std::string calibrationJson;           // full text of the calibration the engine was built with

    ParametersOdometry odometry;
    ParametersTracker tracker;
    ParametersSlam slam;

    // Global-pose kinds: 0 GNSS, any other value external pose.
    // Largest accepted uncertainty of a global pose (positive values only).
    double maxGlobalPoseUncertainty(int kind) const;
    // Position and orientation noise standard deviations; callers square them.
    double globalPoseNoiseA(int kind) const;
    double globalPoseNoiseB(int kind) const;

    // A separate copy of the main group, owned by the caller.
    std::unique_ptr<ParametersOdometry> copyMainGroup() const;
};

}  // namespace odometry

#endif
