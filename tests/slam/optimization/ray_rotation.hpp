// How the depth observations of the tests build their ray rotation.
#ifndef QUORVANE_TESTS_SLAM_OPTIMIZATION_RAY_ROTATION_HPP
#define QUORVANE_TESTS_SLAM_OPTIMIZATION_RAY_ROTATION_HPP

#include <Eigen/Geometry>
#include <cmath>

namespace test {

// The rotation taking the ray (x, y, 1) onto the z axis, the identity within
// 0.001 rad: how the depth observations' ray rotation is built.
inline Eigen::Matrix3d rayRotationOf(const Eigen::Vector2d& n) {
    const Eigen::Vector3d u = Eigen::Vector3d(n.x(), n.y(), 1).normalized();
    const Eigen::Vector3d axis = Eigen::Vector3d::UnitZ().cross(u);
    const double angle = std::asin(axis.norm());
    if (std::abs(angle) <= 0.001) return Eigen::Matrix3d::Identity();
    return Eigen::AngleAxisd(-angle, axis.normalized()).toRotationMatrix();
}

}  // namespace test

#endif
