// Creation of one map point from a point seen by a camera of a key frame,
// shared by the triangulation passes and the epipolar search.
#ifndef QUORVANE_SLAM_TRIANGULATION_MAP_POINT_CREATION_HPP
#define QUORVANE_SLAM_TRIANGULATION_MAP_POINT_CREATION_HPP

#include <cstdint>

#include <Eigen/Core>

#include "slam/descriptors/keypoint_descriptors.hpp"
#include "slam/map/map.hpp"

namespace slam {

// Where a new map point comes from: the point in camera coordinates, the key
// frame and camera that see it, and the key point whose descriptors it takes.
struct MapPointSource {
    const Eigen::Vector3d& point_camera;
    const KeyFrame& keyFrame;
    const Camera& camera;
    const KeyPointDescriptors& keyPoints;
    std::uint64_t keyPoint;
    float focalLength;  // pixels
    float scaleFactor;  // between the key points' octaves
};

// Creates map point `id` of `map` at keyFrame.mapPose * inverse(camera.pose)
// applied to the point, appends one descriptor observation per descriptor of
// the key point (the unit direction from the camera centre to the point,
// scale 0, log-distance term ln(scaleFactor^octave * |point| / focalLength),
// or -1 where that logarithm is not finite), and adds the key frame's
// observation of it, which is returned for the caller to fill.
MapPointObservation& createMapPointFrom(Map& map, int id, const MapPointSource& source);

}  // namespace slam

#endif
