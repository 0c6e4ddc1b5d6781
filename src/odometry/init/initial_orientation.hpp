// The initial orientation from gravity and a yaw source, shared by the VIO
// initialiser and the take-off initialiser.
//
// Orientations are imu_q_world stored w, x, y, z: R(q) maps world vectors into
// the IMU frame. The world is z-up, x east, y north; headings are compass
// degrees clockwise from north, world yaw util::headingToYaw(heading).
#ifndef QUORVANE_ODOMETRY_INIT_INITIAL_ORIENTATION_HPP
#define QUORVANE_ODOMETRY_INIT_INITIAL_ORIENTATION_HPP

#include <Eigen/Core>

#include "odometry/input/synced_sample.hpp"
#include "parameters/parameters.hpp"

namespace odometry {

// The smallest rotation taking the world up axis onto the direction of the
// specific force `acceleration` (Eigen's two-vector construction; a half turn
// for opposite directions), normalised: the tilt of a device at rest.
Eigen::Vector4d gravityOrientation(const Eigen::Vector3d& acceleration);

// Horizontal world components of the IMU-frame vector v under imu_R_world.
Eigen::Vector2d horizontalInWorld(const Eigen::Matrix3d& imu_R_world, const Eigen::Vector3d& v);

// A heading sample can fix the yaw only when the IMU's forward axis is not
// near vertical: the horizontal part of R(q)ᵀ·imuForward is at least 0.1 long.
bool headingUsable(const Eigen::Vector4d& imu_q_world, const Eigen::Vector3d& imuForward);

// The yaw sources of an initial orientation, by priority; either may be null.
struct YawSources {
    const CalibratedMagnetometerSample* magnetometer = nullptr;
    // Only a usable heading (headingUsable) is given here.
    const HeadingSample* heading = nullptr;
};

// q turned about the world vertical by psi, out = quaternion of R(q)·Rz(psi),
// so that the horizontal magnetic field (less `magnetometerBias` when it holds
// three values) gets the world yaw of the declination, or the forward axis
// that of the heading, each less `initialYawOffsetDegrees`; without either,
// the offset alone when it is not zero. Returns whether a yaw was applied;
// when not, out = q.
bool applyInitialYaw(
    const Parameters& parameters, const Eigen::Vector4d& q, const YawSources& sources, Eigen::Vector4d& out);

}  // namespace odometry

#endif
