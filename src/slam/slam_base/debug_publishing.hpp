// The SLAM drivers' debug publishing: which slam::DebugPublisher operations
// are called, in which order, with which data and flags.
//
// Map point flags (both routines): 0 observed by fewer than 2 key frames;
// 1 in the bundle adjuster's last slice; 2 held fixed there; 3 has
// descriptors; 4 observed by the current key frame; 5 a second neighbour of
// the current key frame; 6 reported by the key frame creator's query; 7 by
// the re-recognition's; 8 the pose optimiser's query (always false); 9
// removed as an outlier by the last pose refinement (classic only).
// Key frame flags: 0 in the last slice; 1 fixed there; 2 the current key
// frame, not committed; classic only: 3 the loop-candidate pose (all bits),
// 4 the odometry pose of a key frame with a pose prior, 10 the reference key
// frame of the last slice; shared only: 5 negative frame index, 6 its pose
// variable is shared, 7 a variable of the marginalisation prior, 9 it has a
// constraint of kind 2.
//
// The classic routine is the classic driver's (ClassicDebugMap, one per
// driver); the shared one (publishDebugMap) serves the sliding-window back
// end and the SLAM behind it. The modules they read are passed in; a null
// pointer means the item is not available.
#ifndef QUORVANE_SLAM_SLAM_BASE_DEBUG_PUBLISHING_HPP
#define QUORVANE_SLAM_SLAM_BASE_DEBUG_PUBLISHING_HPP

#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/bundle_adjustment/bundle_adjuster.hpp"
#include "slam/bundle_adjustment/pose_optimizer.hpp"
#include "slam/map/map.hpp"
#include "slam/search/map_search.hpp"
#include "slam/slam_base/slam_debug_publisher.hpp"
#include "tracker/frames/frame_set.hpp"

namespace slam {

// A module's query over map points (the key frame creator's, the
// re-recognition's).
class MapPointQuery {
public:
    virtual ~MapPointQuery() = default;
    virtual bool reports(std::int32_t mapPointId) const = 0;
};

// A query that reports the map points of a set; the owner fills it.
class MapPointIdSet : public MapPointQuery {
public:
    bool reports(std::int32_t mapPointId) const override { return ids.contains(mapPointId); }

    absl::flat_hash_set<std::int32_t> ids;
};

// A module that publishes data of its own inside the frame (the SLAM map
// culling of the SLAM behind the window).
class DebugKeyFrameVisitor {
public:
    virtual ~DebugKeyFrameVisitor() = default;
    virtual void visitKeyFrames(DebugPublisher& publisher) = 0;
};

// The step's loop state: the re-recognition result with its best candidate
// and the loop-closure statistics.
struct DebugLoopState {
    std::int32_t bestCandidate = -1;  // key frame id; -1 for none
    DebugPublisher::CurrentLoopClosureStats stats;

    // No candidate, identity transforms, zero counts.
    void reset() { *this = DebugLoopState(); }

    // The re-recognition's outcome: its candidate key frame (null for none),
    // the pose it gives the current key frame, its match and inlier counts.
    void noteCandidate(const KeyFrame* candidate, const util::SE3& pose, std::size_t matches, std::size_t inliers);
};

// What the shared routine reads besides the map and the current key frame.
struct DebugMapSources {
    const std::vector<MapOptimizer::DebugObservation>* debugObservations = nullptr;
    DebugKeyFrameVisitor* mapCulling = nullptr;
    const MapPointQuery* keyFrameCreator = nullptr;
    const BundleAdjuster* bundleAdjuster = nullptr;
    const absl::flat_hash_set<VariableId>* sharedVariables = nullptr;
    const MapPointQuery* reRecognition = nullptr;
    const DebugLoopState* loop = nullptr;
    const tracker::FrameSet* frameSet = nullptr;
};

// The shared routine; nothing happens unless the map has camera 0.
void publishDebugMap(DebugPublisher& publisher, const Map& map, const KeyFrame& current,
    const odometry::ParametersSlam& parameters, const DebugMapSources& sources);

// The classic driver's routine and its per-step scratch.
class ClassicDebugMap {
public:
    // What one step hands over.
    struct Step {
        const Map* map = nullptr;
        MapSearch* mapSearch = nullptr;
        const BundleAdjuster* bundleAdjuster = nullptr;
        const PoseOptimizer* poseOptimizer = nullptr;
        const KeyFrame* current = nullptr;
        const tracker::FrameSet* frameSet = nullptr;
        const std::vector<MapOptimizer::DebugObservation>* debugObservations = nullptr;
        const MapPointQuery* keyFrameCreator = nullptr;
        const MapPointQuery* reRecognition = nullptr;
        // The step's registrations, null when not made (the loop's when it
        // used registration, proximity when it found a key frame with both
        // clouds).
        const DebugPublisher::Registration* icpOdometry = nullptr;
        const DebugPublisher::Registration* icpLoopClosure = nullptr;
        const DebugPublisher::Registration* icpProximity = nullptr;
        // The step's loop state, reset at the end of the frame.
        DebugLoopState* loop = nullptr;
        std::int32_t loopOutcome = DebugPublisher::LOOP_STARTED;
    };

    // Does nothing without a publisher.
    void publish(DebugPublisher* publisher, const Step& step);

private:
    void publishKeyFrame(
        DebugPublisher& publisher, const Step& step, const KeyFrame& k, const DebugPublisher::Flags& flags);
    DebugPublisher::Flags mapPointFlags(const Step& step, std::int32_t id) const;

    tracker::FrameSet::FrameList vioFrames_;
    absl::flat_hash_set<std::int32_t> debugMapPoints_;
};

}  // namespace slam

#endif
