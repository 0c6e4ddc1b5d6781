// First focal length and principal point of a camera: per frame from the
// corners on straight target lines (a generic central-camera fit, checked by
// the target pose it gives), or, as a fallback, a pinhole fit from plane
// homographies over many frames. The principal point is the image centre,
// (0.5 · width − 0.5, 0.5 · height − 0.5).
#ifndef QUORVANE_CALIBCORE_CALIBRATION_INTRINSICS_INITIALIZATION_HPP
#define QUORVANE_CALIBCORE_CALIBRATION_INTRINSICS_INITIALIZATION_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "calibcore/calibration/calibration_pattern.hpp"
#include "calibcore/camera/unified_camera.hpp"
#include "calibcore/records/calibration_records.hpp"
#include "util/rigid_transform.hpp"

namespace calibcore {

// For each grid line of the target, once at least k = min(line length,
// min_count) of its corners are detected (and after each further id of the
// line), fits the plane through the camera centre and the line under the
// unified model with alpha = 0.5 to the centred corners (smallest singular
// vector), turns it into a focal length, and scores that candidate by the
// mean reprojection error of the target pose it gives (at least k inliers
// and k corners). On success writes (f, f, cx, cy) of the best candidate and
// returns true; otherwise returns false and leaves `out` as it was (no ids,
// no lines, too few corners per line, every fit rejected: a pinhole camera's
// straight lines are rejected). An id outside the target throws the tool's
// error.
bool estimate_intrinsics_from_frame(const std::vector<Eigen::Vector2d>& corners, const std::vector<std::int32_t>& ids,
    const CalibrationPattern& pattern, int width, int height, Eigen::Vector4d& out, std::size_t min_count);

// Pinhole (fx, fy, cx, cy) from the homographies of the target plane (z =
// 0) in every record: orthogonality of the first two columns and of their
// sum and difference, solved in least squares for 1/fx², 1/fy². Returns
// false for an empty list (out untouched), for a record whose homography
// cannot be fitted (fewer than 4 corners; out untouched), and when the
// result is not finite (out written).
bool fit_pinhole_from_frames(std::vector<const DetectedCorners*> frames, const CalibrationPattern& pattern, int width,
    int height, Eigen::Vector4d& out);

// The summed pixel distance between every corner and its target corner
// projected by the unified model (fx, fy, cx, cy, alpha) at pose T (camera
// to target), without validity test; returns the number of corners.
std::uint64_t check_pose_reprojection(const UnifiedCamera<double>& camera, const std::vector<Eigen::Vector2d>& corners,
    const std::vector<std::int32_t>& ids, const CalibrationPattern& pattern, const util::SE3& T, double& error_sum);

}  // namespace calibcore

#endif
