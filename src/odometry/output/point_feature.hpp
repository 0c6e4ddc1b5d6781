// One 3-D point of an odometry output: a track point seen in the current
// frame, or a SLAM map point, with its pixel and its position.
#ifndef QUORVANE_ODOMETRY_OUTPUT_POINT_FEATURE_HPP
#define QUORVANE_ODOMETRY_OUTPUT_POINT_FEATURE_HPP

#include <cstdint>

#include <Eigen/Core>

namespace odometry {

struct PointFeature {
    std::int32_t id = 0;             // track id; minus the map point id for a SLAM point without a track
    std::int32_t kind = 0;           // 1: a point of the EKF back end's tracks, 3: a SLAM map point
    float pixelX = -1, pixelY = -1;  // observation in the output's frame; −1, −1 when not observed
    Eigen::Vector3d position = Eigen::Vector3d::Zero();  // world frame
};

}  // namespace odometry

#endif
