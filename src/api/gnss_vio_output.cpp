#include "api/gnss_vio_output.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>

#include "util/gnss_converter.hpp"
#include "util/rotation.hpp"
#include "util/type_conversions.hpp"

namespace api {

namespace {

constexpr double kDegrees = 180.0 / M_PI;
// |z| of a unit axis at or above which it counts as vertical.
constexpr double kVertical = 0.999999;

}  // namespace

double compassHeading(double east, double north) {
    const double theta = std::atan2(north, east) * kDegrees;
    return std::fmod(360.0 - (theta - 90.0), 360.0);
}

void GnssVioOutputImpl::copyFromVioOutput(const Output& vioOutput) {
    time = vioOutput.pose.time;
    orientation = vioOutput.pose.orientation;
    velocity = vioOutput.velocity;
    angularVelocity = vioOutput.angularVelocity;
    enuPositionCovariance = vioOutput.positionCovariance;
    velocityCovariance = vioOutput.velocityCovariance;
    cameraToOutput = vioOutput.cameraToOutput;
    cameras = vioOutput.cameras;
}

double GnssVioOutputImpl::getVelocityHeading() const {
    if (velocity.x * velocity.x + velocity.y * velocity.y > 1e-8) return compassHeading(velocity.x, velocity.y);
    return 0;
}

bool GnssVioOutputImpl::forwardInWorld(Eigen::Vector3d& forward_world) const {
    // Not given: all components (almost) zero; a non-finite axis counts as
    // not given too.
    if (!imuForward.allFinite() || imuForward.cwiseAbs().maxCoeff() <= 1e-12) return false;
    // rawOrientation is body_q_world, so its matrix transposed maps the device
    // axis into the world.
    const Eigen::Matrix3d body_R_world = util::rotationMatrix(rawOrientation);
    forward_world = body_R_world.transpose() * imuForward.normalized();
    return true;
}

double GnssVioOutputImpl::getHeading() const {
    Eigen::Vector3d g;
    if (!forwardInWorld(g)) return -1;
    if (!(std::abs(g.z()) < kVertical)) return 0;  // vertical or NaN
    return compassHeading(g.x(), g.y());
}

double GnssVioOutputImpl::getPitch() const {
    Eigen::Vector3d g;
    if (!forwardInWorld(g)) return -1;
    return std::asin(std::clamp(g.z(), -1.0, 1.0)) * kDegrees;
}

double GnssVioOutputImpl::getRoll() const {
    const Eigen::Matrix3d world_R_device =
        util::rotationMatrix(Eigen::Vector4d(orientation.w, orientation.x, orientation.y, orientation.z));
    const Eigen::Vector3d X = world_R_device.col(0);
    const Eigen::Vector3d Y = world_R_device.col(1);
    if (!(X.z() < kVertical)) return 0;  // x axis straight up, or NaN
    // Horizontal direction perpendicular to X: X × up.
    Eigen::Vector3d u(X.y(), -X.x(), 0);
    const double length = u.norm();
    if (length > 0) u /= length;
    return std::atan2(X.cross(u).dot(Y), u.dot(Y)) * kDegrees;
}

quorvane::CameraPose GnssVioOutputImpl::getEnuCameraPose(int cameraIndex, quorvane::WgsCoordinates enuOrigin) const {
    quorvane::Pose enuPose;
    enuPose.time = time;
    enuPose.position = util::toVector3d(util::wgsToEnu(coordinates, enuOrigin));
    enuPose.orientation = orientation;
    return cameraPoseInWorld(enuPose, velocity, angularVelocity, cameraToOutput, cameras, cameraIndex);
}

}  // namespace api

namespace quorvane {

GnssVioOutput::~GnssVioOutput() = default;

}  // namespace quorvane
