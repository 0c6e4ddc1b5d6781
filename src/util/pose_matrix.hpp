// 4x4 pose matrices of filter poses.
//
// A filter pose is a position p (world) and a world-to-body orientation q
// stored w, x, y, z (util/rotation.hpp). Its pose matrix is
//   world_T_body = T(p, q) = [R(q)ᵀ, p; 0 0 0 1],
// R(q)ᵀ being body_R_world's transpose, i.e. world_R_body. Rigid inverses
// read only the upper 3x4 block of their argument.
#ifndef QUORVANE_UTIL_POSE_MATRIX_HPP
#define QUORVANE_UTIL_POSE_MATRIX_HPP

#include <Eigen/Core>

namespace util {

// T(p, q) (q used as given: a non-unit q scales the rotation block by |q|²).
Eigen::Matrix4d poseMatrix(const Eigen::Vector3d& p, const Eigen::Vector4d& q);

// [Rmᵀ, −Rmᵀ·tm; 0 0 0 1] for a rigid M = [Rm, tm].
Eigen::Matrix4d inversePoseMatrix(const Eigen::Matrix4d& M);

// T(p, q) · M⁻¹, M⁻¹ as in inversePoseMatrix.
Eigen::Matrix4d inversePoseTimes(const Eigen::Vector3d& p, const Eigen::Vector4d& q, const Eigen::Matrix4d& M);

// M · T(p, q)⁻¹ with T(p, q)⁻¹ = [R(q), −R(q)·p; 0 0 0 1]; the identity when
// q is exactly all zero (a pose that was never set).
Eigen::Matrix4d inversePoseTimesOrIdentity(
    const Eigen::Vector3d& p, const Eigen::Vector4d& q, const Eigen::Matrix4d& M);

// The pose (p, q) with T(p, q) = A⁻¹·B (A inverted as a general 4x4 matrix):
// p is the translation column of A⁻¹·B, q the (w, x, y, z) quaternion of the
// transpose of its rotation block, not normalised.
void transformPose(const Eigen::Matrix4d& A, const Eigen::Matrix4d& B, Eigen::Vector3d& p, Eigen::Vector4d& q);

}  // namespace util

#endif
