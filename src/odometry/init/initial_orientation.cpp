/*
 * Builds the initial imu_q_world orientation in two steps: gravityOrientation tilts the world up
 * axis onto the mean specific force, then applyInitialYaw turns that tilt about the world vertical
 * so that a magnetometer field or the forward axis points at a known yaw. horizontalInWorld
 * carries IMU-frame vectors into world east and north, and headingUsable uses it to reject heading
 * samples whose forward axis is near vertical.
 */
#include "odometry/init/initial_orientation.hpp"

#include <cmath>
#include <optional>

#include <Eigen/Geometry>

#include "util/rotation.hpp"

namespace odometry {

Eigen::Vector2d horizontalInWorld(const Eigen::Matrix3d& imu_R_world, const Eigen::Vector3d& v) {
    // R maps world vectors into the IMU frame, so its transpose takes v back into the world;
    // head<2> keeps east and north and drops up.
    return (imu_R_world.transpose() * v).head<2>();
}

Eigen::Vector4d gravityOrientation(const Eigen::Vector3d& acceleration) {
    // imu_R_world takes the world up axis onto the measured specific force,
    // which points up when the device does not accelerate.
    const Eigen::Quaterniond tilt =
        Eigen::Quaterniond::FromTwoVectors(Eigen::Vector3d::UnitZ(), acceleration).normalized();
    return Eigen::Vector4d(tilt.w(), tilt.x(), tilt.y(), tilt.z());
}

bool headingUsable(const Eigen::Vector4d& imu_q_world, const Eigen::Vector3d& imuForward) {
    // For a unit forward axis tilted 85° above the horizontal, the horizontal part is cos 85° ≈
    // 0.087, which is below 0.1, so the heading is rejected.
    return horizontalInWorld(util::rotationMatrix(imu_q_world), imuForward).norm() >= 0.1;
}

bool applyInitialYaw(
    const Parameters& parameters, const Eigen::Vector4d& q, const YawSources& sources, Eigen::Vector4d& out) {
    const ParametersOdometry& p = parameters.odometry;
    const double offset = p.initialYawOffsetDegrees * M_PI / 180.0;
    const Eigen::Matrix3d R = util::rotationMatrix(q);
    double psi = 0;
    // The magnetometer is checked first and the heading only without it; the offset alone is the
    // last case.
    if (sources.magnetometer) {
        Eigen::Vector3d m = sources.magnetometer->magneticField;
        // A bias of any other length, empty included, leaves the field uncorrected.
        if (p.magnetometerBias.size() == 3) {
            m -= Eigen::Vector3d(p.magnetometerBias[0], p.magnetometerBias[1], p.magnetometerBias[2]);
        }
        const Eigen::Vector2d w = horizontalInWorld(R, m);
        psi = std::atan2(w.y(), w.x()) - util::headingToYaw(sources.magnetometer->declinationDegrees) + offset;
    } else if (sources.heading) {
        const Eigen::Vector2d f = horizontalInWorld(R, parameters.imuForward);
        psi = std::atan2(f.y(), f.x()) - util::headingToYaw(sources.heading->heading) + offset;
    } else if (offset != 0) {
        psi = offset;
    } else {
        // With no source and a zero offset, the tilt passes through unchanged.
        out = q;
        return false;
    }
    // Post-multiplying turns the world before R, so the field's world direction under the result
    // is Rz(−psi)·w. Its angle is atan2(w) − psi, which is the declination's yaw less the offset.
    const Eigen::Matrix3d turned = R * Eigen::AngleAxisd(psi, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    out = util::quaternionFromRotationMatrix(turned).normalized();
    return true;
}

}  // namespace odometry
