// slam::LoopClosureOptimizer: turns an accepted loop into a corrected map. It
// walks the odometry chain of key frames from the current key frame back to
// the recognised one, builds a pose-graph and point problem over that part of
// the map on a scratch copy, solves it, checks the solution (solver status,
// gravity direction, odometry links, landmark inliers) and only then writes
// it back and merges the matched map points. A second operation re-optimises
// the whole map with its landmark observations.
#ifndef QUORVANE_SLAM_LOOP_CLOSURE_LOOP_CLOSURE_OPTIMIZER_HPP
#define QUORVANE_SLAM_LOOP_CLOSURE_LOOP_CLOSURE_OPTIMIZER_HPP

#include <memory>
#include <vector>

#include <opencv2/core/types.hpp>

#include "slam/loop_closure/loop_closure_stats.hpp"
#include "slam/map/map.hpp"
#include "util/rigid_transform.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

class DebugPublisher;
class Deduplicator;

// How closeLoop treats a loop: its mode, the matches tying its ends together,
// whether the result is written and how far the chain may reach.
struct LoopClosureRequest {
    // Registration mode: the ICP-refined map pose of the loop's current key
    // frame. Null: sparse mode, where the matches tie the two ends together.
    const util::SE3* icpPose = nullptr;
    // queryIdx a map point of the current key frame, trainIdx the old map
    // point; merged on success (in registration mode too). Null: none.
    std::vector<cv::DMatch>* matches = nullptr;
    // False: the corrected poses are checked but not written.
    bool apply = true;
    // The chain stops at a key-frame id gap above this (<= 0: no limit).
    int maxIdGap = 0;
};

class LoopClosureOptimizer {
public:
    virtual ~LoopClosureOptimizer() = default;

    // Re-optimises every key frame (the pending one included) with the
    // landmark observations and writes the result back when every check
    // passes. `keyFrame` is not read.
    virtual bool optimizeWithLandmarks(Map& map, const KeyFrame& keyFrame, LoopClosureStats& stats) = 0;

    // Closes the loop from `current` to `candidate` (only its id is read) as
    // `request` says. On success the matched old points are merged into
    // `current`'s. A chain that reaches a key frame without a previous one
    // throws std::runtime_error "Quorvane error: <label>detached loop
    // closure".
    virtual bool closeLoop(Map& map, KeyFrame& current, const KeyFrame& candidate, const LoopClosureRequest& request,
        LoopClosureStats& stats) = 0;

    // Keeps references to the parameters and the deduplicator (not owned),
    // which must outlive it. `debugPublisher` may be null.
    static std::unique_ptr<LoopClosureOptimizer> build(
        Deduplicator* deduplicator, const odometry::Parameters& parameters, DebugPublisher* debugPublisher);
    static std::unique_ptr<LoopClosureOptimizer> build(
        Deduplicator* deduplicator, const odometry::Parameters&&, DebugPublisher* debugPublisher) = delete;
};

}  // namespace slam

#endif
