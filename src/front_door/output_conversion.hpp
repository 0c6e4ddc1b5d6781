// From the odometry's IMU state to the output frame the user asked for
// (`imuToOutput` of the calibration, the output_T_imu transform), and the
// distance travelled by the outputs.
//
// Odometry poses are a world position p of the IMU and its world-to-IMU
// orientation q stored w, x, y, z (util/pose_matrix.hpp).
#ifndef QUORVANE_FRONT_DOOR_OUTPUT_CONVERSION_HPP
#define QUORVANE_FRONT_DOOR_OUTPUT_CONVERSION_HPP

#include <Eigen/Core>
#include <quorvane/types.hpp>

namespace api {

// The public pose (output-to-world) of the output frame at time t: with an
// identity imuToOutput (compared exactly) (t, p, conjugate of q); otherwise
// world_T_output = world_T_imu · imuToOutput⁻¹, read back through
// util::transformPose. An all-zero q stands for the identity pose. Throws
// "Quorvane error: x:1907" when the result holds a NaN.
quorvane::Pose outputPose(
    const Eigen::Matrix4d& imuToOutput, double t, const Eigen::Vector3d& p, const Eigen::Vector4d& q);

// Velocity and acceleration of the output frame's origin, which sits at the
// lever arm r = world_R_imu · (−Rᵀ d) from the IMU (R, d the rotation and
// translation of imuToOutput): v + ω × r and a − (|ω × r|² / |r|²) r, the
// centripetal acceleration of a rotation about the IMU. Unchanged when
// |d|² < 1e-12.
struct OutputMotion {
    Eigen::Vector3d velocity;
    Eigen::Vector3d acceleration;
};
OutputMotion outputPointMotion(const Eigen::Matrix4d& imuToOutput, const Eigen::Vector3d& p, const Eigen::Vector4d& q,
    const Eigen::Vector3d& velocity, const Eigen::Vector3d& angularVelocity, const Eigen::Vector3d& acceleration);

// Distance travelled by the output positions, sampled at most every 0.5 s so
// that the odometry's jitter does not add up: an output more than 0.5 s
// after the last accepted one adds its distance from it (in 3-D and in the
// x-y plane) and becomes the last accepted one. Starts at time 0 and the
// origin.
struct TravelledDistance {
    double total = 0;
    double totalXY = 0;
    double lastTime = 0;
    Eigen::Vector3d lastPosition = Eigen::Vector3d::Zero();

    void update(double t, const Eigen::Vector3d& position);
};

}  // namespace api

#endif
