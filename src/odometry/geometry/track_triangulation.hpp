// A first 3-D point of a feature track from two of its observations, the
// anchor and a second one: the point on the anchor ray whose depth solves the
// second observation's epipolar cross-product constraint in the least-squares
// sense. Stateless; allocates nothing.
#ifndef QUORVANE_ODOMETRY_GEOMETRY_TRACK_TRIANGULATION_HPP
#define QUORVANE_ODOMETRY_GEOMETRY_TRACK_TRIANGULATION_HPP

#include <Eigen/Core>

#include "odometry/geometry/observation_camera_poses.hpp"

namespace odometry {

struct TrackTriangulationInput {
    const ObservationCameraPose& anchorPose;
    const ObservationCameraPose& secondPose;
    const Eigen::Vector2d& anchorPoint;  // normalised image points
    const Eigen::Vector2d& secondPoint;
    // Image-point velocities, read only with both flags set.
    const Eigen::Vector2d& anchorVelocity;
    const Eigen::Vector2d& secondVelocity;
    bool computeJacobians;
    bool estimateTimeShift;
};

// point: the triangulated point in the anchor camera (world position
// anchor.centre + anchor.rotation^T point). With computeJacobians, jacobian
// (required then) receives d(point) / d(anchor trail position (3), anchor
// quaternion w, x, y, z (4), second trail position (3), second quaternion
// (4), camera time shift (1)). The quaternion columns move the rotations
// only, the camera centres held fixed; the time-shift column is zero unless
// estimateTimeShift is set.
//
// False, outputs untouched, when the baseline is shorter than 1 mm along
// every axis of the anchor camera. The depth's sign and parallel rays are
// not tested: callers test the depth and cheirality.
bool triangulateTrack(
    const TrackTriangulationInput& input, Eigen::Vector3d& point, Eigen::Matrix<double, 3, 15>* jacobian = nullptr);

}  // namespace odometry

#endif
