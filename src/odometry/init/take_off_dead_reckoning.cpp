/*
 * Integrates IMU steps into a base-frame increment (TakeOffIntegration::step) and places that
 * increment in the world from a known pose at the base frame (composeTakeOffPose). The caller
 * resets the integration at each base frame.
 */
#include "odometry/init/take_off_dead_reckoning.hpp"

#include "util/rotation.hpp"

namespace odometry {

void TakeOffIntegration::step(double dt, const Eigen::Vector3d& accelerometer, const Eigen::Vector3d& gyroscope) {
    const Eigen::Vector4d q = util::integrateRotation(gyroscope, dt) * q_rel;
    // Position and S advance with the velocity and time from before the step, so gravity cancels
    // at rest. For example, two level steps of 0.5 s give S = 0·0.5 + 0.5·0.5 = 0.25 and p_rel =
    // 0.25·(0, 0, g), which S·(0, 0, −g) removes.
    p_rel += dt * v_rel;
    S += dt * T;
    // R(q)ᵀ = base_R_current: the specific force in the base frame.
    v_rel += dt * (util::rotationMatrix(q).transpose() * accelerometer);
    q_rel = q;
    T += dt;
}

TakeOffPose composeTakeOffPose(
    const TakeOffPose& base, const TakeOffIntegration& motion, double gravity, double time, int frameNumber) {
    const Eigen::Vector3d world_g(0, 0, -gravity);
    const Eigen::Matrix3d world_R_base = util::rotationMatrix(base.orientation).transpose();
    TakeOffPose pose;
    pose.time = time;
    pose.frameNumber = frameNumber;
    pose.orientation = util::quaternionProduct(motion.q_rel, base.orientation);
    pose.position = base.position + world_R_base * motion.p_rel + motion.T * base.velocity + motion.S * world_g;
    pose.velocity = base.velocity + world_R_base * motion.v_rel + motion.T * world_g;
    return pose;
}

}  // namespace odometry
