// Absolute pose samples (GNSS-derived or external poses) on their way from the
// engine's input to the odometry back ends.
#ifndef QUORVANE_SLAM_RECORDS_POSE_SAMPLE_HPP
#define QUORVANE_SLAM_RECORDS_POSE_SAMPLE_HPP

#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include <quorvane/types.hpp>

namespace slam {

// A pose in the local (east-north-up) world frame.
struct PoseSample {
    enum Kind : std::int32_t { GNSS = 0, EXTERNAL_POSE = 1 };

    double time = 0;                                     // seconds
    Eigen::Vector3d position = Eigen::Vector3d::Zero();  // world_p_imu, metres
    // world_q_imu stored w, x, y, z: rotates IMU vectors into the world (the
    // conjugate of a filter orientation). All four zero: no orientation.
    Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();  // m²
    double orientationVariance = -1;                               // not positive: none given
    std::int32_t kind = GNSS;

    bool hasOrientation() const { return !orientation.isZero(0.0); }

    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// A pose sample as the input gives it: the position may be WGS-84 coordinates
// still to be converted to the local frame. The time stays the first field.
struct PoseSampleMaybeWgs : PoseSample {
    bool hasWgs = false;  // `wgs` holds the position; `position` is not set
    quorvane::WgsCoordinates wgs{0, 0, 0};

    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

using PoseSampleList = std::vector<PoseSampleMaybeWgs, Eigen::aligned_allocator<PoseSampleMaybeWgs>>;

}  // namespace slam

#endif
