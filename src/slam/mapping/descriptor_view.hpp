// The viewing fields of a descriptor observation of a map point, and the
// descriptors of an odometry track stored as a map point's.
#ifndef QUORVANE_SLAM_MAPPING_DESCRIPTOR_VIEW_HPP
#define QUORVANE_SLAM_MAPPING_DESCRIPTOR_VIEW_HPP

#include <cstddef>
#include <vector>

#include <Eigen/Core>

#include "slam/descriptors/map_descriptors.hpp"
#include "slam/map/map.hpp"
#include "tracker/frames/frame.hpp"
#include "tracker/records/descriptor_store.hpp"
#include "tracker/records/feature.hpp"
#include "util/rigid_transform.hpp"

namespace slam {

// Sets the unit direction from `cameraCentre` to `position` and the
// log-distance term ln(|d| / (focalLength * scale)) of `values` (its own
// scale). Where that term is not a finite number (the point at the camera
// centre, a zero or negative scale or focal length) the direction is zero and
// the term -1 (not set).
void setViewFields(DescriptorObservation& values, const Eigen::Vector3d& position, const Eigen::Vector3d& cameraCentre,
    double focalLength);

// Appends to map point `mapPointId` the descriptors that store entry `entry`
// holds for the valid points of `feature`, each viewed from its camera c:
// world pose cameraPoses[c], focal length of frames[c]'s tracker camera.
void addTrackDescriptors(Map& map, int mapPointId, const tracker::Feature& feature,
    const tracker::TrackDescriptorStore& store, std::size_t entry, const std::vector<util::SE3>& cameraPoses,
    const std::vector<const tracker::Frame*>& frames);

}  // namespace slam

#endif
