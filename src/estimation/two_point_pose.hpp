// Pose from two 3-D points and their bearing rays when the rotation is known
// up to an angle about a given axis (for a gravity-aligned camera, the vertical).
#ifndef QUORVANE_ESTIMATION_TWO_POINT_POSE_HPP
#define QUORVANE_ESTIMATION_TWO_POINT_POSE_HPP

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace estimation {

// axis, ray1_camera, ray2_camera: unit vectors; p1_world, p2_world: world
// points. Writes up to two solutions from index 0: camera_q_world (a rotation
// about the axis, quaternion stored x, y, z, w) and camera_p_world, with
// p_camera = R(camera_q_world[i]) p_world + camera_p_world[i]. Returns the
// number written: 0 when both rays are perpendicular to the axis (within 1e-9)
// or no root gives two positive depths.
int twoPointPosePartialRotation(const Eigen::Vector3d& axis, const Eigen::Vector3d& p1_world,
    const Eigen::Vector3d& p2_world, const Eigen::Vector3d& ray1_camera, const Eigen::Vector3d& ray2_camera,
    Eigen::Quaterniond camera_q_world[2], Eigen::Vector3d camera_p_world[2]);

}  // namespace estimation

#endif
