// slam::BundleAdjuster: chooses the part of a SLAM map that one optimisation
// works on, has slam::MapOptimizer solve it, writes the result back and
// cleans the map (outlier observations, unreliable map points, observation
// depths).
//
// Four adjustments:
//  - local: the newest localWindowSize key frames (fewer when the anchor
//    minKeyFrameId is newer) with the map points they see, plus up to
//    localFixedKeyFrames fixed key frames: the first one older than the
//    window, then covisible key frames of the newest one, alternately the
//    nearest to the newest key frame and the one farthest from those already
//    chosen. A map of at most localWindowSize key frames is adjusted whole.
//  - global: every key frame and every map point seen by at least
//    minObserversPerSlicePoint of them; the first key frame holds the gauge
//    (fixed, or the reference key frame when it has an IMU state) unless the
//    map is externally referenced, has a marginalisation prior or landmarks.
//  - VIO: every key frame but the given fixed ones; without fixed ones and
//    without marginalisation prior it is the global adjustment.
//  - loop closure: the key frames from the newest back to the stop key
//    frame, which is held fixed; cameras always fixed.
// Too little data is Status SKIPPED with the map unchanged; an optimiser
// failure is FAILED with no write-back and no clean-up.
//
// The clean-up after a solve removes the observations the optimiser reports
// as outliers, then drops a map point that lost one and still has at least
// minObserversAfterOutliers observers (a point left with fewer stays for
// more evidence), and every map point behind one of its cameras or farther
// than the main group's maxVisualPointDistance; the other observations get
// their depth refreshed (those whose flag is set keep theirs).
//
// One adjuster belongs to one driver and is used from its thread.
#ifndef QUORVANE_SLAM_BUNDLE_ADJUSTMENT_BUNDLE_ADJUSTER_HPP
#define QUORVANE_SLAM_BUNDLE_ADJUSTMENT_BUNDLE_ADJUSTER_HPP

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

class MapOptimizer;

class BundleAdjuster {
public:
    enum Status : int { OPTIMIZED = 0, SKIPPED = 1, FAILED = 2 };
    enum Kind : int { LOCAL = 0, GLOBAL = 1, VIO = 2, LOOP_CLOSURE = 3 };

    // A request of slam::SyncSlamBase::optimizeMap.
    struct MapOptimizationArgs {
        int kind = LOCAL;
        const int* loopClosureKeyFrameId = nullptr;        // LOOP_CLOSURE: the stop key frame
        const std::vector<int>* fixedKeyFrames = nullptr;  // VIO: key frames held fixed
    };

    // Ranks the map points of a slice under construction when it holds more
    // than maxMapPointsPerSlice; empty: no subsampling.
    using Priority = MapSlice::Builder::Score;

    // Keeps a reference to parameters.slam, which must outlive the adjuster.
    // The optimiser takes the automatic back end (Ceres, or the own solver
    // with vioWindowMode).
    static std::unique_ptr<BundleAdjuster> build(const odometry::Parameters& parameters);
    static std::unique_ptr<BundleAdjuster> build(const odometry::Parameters&&) = delete;
    // The same over a given optimiser (owned).
    static std::unique_ptr<BundleAdjuster> buildWithOptimizer(
        const odometry::Parameters& parameters, std::unique_ptr<MapOptimizer> optimizer);
    static std::unique_ptr<BundleAdjuster> buildWithOptimizer(
        const odometry::Parameters&&, std::unique_ptr<MapOptimizer> optimizer) = delete;

    virtual ~BundleAdjuster() = default;

    virtual Status localBundleAdjustment(Map& map, int minKeyFrameId, const Priority& priority) = 0;
    virtual Status vioBundleAdjustment(Map& map, const std::vector<int>& fixedKeyFrames, const Priority& priority) = 0;
    virtual Status globalBundleAdjustment(Map& map) = 0;
    // The key frames from the newest back to the stop key frame (held fixed),
    // at most loopClosureAdjustmentKeyFrames of them (the next one held fixed
    // too), with their map points, subsampled to
    // loopClosureAdjustmentMapPoints by `priority` when one is given. A stop key frame that is not in the map leaves
    // nothing to hold the gauge: SKIPPED.
    virtual Status loopClosureBundleAdjustment(Map& map, const int& stopKeyFrameId, const Priority& priority) = 0;
    // From now on the global adjustment does not fix its first key frame.
    virtual void setExternallyReferenced() = 0;

    // Questions about the last slice.
    virtual bool containsMapPoint(int id) const = 0;
    virtual bool isMapPointFixed(int id) const = 0;
    virtual bool containsKeyFrame(int id) const = 0;
    virtual bool isKeyFrameFixed(int id) const = 0;
    virtual bool isReferenceKeyFrame(int id) const = 0;
    // Has no effect.
    virtual void noteCaller(const char* name) = 0;
    virtual MapOptimizer& mapOptimizer() = 0;
    // Selects the global adjustment's slice without optimising; when the map
    // holds too little, the previous slice.
    virtual const MapSlice& buildGlobalSlice(Map& map) = 0;

    // The last adjustment: "local BA", "global BA", "VIO BA" or "loop closure
    // BA post"; its status; what its clean-up removed.
    virtual const std::string& lastName() const = 0;
    virtual Status lastStatus() const = 0;
    virtual std::uint32_t removedMapPoints() const = 0;
    virtual std::uint32_t removedObservations() const = 0;
    // The last slice built.
    virtual const MapSlice& lastSlice() const = 0;
};

// Builds an adjuster as BundleAdjuster::build does (or a substitute for it).
using BundleAdjusterFactory = std::function<std::unique_ptr<BundleAdjuster>(const odometry::Parameters&)>;

}  // namespace slam

#endif
