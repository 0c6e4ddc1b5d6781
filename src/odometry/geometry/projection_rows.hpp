// Projection rows of a feature track: the predicted normalised image point
// of the track's world point at every observation and its derivative with
// respect to the filter state (the observing trail poses, the camera time
// shift and, for a point held in the state, the point).
#ifndef QUORVANE_ODOMETRY_GEOMETRY_PROJECTION_ROWS_HPP
#define QUORVANE_ODOMETRY_GEOMETRY_PROJECTION_ROWS_HPP

#include <vector>

#include <Eigen/Core>

#include "odometry/filter/ekf.hpp"
#include "odometry/geometry/observation_camera_poses.hpp"

namespace odometry {

struct FactoredJacobian;

// What building a track's projection rows gave.
enum ProjectionRowsResult : int {
    ROWS_BUILT = 0,
    // The point has depth exactly 0 in some camera, or a depth, row or
    // prediction is not finite.
    ROWS_NOT_FINITE = 1,
    ROWS_BEHIND_CAMERA = 2,  // the point is behind some camera
};

// "BUILT", "NOT_FINITE", "BEHIND_CAMERA"; "?" for a value without a name.
const char* toString(ProjectionRowsResult result);

struct ProjectionRowsRequest {
    // The world point X with d(X)/d(camera centre) and d(X)/d(quaternion)
    // per observation (both lists empty, or one entry per observation) and
    // d(X)/d(time shift).
    const TrackGeometryResult& point;
    // Per observation: image-point velocity (normalised units per second).
    const std::vector<Eigen::Vector2d>& velocities;
    const std::vector<ObservationCameraPose>& records;
    const ObservationList& observations;
    // Columns of H unless trimColumns.
    int stateSize = 0;
    // Cut H after the last column the rows use.
    bool trimColumns = false;
    // First state index of the point when it is a filter state; < 1: it is not.
    int pointStateIndex = -1;
    // Fill the time-shift column.
    bool withTimeShift = false;
};

// H (2 rows per observation) and predicted (x/z, y/z per observation),
// resized and zeroed first. Nothing non-finite reaches the update: on a
// result other than BUILT the rows before the failing observation are filled
// and the rest are zero. A list shorter than the observation list, or
// a column beyond H, throws std::out_of_range.
// Columns: trail pose i at stateIndex.positionIndex(i) (3) and
// orientationIndex(i) (4), i = -1 the current pose; the time shift at SFT.
ProjectionRowsResult buildProjectionRows(const ProjectionRowsRequest& request, Eigen::MatrixXd& H,
    Eigen::VectorXd& predicted, const EKFStateIndex& stateIndex);
// The same, and on BUILT also H in factored form, H = D + A·M (see
// FactoredJacobian), unless factors is null.
ProjectionRowsResult buildProjectionRows(const ProjectionRowsRequest& request, Eigen::MatrixXd& H,
    Eigen::VectorXd& predicted, const EKFStateIndex& stateIndex, FactoredJacobian* factors);

}  // namespace odometry

#endif
