// slam::SyncSlamBase: what every SLAM driver owns (a copy of the parameters,
// the map, the bundle adjuster, the optional calibration validator) and its
// one operation, optimizeMap, which turns a request into the right bundle
// adjustment and keeps the books around it.
//
// Local requests choose an anchor key frame: with anchorRepeatLimit above 0
// the anchor stays on one key frame for up to that many consecutive local
// adjustments, then moves to the next newer key frame, and never lies more
// than localWindowSize key frames behind the newest; key frames older than
// the anchor (but the newest) are held fixed. With anchorRepeatLimit 0 no key
// frame is excluded.
//
// When a slice must leave map points out, mapPointPriority ranks them:
//   100000 * [seen by the newest key frame] + 10000 * (most pixels of one
//   observation) + 1000 * [not remembered as held fixed] + 10 * (observing
//   slice key frames) + (adjustments since it was last held fixed),
// so points of the newest key frame come first, then points seen by several
// cameras at once, and so on. The memory of fixed points keeps only the
// candidates of the latest adjustment.
//
// The base has no virtual operations and is used only through a driver,
// from the driver's thread.
#ifndef QUORVANE_SLAM_SLAM_BASE_SYNC_SLAM_BASE_HPP
#define QUORVANE_SLAM_SLAM_BASE_SYNC_SLAM_BASE_HPP

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/bundle_adjustment/bundle_adjuster.hpp"
#include "slam/map/map.hpp"
#include "slam/map_optimizer/map_optimizer.hpp"
#include "slam/slam_base/calibration_validator.hpp"
#include "slam/slam_base/slam_debug_publisher.hpp"

namespace slam {

class SyncSlamBase {
public:
    SyncSlamBase(const SyncSlamBase&) = delete;
    SyncSlamBase& operator=(const SyncSlamBase&) = delete;

protected:
    // `name` is kept (not copied); debugPublisher may be null and is not
    // owned. The validator is built when the SLAM group's
    // calibrationResultPath is set: by `validatorFactory` when given, else
    // OptimizedCalibrationValidator::build. The bundle adjuster comes from
    // `bundleAdjusterFactory` when given (with the copy of the parameters),
    // else from BundleAdjuster::build.
    SyncSlamBase(const char* name, const odometry::Parameters& parameters, DebugPublisher* debugPublisher,
        const CalibrationValidatorFactory& validatorFactory = nullptr,
        const BundleAdjusterFactory& bundleAdjusterFactory = nullptr);
    ~SyncSlamBase();

    // Status of the adjustment. A request kind other than 0 to 3 throws
    // "Quorvane error: unknown kind K of map optimisation ..." with nothing
    // changed but the call count.
    BundleAdjuster::Status optimizeMap(const BundleAdjuster::MapOptimizationArgs& args);

    const char* name;
    std::int32_t lastAnchor = -1;
    std::uint32_t anchorRepeats = 0;
    odometry::Parameters parameters;
    odometry::ParametersSlam& slamParameters;
    DebugPublisher* debugPublisher;
    std::unique_ptr<BundleAdjuster> bundleAdjuster;
    std::unique_ptr<Map> map;
    std::unique_ptr<OptimizedCalibrationValidator> calibrationValidator;
    std::vector<MapOptimizer::DebugObservation> debugObservations;
    absl::flat_hash_set<std::int32_t> candidateMapPoints;
    absl::flat_hash_map<std::int32_t, std::int32_t> lastFixed;
    std::int32_t optimizationCount = 0;
    BundleAdjuster::Priority mapPointPriority;

private:
    std::int32_t chooseAnchor();
    float priorityOf(std::int32_t mapPointId, const MapSlice::Builder& builder);
    void keepBooks();
};

}  // namespace slam

#endif
