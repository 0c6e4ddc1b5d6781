// One 3-D point of a track seen in the current frame, as the odometry output
// lists them: the track id, a kind code (1: a track point), the observation's
// pixel and the point in world coordinates.
#ifndef QUORVANE_ODOMETRY_POINT_FEATURE_HPP
#define QUORVANE_ODOMETRY_POINT_FEATURE_HPP

#include <cstdint>

#include <Eigen/Core>

namespace odometry {

struct PointFeature {
    std::int32_t id = -1;
    std::int32_t kind = 0;
    float pixelX = 0;
    float pixelY = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

}  // namespace odometry

#endif
