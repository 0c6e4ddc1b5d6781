/*
 * Builds and combines 4 x 4 rigid transforms from a position and a quaternion given as four
 * numbers; in poseMatrix the quaternion's rotation matrix enters transposed.
 */
#include "util/pose_matrix.hpp"

#include <Eigen/LU>

#include "util/rotation.hpp"

namespace util {

Eigen::Matrix4d poseMatrix(const Eigen::Vector3d& p, const Eigen::Vector4d& q) {
    Eigen::Matrix4d world_T_body = Eigen::Matrix4d::Identity();
    world_T_body.topLeftCorner<3, 3>() = rotationMatrix(q).transpose();
    world_T_body.topRightCorner<3, 1>() = p;
    return world_T_body;
}

// Uses the transpose as the rotation's inverse, which holds only for an orthonormal rotation
// block.
Eigen::Matrix4d inversePoseMatrix(const Eigen::Matrix4d& M) {
    const Eigen::Matrix3d Rt = M.topLeftCorner<3, 3>().transpose();
    Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
    inverse.topLeftCorner<3, 3>() = Rt;
    inverse.topRightCorner<3, 1>() = -Rt * M.topRightCorner<3, 1>();
    return inverse;
}

Eigen::Matrix4d inversePoseTimes(const Eigen::Vector3d& p, const Eigen::Vector4d& q, const Eigen::Matrix4d& M) {
    return poseMatrix(p, q) * inversePoseMatrix(M);
}

Eigen::Matrix4d inversePoseTimesOrIdentity(
    const Eigen::Vector3d& p, const Eigen::Vector4d& q, const Eigen::Matrix4d& M) {
    // Every component exactly zero (a pose never set); the squared norm would
    // also underflow to 0 for tiny non-zero q.
    if ((q.array() == 0.0).all()) return Eigen::Matrix4d::Identity();
    // R and −R·p form the inverse of poseMatrix(p, q), so the result is M times that inverse.
    const Eigen::Matrix3d R = rotationMatrix(q);
    Eigen::Matrix4d body_T_world = Eigen::Matrix4d::Identity();
    body_T_world.topLeftCorner<3, 3>() = R;
    body_T_world.topRightCorner<3, 1>() = -R * p;
    return M * body_T_world;
}

void transformPose(const Eigen::Matrix4d& A, const Eigen::Matrix4d& B, Eigen::Vector3d& p, Eigen::Vector4d& q) {
    // A general 4 x 4 inverse, unlike inversePoseMatrix; the transpose below undoes the one
    // poseMatrix applies.
    const Eigen::Matrix4d T = A.inverse() * B;
    p = T.topRightCorner<3, 1>();
    q = quaternionFromRotationMatrix(T.topLeftCorner<3, 3>().transpose());
}

}  // namespace util
