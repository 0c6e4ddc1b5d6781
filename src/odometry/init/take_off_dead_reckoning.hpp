// IMU dead reckoning of the take-off initialiser: the motion between two
// frames integrated in the IMU frame of the first (the base frame), and its
// composition with the pose at the first frame.
//
// Orientations are imu_q_world (w, x, y, z; R(q) maps world vectors into the
// IMU frame); the world is z-up with gravity (0, 0, -g). Accelerometer
// readings are specific forces (a level device at rest reads (0, 0, +g)).
#ifndef QUORVANE_ODOMETRY_INIT_TAKE_OFF_DEAD_RECKONING_HPP
#define QUORVANE_ODOMETRY_INIT_TAKE_OFF_DEAD_RECKONING_HPP

#include <Eigen/Core>

namespace odometry {

// The motion since the base frame, gravity left out:
//   T = elapsed time, S = ∫ T dt (so that gravity adds S·g to the position),
//   q_rel = current_q_base (R(q_rel) maps base-frame vectors into the current
//   IMU frame),
//   v_rel, p_rel = the velocity and position change from the integrated
//   specific force, in base-frame coordinates.
struct TakeOffIntegration {
    double T = 0;
    double S = 0;
    Eigen::Vector4d q_rel = Eigen::Vector4d(1, 0, 0, 0);
    Eigen::Vector3d v_rel = Eigen::Vector3d::Zero();
    Eigen::Vector3d p_rel = Eigen::Vector3d::Zero();

    // Back to rest at the base frame.
    void reset() { *this = TakeOffIntegration(); }

    // One IMU step of dt seconds with bias-corrected readings (rad/s, m/s²):
    //   q' = util::integrateRotation(ω, dt)·q_rel,
    //   p_rel += dt·v_rel (the velocity before the step), S += dt·T,
    //   v_rel += dt·R(q')ᵀ·a (the specific force turned into the base frame),
    //   q_rel = q', T += dt.
    void step(double dt, const Eigen::Vector3d& accelerometer, const Eigen::Vector3d& gyroscope);
};

// One pose of the take-off trail.
struct TakeOffPose {
    double time = 0;
    int frameNumber = 0;
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);  // imu_q_world
    Eigen::Vector3d position = Eigen::Vector3d::Zero();         // world_p_imu
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();         // world frame, m/s
};

// The pose reached from `base` (at the base frame) by `motion`, stamped with
// `time` and `frameNumber`, for gravity (0, 0, -gravity):
//   orientation = q_rel ⊗ q_b,
//   position    = p_b + R(q_b)ᵀ·p_rel + T·v_b + S·(0, 0, -gravity),
//   velocity    = v_b + R(q_b)ᵀ·v_rel + T·(0, 0, -gravity).
// The increments live in the base frame, so R(q_b)ᵀ takes them into the
// world; R(q_rel ⊗ q_b)ᵀ, the rotation of the end of the interval, would turn
// them by the rotation over the interval once more.
TakeOffPose composeTakeOffPose(
    const TakeOffPose& base, const TakeOffIntegration& motion, double gravity, double time, int frameNumber);

}  // namespace odometry

#endif
