/*
 * Converts the front door's global and absolute pose inputs into odometry pose samples, or into
 * none when the parameters switch that kind off or the orientation fails the unit check. Both
 * builders reorder the public x, y, z, w quaternion into the engine's w, x, y, z order. Both zero
 * the orientation unless external pose orientation is enabled.
 */
#include "front_door/pose_inputs.hpp"

#include "util/error.hpp"
#include "util/type_conversions.hpp"

namespace api {
namespace {

// True for an orientation that is given (any component non-zero or NaN).
bool hasOrientation(const quorvane::Quaternion& q) { return !(q.x == 0 && q.y == 0 && q.z == 0 && q.w == 0); }

// The engine's quaternion order (w, x, y, z) of a public quaternion.
Eigen::Vector4d engineOrder(const quorvane::Quaternion& q) { return {q.w, q.x, q.y, q.z}; }

// False, with the warning, for a quaternion that is no unit quaternion.
bool acceptedOrientation(const quorvane::Quaternion& q, const char* kind) {
    // The result of isUnitQuaternion leaves the norm here, and the warning prints it.
    double norm = 0;
    if (isUnitQuaternion(q.x, q.y, q.z, q.w, norm)) return true;
    // The components are printed in the public order x, y, z, w.
    util::warnf("Discarding %s with invalid quaternion [%.3f, %.3f %.3f %.3f], norm %.3f (should be 1)", kind, q.x, q.y,
        q.z, q.w, norm);
    return false;
}

}  // namespace

util::Optional<slam::PoseSampleMaybeWgs> globalPoseSample(
    const quorvane::InputGlobalPose& pose, const odometry::ParametersOdometry& p) {
    // Ground truth (type 2) returns before any parameter is read, so it is dropped even with every
    // flag on.
    if (pose.type == 2) return {};
    if (pose.type == 0 && !p.useGnss) return {};
    if (pose.type == 1 && !p.useExternalPoses) return {};
    const quorvane::Quaternion& q = pose.enuOrientation;
    // Only a given orientation is checked. An all-zero quaternion skips the check and stays zero
    // in the sample: a GNSS fix with orientation (0, 0, 0, 0) and useGnss on still yields a
    // sample.
    if (hasOrientation(q) && !acceptedOrientation(q, "global pose")) return {};
    slam::PoseSampleMaybeWgs sample;
    sample.time = pose.time;
    // The location travels in `wgs` with hasWgs set, so the engine position starts at zero.
    sample.position.setZero();
    sample.orientation = engineOrder(q);
    sample.positionCovariance = util::arrayToMatrix3(pose.enuPositionCovariance);
    sample.orientationVariance = pose.enuOrientationVariance;
    sample.kind = pose.type == 0 ? slam::PoseSample::GNSS : slam::PoseSample::EXTERNAL_POSE;
    sample.hasWgs = true;
    sample.wgs = pose.coordinates;
    // A GNSS fix keeps its orientation only when both external-pose flags are on, even though
    // useGnss alone lets it through.
    if (!p.useExternalPoses || !p.useExternalPoseOrientation) sample.orientation.setZero();
    return sample;
}

util::Optional<slam::PoseSampleMaybeWgs> absolutePoseSample(const quorvane::Pose& pose,
    const Matrix3Array& positionCovariance, double orientationVariance, const odometry::ParametersOdometry& p) {
    // The quaternion is checked before the parameter, so an invalid absolute pose still warns when
    // useExternalPoses is off.
    if (!acceptedOrientation(pose.orientation, "absolute pose")) return {};
    if (!p.useExternalPoses) return {};
    slam::PoseSampleMaybeWgs sample;
    sample.time = pose.time;
    sample.position = {pose.position.x, pose.position.y, pose.position.z};
    sample.orientation = engineOrder(pose.orientation);
    sample.positionCovariance = util::arrayToMatrix3(positionCovariance);
    sample.orientationVariance = orientationVariance;
    sample.kind = slam::PoseSample::EXTERNAL_POSE;
    // The position is already in the odometry's world, so no WGS-84 coordinates are attached.
    sample.hasWgs = false;
    if (!p.useExternalPoseOrientation) sample.orientation.setZero();
    return sample;
}

}  // namespace api
