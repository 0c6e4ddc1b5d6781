// Pose from two 3-D points and their bearing rays when the rotation is known
// up to an angle about a given axis (for a gravity-aligned camera, the vertical).
#ifndef QUORVANE_ESTIMATION_TWO_POINT_POSE_HPP
#define QUORVANE_ESTIMATION_TWO_POINT_POSE_HPP

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace estimation {

// axis, r1, r2: unit vectors (r1, r2 in the camera frame); p1, p2: world
// points. Writes up to two solutions from position 0: R (a rotation about the
// axis, quaternion stored x, y, z, w) and t with camera point = R X + t.
// Returns the number written: 0 when both rays are perpendicular to the axis
// (within 1e-9) or no root gives two positive depths.
int twoPointPosePartialRotation(const Eigen::Vector3d& axis, const Eigen::Vector3d& p1, const Eigen::Vector3d& p2,
    const Eigen::Vector3d& r1, const Eigen::Vector3d& r2, Eigen::Quaterniond rotations[2],
    Eigen::Vector3d translations[2]);

}  // namespace estimation

#endif
