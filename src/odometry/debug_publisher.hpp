// Sink through which odometry components publish debug data (point clouds,
// the trackers' feature lists). The engine has no implementation: with no
// publisher attached nothing is published and nothing else changes. Owners
// keep a pointer to it (not owned).
#ifndef QUORVANE_ODOMETRY_DEBUG_PUBLISHER_HPP
#define QUORVANE_ODOMETRY_DEBUG_PUBLISHER_HPP

#include <vector>

#include "tracker/tracker.hpp"
#include "util/point_cloud.hpp"

namespace odometry {

// The trackers' visualiser is part of the publisher, so the tracker control
// hands the publisher to the trackers it builds. Every operation defaults to
// doing nothing.
class DebugPublisher : public tracker::TrackerVisualizer {
public:
    // A debug cloud of frame `frameId`; `colors` may be null; `kind` is 1 for
    // the raw lidar scan, 0 for every other cloud. The pointers are valid
    // only during the call.
    virtual void publishPointCloud(
        int frameId, const util::PointCloud* cloud, const util::PointColors* colors, int kind);

    void trackedFeatures(const tracker::FrameSet&, const std::vector<tracker::Feature>&) override {}
    void newFeatures(const tracker::FrameSet&, const std::vector<tracker::Feature>&) override {}
};

}  // namespace odometry

#endif
