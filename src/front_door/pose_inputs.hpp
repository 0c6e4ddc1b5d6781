// What the odometry receives of the front door's pose inputs: global poses
// (GNSS fixes, external poses and ground truth, in WGS-84 coordinates) and
// absolute poses (external poses in the odometry's world).
//
// The odometry's pose samples keep the IMU-to-world orientation in its own
// order, w, x, y, z; the public quaternion is declared x, y, z, w.
#ifndef QUORVANE_FRONT_DOOR_POSE_INPUTS_HPP
#define QUORVANE_FRONT_DOOR_POSE_INPUTS_HPP

#include <quorvane/types.hpp>

#include "front_door/input_validation.hpp"
#include "parameters/parameters.hpp"
#include "slam/records/pose_sample.hpp"
#include "util/optional.hpp"

namespace api {

// The sample of a checked global pose, or none: ground truth (type 2)
// never reaches the odometry, nor a kind switched off (`useGnss`,
// `useExternalPoses`), nor a pose whose given orientation is no unit
// quaternion (dropped with the warning "Discarding global pose with invalid
// quaternion ..."). The position stays in WGS-84 coordinates; the
// orientation (all zero when none is given) is kept only with
// `useExternalPoses` and `useExternalPoseOrientation` on.
util::Optional<slam::PoseSampleMaybeWgs> globalPoseSample(
    const quorvane::InputGlobalPose& pose, const odometry::ParametersOdometry& parameters);

// The sample of a checked absolute pose, or none: a pose whose orientation
// is no unit quaternion is dropped with the warning "Discarding absolute
// pose with invalid quaternion ...", and with `useExternalPoses` off every
// pose is dropped. The orientation is kept only with
// `useExternalPoseOrientation` on.
util::Optional<slam::PoseSampleMaybeWgs> absolutePoseSample(const quorvane::Pose& pose,
    const Matrix3Array& positionCovariance, double orientationVariance, const odometry::ParametersOdometry& parameters);

}  // namespace api

#endif
