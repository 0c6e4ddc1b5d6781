// First estimates of where each camera was relative to the target: the
// detected corners become unit bearings, and P3P (Kneip) inside RANSAC
// solves the absolute pose against the target's corners.
#ifndef QUORVANE_CALIBCORE_CALIBRATION_INITIAL_POSES_HPP
#define QUORVANE_CALIBCORE_CALIBRATION_INITIAL_POSES_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "calibcore/calibration/calibration_pattern.hpp"
#include "calibcore/camera/camera_model_variant.hpp"
#include "calibcore/records/calibration_records.hpp"
#include "util/rigid_transform.hpp"

namespace calibcore {

// The RANSAC inlier threshold on 1 − cos θ between a bearing and the
// direction to its transformed target point: the angle of a √2-pixel
// offset at focal length fx, 1 − cos(atan(√2 / fx)).
double initial_pose_threshold(double fx);

// Unprojects every corner with `camera` (corners it cannot unproject take no
// part), then runs RANSAC (at most 50 iterations, probability 0.99, the
// threshold above with the model's first parameter as fx) over P3P. On
// success writes `pose` (camera to target: the camera's pose in the target
// frame) and returns the inlier count; otherwise returns 0 and leaves `pose`
// as it was (also with fewer than 3 usable corners). RANSAC draws its
// samples from a generator with a fixed seed, so repeated calls with the
// same input give the same pose. An id that is not a corner of the target
// throws the tool's error.
std::uint64_t estimate_initial_pose(const CameraModelVariant& camera, const std::vector<Eigen::Vector2d>& corners,
    const std::vector<std::int32_t>& ids, const CalibrationPattern& pattern, util::SE3& pose);

// Clears `poses` and gives every key of `corners` an entry: identity pose,
// 0 inliers and no reprojections for an image with fewer than `min_corners`
// corners or a failed estimate; the estimated pose with 0 inliers for fewer
// than `min_corners` inliers; otherwise the pose, its inlier count and every
// target corner projected with it (by corner id), with the camera model of
// the key's camera in `calib`.
void estimate_initial_poses(const Calibration<double>& calib, const CalibrationPattern& pattern,
    const DetectedCornersMap& corners, InitialPosesMap& poses, std::size_t min_corners);

}  // namespace calibcore

#endif
