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

// The weighted midpoint of ray f0 from the origin and ray g from t, both of
// unit length and in one frame, with the terms its derivatives reuse:
//   a = g x t, b = f0 x t, c = g x f0 (A, B, s their norms);
//   lambda0 = A / s along f0 and lambda1 = B / s along g, the ray depths;
//   beta = A / (A + B), point = (1 - beta) lambda0 f0 + beta (t + lambda1 g).
struct RayMidpoint {
    Eigen::Vector3d a, b, c;
    double A = 0, B = 0, s = 0;
    double lambda0 = 0, lambda1 = 0, beta = 0;
    Eigen::Vector3d point;
};

// False for exactly parallel rays (s = 0) and when the cheirality test fails:
// of the four sign pairs of the ray depths, (+, +) must bring the two ray
// points closest, |t + lambda1 g - lambda0 f0| <= the other three distances
// (an exact intersection in front of both cameras makes it zero). A zero
// baseline passes with a NaN point; callers test the point.
bool rayMidpoint(const Eigen::Vector3d& f0, const Eigen::Vector3d& g, const Eigen::Vector3d& t, RayMidpoint& out);

// The point where unit ray f0 of a target camera and unit ray f1 of another
// camera meet, in the target camera: target_T_other takes the other camera's
// coordinates into the target's (rotation in the upper-left 3x3 block,
// translation in the last column). Fails, leaving `point` untouched, for
// parallel rays, a point behind either camera, and unless
// minDepth^2 < |point|^2 <= maxDepth^2 (NaN fails).
bool triangulateUnitRays(const Eigen::Vector3d& f0, const Eigen::Vector3d& f1, const Eigen::Matrix4d& target_T_other,
    double minDepth, double maxDepth, Eigen::Vector3d& point);

}  // namespace odometry

#endif
