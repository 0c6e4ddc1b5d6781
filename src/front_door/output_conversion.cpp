/*
 * Moves odometry IMU poses and motion into the output frame given by imuToOutput, and sums how far
 * the outputs travel. Both conversion functions skip the transform when imuToOutput is an exact
 * identity or its translation is near zero. TravelledDistance keeps its last accepted sample
 * between calls to update.
 */
#include "front_door/output_conversion.hpp"

#include <cmath>

#include "util/error.hpp"
#include "util/pose_matrix.hpp"
#include "util/type_conversions.hpp"

namespace api {

quorvane::Pose outputPose(
    const Eigen::Matrix4d& imuToOutput, double t, const Eigen::Vector3d& p, const Eigen::Vector4d& q) {
    if (imuToOutput == Eigen::Matrix4d::Identity()) return util::poseWithInverseRotation(t, p, q);
    // output_T_world, whose inverse is the output frame's world pose.
    const Eigen::Matrix4d output_T_world = util::inversePoseTimesOrIdentity(p, q, imuToOutput);
    Eigen::Vector3d position;
    Eigen::Vector4d output_q_world;
    util::transformPose(output_T_world, Eigen::Matrix4d::Identity(), position, output_q_world);
    if (position.hasNaN() || output_q_world.hasNaN()) util::throwCheckFailure(1907);
    return util::poseWithInverseRotation(t, position, output_q_world);
}

OutputMotion outputPointMotion(const Eigen::Matrix4d& imuToOutput, const Eigen::Vector3d& p, const Eigen::Vector4d& q,
    const Eigen::Vector3d& velocity, const Eigen::Vector3d& angularVelocity, const Eigen::Vector3d& acceleration) {
    const Eigen::Vector3d d = imuToOutput.topRightCorner<3, 1>();
    // For example, d = (1e-7, 0, 0) gives |d|² = 1e-14, so the output point counts as the IMU
    // itself. A zero d would also make r zero and the |r|² division below divide by zero.
    if (d.squaredNorm() < 1e-12) return {velocity, acceleration};
    const Eigen::Matrix3d R = imuToOutput.topLeftCorner<3, 3>();
    // The output origin in IMU coordinates, then its lever arm in the world.
    const Eigen::Vector3d imu_p_output = -R.transpose() * d;
    const Eigen::Matrix4d world_T_imu = util::inversePoseTimes(p, q, Eigen::Matrix4d::Identity());
    const Eigen::Vector3d r = world_T_imu.topLeftCorner<3, 3>() * imu_p_output;
    const Eigen::Vector3d tangential = angularVelocity.cross(r);
    // For example, ω = (0, 0, 1) and r = (2, 0, 0) give tangential (0, 2, 0) and 4 / 4 · r. The
    // velocity gains (0, 2, 0) and the acceleration loses (2, 0, 0).
    return {velocity + tangential, acceleration - (tangential.squaredNorm() / r.squaredNorm()) * r};
}

void TravelledDistance::update(double t, const Eigen::Vector3d& position) {
    // The negated test also rejects a NaN t. With lastTime 0, t = 0.4 is ignored and t = 0.6 is
    // accepted, so the next accepted t must exceed 1.1.
    if (!(t - lastTime > 0.5)) return;
    const Eigen::Vector3d step = position - lastPosition;
    total += step.norm();
    totalXY += step.head<2>().norm();
    lastPosition = position;
    lastTime = t;
}

}  // namespace api
