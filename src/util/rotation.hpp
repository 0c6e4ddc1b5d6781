// Rotation utilities on the filter's orientation quaternions.
//
// Orientations here are Eigen::Vector4d stored w, x, y, z (Hamilton
// convention), never the x, y, z, w layout of util::SE3 and Eigen::Quaternion.
// A filter orientation q rotates world vectors into the body frame:
// R(q) = body_R_world (frame naming: util/rigid_transform.hpp). Unit length
// is not assumed unless a function says so. All functions are pure.
#ifndef QUORVANE_UTIL_ROTATION_HPP
#define QUORVANE_UTIL_ROTATION_HPP

#include <array>

#include <Eigen/Core>

namespace util {

// (w, -x, -y, -z).
Eigen::Vector4d conjugate(const Eigen::Vector4d& q);

// Divides q by its norm when its squared norm is positive (a zero or NaN norm
// leaves it as it is).
void normalizeQuaternion(Eigen::Ref<Eigen::Vector4d> q);

// Hamilton product a ⊗ b of (w, x, y, z) quaternions.
Eigen::Vector4d quaternionProduct(const Eigen::Vector4d& a, const Eigen::Vector4d& b);

// Hamilton rotation matrix written without assuming unit length, so it
// carries the factor |q|²:
//   [w²+x²−y²−z²  2xy−2wz      2wy+2xz    ]
//   [2xy+2wz      w²−x²+y²−z²  2yz−2wx    ]
//   [2xz−2wy      2yz+2wx      w²−x²−y²+z²]
Eigen::Matrix3d rotationMatrix(const Eigen::Vector4d& q);

// rotationMatrix(q) and its exact partial derivatives dR_dq[j] = ∂R/∂q_j for
// j = w, x, y, z (in that order); each entry is ±2 times one component of q.
Eigen::Matrix3d rotationMatrixWithDerivatives(const Eigen::Vector4d& q, std::array<Eigen::Matrix3d, 4>& dR_dq);

// (w, x, y, z) quaternion of a rotation matrix by the trace method, not
// normalised (see util::quaternionFromMatrix).
Eigen::Vector4d quaternionFromRotationMatrix(const Eigen::Matrix3d& R);

// Rotation vector of conj(qb) ⊗ qa divided by dt (rad/s), taking the shorter
// of the two equivalent quaternions; zero when dt <= 0.
Eigen::Vector3d angularVelocity(const Eigen::Vector4d& qa, const Eigen::Vector4d& qb, double dt);

// Ω(ω) with Ω(ω)·q = (0, ω) ⊗ q for q = (w, x, y, z).
Eigen::Matrix4d rateMatrix(const Eigen::Vector3d& omega);

// Transition A = exp(M), M = −(dt/2)·Ω(ω), that propagates a world-to-body
// orientation by the body rate ω (rad/s) over dt (s): q ← A·q. When dA_domega
// is given it receives [∂A/∂ωx | ∂A/∂ωy | ∂A/∂ωz], three column-major 4x4
// blocks side by side, the exact derivatives of A.
Eigen::Matrix4d integrateRotation(
    const Eigen::Vector3d& omega, double dt, Eigen::Matrix<double, 4, 12>* dA_domega = nullptr);

// Inverse-depth map (x, y, z) -> (x/z, y/z, 1/z), which is its own inverse.
// dr_dp receives ∂result/∂p; d2r_dp2[i], when given, receives ∂(dr_dp)/∂p_i
// for i = x, y, z. z = 0 is not tested and gives non-finite values.
Eigen::Vector3d toInverseDepth(
    const Eigen::Vector3d& p, Eigen::Matrix3d& dr_dp, std::array<Eigen::Matrix3d, 3>* d2r_dp2 = nullptr);

// Compass heading (degrees, clockwise from north) to east-north-up yaw in
// radians (counter-clockwise from east), not wrapped.
double headingToYaw(double headingDegrees);

// Rotation about z by ψ = atan2(R10 − R01, R00 + R11), the yaw of R.
Eigen::Matrix3d yawRotation(const Eigen::Matrix3d& R);

// Quaternion of R(q2)·Yᵀ with Y = yawRotation(R(q1)ᵀ·R(q2)): for world-to-body
// orientations, q2 turned about the world vertical to the yaw of q1, keeping
// q2's roll and pitch. Not normalised.
Eigen::Vector4d relativeYawRotation(const Eigen::Vector4d& q1, const Eigen::Vector4d& q2);

// Spherical interpolation from q0 (fraction 0) to q1 (fraction 1) along the
// shorter arc; linear weights when the two are (anti)parallel to within one
// rounding step, where the arc is undefined.
Eigen::Vector4d slerp(const Eigen::Vector4d& q0, const Eigen::Vector4d& q1, double fraction);

}  // namespace util

#endif
