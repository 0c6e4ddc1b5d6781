// Two-view triangulation of one point from its normalised image coordinates
// in two cameras of known relative pose: the generalised weighted midpoint of
// Lee and Civera ("Triangulation: why optimize?", 2019), with their four-sign
// cheirality test. Stateless; allocates nothing.
#ifndef QUORVANE_TRIANGULATION_TWO_VIEW_TRIANGULATION_HPP
#define QUORVANE_TRIANGULATION_TWO_VIEW_TRIANGULATION_HPP

#include <Eigen/Core>

namespace odometry {

// x0, x1: normalised image points (x/z, y/z) of the feature in cameras A and
// B. cameraA_T_cameraB: X_A = R X_B + t, rotation in the upper-left 3x3 block,
// t in the last column (the last row is not read).
//
// point receives (u, v, rho) = (X/Z, Y/Z, 1/Z) of the point (X, Y, Z) in
// camera A. When `covariance` is given it receives J J^T, the covariance of
// point for unit covariance of the four image coordinates, and `jacobian`
// (when given) J = d(point) / d(x0.x, x0.y, x1.x, x1.y), 3x4 column-major;
// without `covariance` neither is computed and `jacobian` is left untouched.
//
// False (outputs not meaningful) for a baseline shorter than 1 mm, exactly
// parallel rays, a point failing the cheirality test, or any non-finite
// output entry.
bool triangulateTwoBearings(const Eigen::Vector2d& x0, const Eigen::Vector2d& x1,
    const Eigen::Matrix4d& cameraA_T_cameraB, Eigen::Vector3d& point, Eigen::Matrix3d* covariance = nullptr,
    Eigen::Matrix<double, 3, 4>* jacobian = nullptr);

}  // namespace odometry

#endif
