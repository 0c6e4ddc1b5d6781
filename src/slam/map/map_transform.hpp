// Rigid moves of a whole SLAM map, and the rotation that levels a map with
// the gravity direction the odometry implies.
//
// transformMap moves every key frame's map pose (and IMU velocity) and every
// map point by T; odometry poses, cameras, links, edges and constraints stay.
// moveWorld moves the odometry poses too (the map's odometry world moves, and
// the optimisers' references with it: the gauge and gravity priors and the
// odometry's pose priors); transformMapPart moves that way only the key
// frames of a part (the pending one included): those from one id on, or
// those a predicate takes; and the map points that only they observe.
//
// movePrior moves the map's marginalisation prior (when it has one) with a
// moveWorld of its key frames: the prior's cost at the moved states is its
// old cost at the states before the move. False, with the prior's variables
// cleared, when the prior's size does not match the optimiser's blocks of
// its key frames (position, orientation, and the IMU state when the key frame
// has one).
//
// alignMapToGravity turns the map about its origin so that the odometry's
// downward direction (its poses are gravity-aligned) agrees with the map's
// -z axis. The correction is taken from the newest key frame (map against
// odometry rotation) or, without useNewestKeyFrame, from the sum of the
// odometry's downward direction over all key frames expressed in the map.
// Only its tilt is applied: the quaternion's z part is dropped, which keeps
// most of the map's heading. No rotation is made when the tilt is smaller
// than minAngleDegrees.
#ifndef QUORVANE_SLAM_MAP_MAP_TRANSFORM_HPP
#define QUORVANE_SLAM_MAP_MAP_TRANSFORM_HPP

#include <functional>

#include "slam/map/map.hpp"
#include "util/rigid_transform.hpp"

namespace slam {

void transformMap(Map& map, const util::SE3& T);
void moveWorld(Map& map, const util::SE3& T);
bool movePrior(Map& map, const util::SE3& T);
void transformMapPart(Map& map, int firstKeyFrameId, const util::SE3& T);
void transformMapPart(Map& map, const std::function<bool(int keyFrameId)>& inPart, const util::SE3& T);

// The rigid move that takes map pose `from` to `to` turning about the vertical
// only: its rotation the yaw of to·from⁻¹ (util::yawRotation), its
// translation what puts from's position on to's. Two worlds of a
// gravity-levelled odometry differ by such a move; the tilt between two
// estimates of one pose is their error.
util::SE3 levelMove(const util::SE3& from, const util::SE3& to);

// True when the map was rotated; false for an empty map, a degenerate
// direction or a tilt below the minimum.
bool alignMapToGravity(Map& map, bool useNewestKeyFrame, double minAngleDegrees);

}  // namespace slam

#endif
