/*
 * Implements the map-optimisation entry point that the SLAM drivers share. The constructor builds
 * the bundle adjuster, the map and the optional calibration validator, and binds mapPointPriority
 * to priorityOf. optimizeMap sends each request to one bundle adjustment, using chooseAnchor for
 * local ones, and then calls keepBooks. priorityOf fills candidateMapPoints during the adjustment,
 * and each optimizeMap call clears it first, so the fixed-point memory in lastFixed only covers
 * the latest slice. optimizationCount serves as the clock for the ages in priorityOf.
 */
#include "slam/slam_base/sync_slam_base.hpp"

#include <stdexcept>

#include "util/error.hpp"

namespace slam {
namespace {

std::unique_ptr<OptimizedCalibrationValidator> buildValidator(
    const odometry::Parameters& parameters, const CalibrationValidatorFactory& factory) {
    // Without a result path there is no validator, even when a factory is given.
    if (parameters.slam.calibrationResultPath.empty()) return nullptr;
    return factory ? factory(parameters) : OptimizedCalibrationValidator::build(parameters);
}

}  // namespace

// Members initialise in declaration order, and parameters is declared before slamParameters,
// bundleAdjuster and calibrationValidator, so each of these reads the member copy
// this->parameters.
SyncSlamBase::SyncSlamBase(const char* name, const odometry::Parameters& parameters, DebugPublisher* debugPublisher,
    const CalibrationValidatorFactory& validatorFactory, const BundleAdjusterFactory& bundleAdjusterFactory)
    : name(name),
      parameters(parameters),
      slamParameters(this->parameters.slam),
      debugPublisher(debugPublisher),
      bundleAdjuster(
          bundleAdjusterFactory ? bundleAdjusterFactory(this->parameters) : BundleAdjuster::build(this->parameters)),
      map(Map::build()),
      calibrationValidator(buildValidator(this->parameters, validatorFactory)),
      mapPointPriority([this](int id, const MapSlice::Builder& builder) { return priorityOf(id, builder); }) {}

SyncSlamBase::~SyncSlamBase() = default;

BundleAdjuster::Status SyncSlamBase::optimizeMap(const BundleAdjuster::MapOptimizationArgs& args) {
    MapOptimizer& optimizer = bundleAdjuster->mapOptimizer();
    // Counted before the early return, so skipped requests and unknown kinds also advance the age
    // clock used by priorityOf.
    ++optimizationCount;
    candidateMapPoints.clear();
    // This return comes before keepBooks and the debug observations, so both stay as the previous
    // call left them.
    if (!slamParameters.localBundleAdjustmentEnabled && args.kind == BundleAdjuster::LOCAL) {
        return BundleAdjuster::SKIPPED;
    }
    BundleAdjuster::Status status = BundleAdjuster::SKIPPED;
    switch (args.kind) {
        case BundleAdjuster::LOCAL:
            if (slamParameters.globalInsteadOfLocal) {
                status = bundleAdjuster->globalBundleAdjustment(*map);
            } else {
                // Returns -1 when anchoring is off.
                const std::int32_t minKeyFrameId = chooseAnchor();
                status = bundleAdjuster->localBundleAdjustment(*map, minKeyFrameId, mapPointPriority);
            }
            break;
        case BundleAdjuster::GLOBAL: status = bundleAdjuster->globalBundleAdjustment(*map); break;
        case BundleAdjuster::VIO:
            status = bundleAdjuster->vioBundleAdjustment(*map, *args.fixedKeyFrames, mapPointPriority);
            break;
        case BundleAdjuster::LOOP_CLOSURE:
            status = bundleAdjuster->loopClosureBundleAdjustment(*map, *args.loopClosureKeyFrameId, mapPointPriority);
            break;
        default:
            util::throwError(
                "unknown kind %d of map optimisation (local 0, global 1, VIO 2, loop closure 3 are known)", args.kind);
    }
    // Only an adjustment that actually optimised feeds the validator.
    if (status == BundleAdjuster::OPTIMIZED && calibrationValidator) calibrationValidator->collect(*map);
    // Books are kept even for SKIPPED. If no priority was asked for, candidateMapPoints is empty
    // and keepBooks then empties lastFixed.
    if (status != BundleAdjuster::FAILED) keepBooks();
    bundleAdjuster->noteCaller(name);
    // Replaced by the observations the optimizer reports after this adjustment.
    debugObservations.clear();
    optimizer.reportDebugObservations(
        *map, [this](const MapOptimizer::DebugObservation& o) { debugObservations.push_back(o); });
    return status;
}

// The anchor of a local adjustment (see the header); -1 when anchoring is off.
std::int32_t SyncSlamBase::chooseAnchor() {
    const std::uint32_t repeatLimit = static_cast<std::uint32_t>(slamParameters.anchorRepeatLimit);
    // A limit of 0 turns anchoring off. In that case lastAnchor and anchorRepeats are left
    // untouched.
    if (repeatLimit == 0) return -1;
    std::int32_t chosen = lastAnchor;
    std::uint32_t counter = static_cast<std::uint32_t>(slamParameters.localWindowSize);
    // Walks from the newest key frame backwards. The walk stops at the first key frame that has no
    // predecessor, at the one reached after localWindowSize steps, or at lastAnchor itself. For
    // example, with window 3 and key frames 9 to 12, it stops at 9.
    for (const KeyFrame& k : map->keyFramesReversed()) {
        if (k.previous == nullptr || counter == 0 || k.id == lastAnchor) {
            chosen = k.id;
            break;
        }
        --counter;
        const int previous = k.previous->id;
        if (previous == lastAnchor) {
            ++anchorRepeats;
            // Example with limit 2, lastAnchor 5, repeats 1 and key frames 5 to 7: at key frame 6,
            // repeats becomes 2 and the anchor stays 5. On the next call repeats becomes 3, so 6
            // is chosen.
            chosen = anchorRepeats <= repeatLimit ? lastAnchor : k.id;
            break;
        }
        // The walk has passed the old anchor without meeting it, so the oldest key frame newer
        // than it becomes the anchor.
        if (previous < lastAnchor) {
            chosen = k.id;
            break;
        }
    }
    // A new anchor starts its count at 1.
    if (chosen != lastAnchor) anchorRepeats = 1;
    lastAnchor = chosen;
    return chosen;
}

float SyncSlamBase::priorityOf(std::int32_t mapPointId, const MapSlice::Builder& builder) {
    std::int32_t newest = -1;
    // newest is the id of the first key frame in reverse order, or -1 for an empty map.
    for (const KeyFrame& k : map->keyFramesReversed()) {
        newest = k.id;
        break;
    }
    // Records the point as a candidate so that keepBooks knows which points this adjustment
    // considered.
    candidateMapPoints.insert(mapPointId);
    const MapSlice::ObservationStats stats = builder.observationStats(mapPointId);
    const auto remembered = lastFixed.find(mapPointId);
    // Age counts optimisations since the point was last held fixed; an unremembered point has age
    // 0.
    const std::int64_t age = remembered == lastFixed.end() ? 0 : optimizationCount - remembered->second;
    // Example: a point seen by the newest key frame, with maxPixelCount 2, never fixed and count
    // 3, gives 100000 + 20000 + 1000 + 30 + 0 = 121030.
    const std::int64_t priority = 100000 * std::int64_t(stats.maxKeyFrameId == newest) +
        10000 * static_cast<std::int64_t>(stats.maxPixelCount) + 1000 * std::int64_t(remembered == lastFixed.end()) +
        10 * static_cast<std::int64_t>(stats.count) + age;
    return static_cast<float>(priority);
}

// Remembers which candidates the last slice held fixed and forgets every
// map point that was not a candidate.
void SyncSlamBase::keepBooks() {
    for (std::int32_t id : candidateMapPoints) {
        // Stamps each fixed candidate with the current count, and later ages are measured from
        // that stamp.
        if (bundleAdjuster->isMapPointFixed(id)) lastFixed[id] = optimizationCount;
    }
    for (auto it = lastFixed.begin(); it != lastFixed.end();) {
        if (!candidateMapPoints.contains(it->first)) {
            // Dropping points outside this slice means a returning point counts as never fixed
            // again. It gets the 1000 bonus and age 0.
            lastFixed.erase(it++);
        } else {
            ++it;
        }
    }
}

}  // namespace slam
