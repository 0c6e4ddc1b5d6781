// Merges map points found to be the same physical point: the removed point's
// observations move to the kept point (for key frames that do not observe the
// kept point already), then the removed point leaves the map with its
// descriptors.
#ifndef QUORVANE_SLAM_MAPPING_DEDUPLICATOR_HPP
#define QUORVANE_SLAM_MAPPING_DEDUPLICATOR_HPP

#include <memory>
#include <vector>

#include <opencv2/core/types.hpp>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"

namespace slam {

// Copies key frame k's observation of map point `from` as its observation of
// map point `to` (which must exist).
void copyObservation(Map& map, int k, int from, int to);

class Deduplicator {
public:
    virtual ~Deduplicator() = default;

    // Each record merges map point trainIdx into map point queryIdx. Records
    // whose two ids are equal, or whose removed point is not in the map, are
    // skipped. A kept id the map does not hold throws std::out_of_range
    // before anything changes. A point removed by several records gives its
    // observations to each kept point.
    virtual void deduplicate(Map& map, const std::vector<cv::DMatch>& records) = 0;

    static std::unique_ptr<Deduplicator> build(const odometry::ParametersSlam& parameters);
};

}  // namespace slam

#endif
