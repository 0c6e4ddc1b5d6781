// Rigid motion of a whole map.
#ifndef QUORVANE_SLAM_VIO_WINDOW_MAP_TRANSFORM_HPP
#define QUORVANE_SLAM_VIO_WINDOW_MAP_TRANSFORM_HPP

#include "slam/map/map.hpp"
#include "util/rigid_transform.hpp"

namespace slam {

// Every key frame's map pose becomes T · pose (its IMU velocity is rotated
// by T, biases stay) and every map point p becomes T · p. Odometry poses,
// cameras, links, edges and constraints are not changed.
void transformMap(Map& map, const util::SE3& T);

}  // namespace slam

#endif
