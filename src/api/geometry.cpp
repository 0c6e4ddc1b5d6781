// The public geometry records' operations and free functions
// (include/quorvane/types.hpp).
#include <cmath>

#include <Eigen/Dense>
#include <quorvane/types.hpp>

#include "util/gnss_converter.hpp"
#include "util/rigid_transform.hpp"
#include "util/rotation.hpp"
#include "util/type_conversions.hpp"
#include "util/version.hpp"

namespace quorvane {

namespace {

// Multiplying radians by this gives degrees, and dividing degrees by it gives radians, as
// eulerToQuaternion does.
constexpr double kDegrees = 180.0 / M_PI;

// (w, x, y, z) as the util rotation helpers take it.
Eigen::Vector4d toWxyz(const Quaternion& q) { return Eigen::Vector4d(q.w, q.x, q.y, q.z); }

// Yaw, pitch and roll (radians) of the z-y-x decomposition with the yaw
// folded into [0, π].
struct Euler {
    double yaw, pitch, roll;
};

// The angles come from the rotation matrix of the normalised quaternion. A zero quaternion skips
// the division and gives the identity matrix, so yaw, pitch and roll are all 0.
Euler decompose(const Quaternion& q) {
    Eigen::Vector4d v = toWxyz(q);
    const double n2 = v.squaredNorm();
    if (n2 > 0) v /= std::sqrt(n2);
    const double w = v(0), x = v(1), y = v(2), z = v(3);
    // Rotation matrix of a unit quaternion.
    const double R00 = 1 - 2 * (y * y + z * z), R01 = 2 * (x * y - w * z), R02 = 2 * (x * z + w * y);
    const double R10 = 2 * (x * y + w * z), R11 = 1 - 2 * (x * x + z * z), R12 = 2 * (y * z - w * x);
    const double R20 = 2 * (x * z - w * y), R21 = 2 * (y * z + w * x), R22 = 1 - 2 * (x * x + y * y);

    Euler e;
    // Yaw comes from the first column. When it is negative, the equivalent triple is chosen
    // instead, so the reported yaw is never negative.
    e.yaw = std::atan2(R10, R00);
    const double c2 = std::sqrt(R22 * R22 + R21 * R21);
    // For a pure yaw of −90°, atan2 gives −π/2, which becomes π/2. With c2 = 1 and R20 = 0, pitch
    // is ±π, and roll works out to ±π. The result is yaw 90, pitch ±180, roll ±180, which is the
    // same rotation.
    if (e.yaw < 0) {
        // The other branch of the decomposition: yaw + π, pitch π − pitch.
        e.yaw += M_PI;
        e.pitch = std::atan2(-R20, -c2);
    } else {
        e.pitch = std::atan2(-R20, c2);
    }
    const double s = std::sin(e.yaw), c = std::cos(e.yaw);
    // Roll is read after rotating the chosen yaw back out of the matrix, so it stays consistent
    // with whichever branch was taken.
    e.roll = std::atan2(s * R02 - c * R12, c * R11 - s * R01);
    return e;
}

}  // namespace

// The bottom row stays 0 0 0 1 from the identity. Rotation goes in the top-left 3x3 and position
// in the last column.
std::array<std::array<double, 4>, 4> Pose::asMatrix() const {
    Eigen::Matrix4d world_T_local = Eigen::Matrix4d::Identity();
    world_T_local.topLeftCorner<3, 3>() = util::rotationMatrix(toWxyz(orientation));
    world_T_local.topRightCorner<3, 1>() = util::toVector3d(position);
    return util::matrix4ToArray(world_T_local);
}

// Only the top-left 3x3 and the last column are read, so the bottom row of the input has no
// effect.
Pose Pose::fromMatrix(double time, const std::array<std::array<double, 4>, 4>& matrix) {
    const Eigen::Matrix4d world_T_local = util::arrayToMatrix4(matrix);
    const Eigen::Matrix3d world_R_local = world_T_local.topLeftCorner<3, 3>();
    Pose pose;
    pose.time = time;
    pose.position = util::toVector3d(Eigen::Vector3d(world_T_local.topRightCorner<3, 1>()));
    pose.orientation = util::copyQuaternion(util::quaternionFromMatrix(world_R_local));
    return pose;
}

std::array<std::array<double, 4>, 4> CameraPose::getCameraToWorldMatrix() const { return pose.asMatrix(); }

// This uses a general 4x4 inverse of the camera-to-world matrix rather than a rigid transpose.
std::array<std::array<double, 4>, 4> CameraPose::getWorldToCameraMatrix() const {
    return util::matrix4ToArray(util::arrayToMatrix4(getCameraToWorldMatrix()).inverse());
}

Vector3d CameraPose::getPosition() const { return pose.position; }

// With no camera, it returns false and leaves origin and direction untouched. Otherwise both are
// written even when pixelToRay fails, and its result is returned. The direction is the camera ray
// rotated into the world, with no translation.
bool CameraPose::pixelToWorld(const PixelCoordinates& pixel, Vector3d& origin, Vector3d& direction) const {
    if (!camera) return false;
    origin = pose.position;
    Vector3d ray_camera{0, 0, 0};
    const bool ok = camera->pixelToRay(pixel, ray_camera);
    const Eigen::Matrix3d world_R_camera = util::arrayToMatrix4(getCameraToWorldMatrix()).topLeftCorner<3, 3>();
    direction = util::toVector3d(Eigen::Vector3d(world_R_camera * util::toVector3d(ray_camera)));
    return ok;
}

// The point is moved into camera coordinates through the inverted pose before rayToPixel projects
// it.
bool CameraPose::worldToPixel(const Vector3d& point, PixelCoordinates& pixel) const {
    if (!camera) return false;
    const Eigen::Vector4d p_world(point.x, point.y, point.z, 1);
    const Eigen::Vector4d p_camera = util::arrayToMatrix4(getWorldToCameraMatrix()) * p_world;
    return camera->rayToPixel(util::toVector3d(Eigen::Vector3d(p_camera.head<3>())), pixel);
}

std::string getSdkVersion() { return api::kSdkVersion; }

Quaternion eulerToQuaternion(double yawDegrees, double pitchDegrees, double rollDegrees) {
    const double halfYaw = yawDegrees / kDegrees / 2;
    const double halfPitch = pitchDegrees / kDegrees / 2;
    const double halfRoll = rollDegrees / kDegrees / 2;
    const double cy = std::cos(halfYaw), sy = std::sin(halfYaw);
    const double cp = std::cos(halfPitch), sp = std::sin(halfPitch);
    const double cr = std::cos(halfRoll), sr = std::sin(halfRoll);
    // qz(yaw) · qy(pitch) · qx(roll) multiplied out.
    Quaternion q;
    q.w = cy * cp * cr + sy * sp * sr;
    q.x = cy * cp * sr - sy * sp * cr;
    q.y = cy * sp * cr + sy * cp * sr;
    q.z = sy * cp * cr - cy * sp * sr;
    return q;
}

// Each getter runs decompose again, so reading all three angles decomposes the quaternion three
// times.
double getQuaternionYaw(const Quaternion& q) { return decompose(q).yaw * kDegrees; }
double getQuaternionPitch(const Quaternion& q) { return decompose(q).pitch * kDegrees; }
double getQuaternionRoll(const Quaternion& q) { return decompose(q).roll * kDegrees; }

// The arguments are standard deviations. Horizontal 2 with vertical 3 gives diag(4, 4, 9).
std::array<std::array<double, 3>, 3> buildCovarianceMatrix(double horizontal, double vertical) {
    const Eigen::Vector3d diagonal(horizontal * horizontal, horizontal * horizontal, vertical * vertical);
    return util::matrix3ToArray(diagonal.asDiagonal());
}

double getHorizontalUncertainty(const std::array<std::array<double, 3>, 3>& covariance) {
    return util::horizontalUncertainty(util::arrayToMatrix3(covariance));
}

// This is the square root of the z variance only, so diag(4, 4, 9) gives 3.
double getVerticalUncertainty(const std::array<std::array<double, 3>, 3>& covariance) {
    return std::sqrt(covariance[2][2]);
}

}  // namespace quorvane
