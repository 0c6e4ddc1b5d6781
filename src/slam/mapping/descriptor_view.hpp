// The viewing fields of a descriptor observation of a map point.
#ifndef QUORVANE_SLAM_MAPPING_DESCRIPTOR_VIEW_HPP
#define QUORVANE_SLAM_MAPPING_DESCRIPTOR_VIEW_HPP

#include <Eigen/Core>

#include "slam/map_descriptors.hpp"

namespace slam {

// Sets the unit direction from `cameraCentre` to `position` and the
// log-distance term ln(|d| / (focalLength * scale)) of `values` (its own
// scale). Where that term is not a finite number (the point at the camera
// centre, a zero or negative scale or focal length) the direction is zero and
// the term -1 (not set).
void setViewFields(DescriptorObservation& values, const Eigen::Vector3d& position, const Eigen::Vector3d& cameraCentre,
    double focalLength);

}  // namespace slam

#endif
