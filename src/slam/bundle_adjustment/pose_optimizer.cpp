/*
 * Refines one key frame's pose by building a MapSlice, copying that part of the driver's map into
 * the scratch workMap_, optimising the copy with the owned MapOptimizer and only then changing the
 * driver's map. optimize picks the path: without an ABSOLUTE_POSE constraint on the key frame,
 * removeOutliersAndCheckSuccess moves that pose alone; with one, optimizePoseGraph adjusts every
 * key frame. builder_, slice_, workMap_ and applyTarget_ are reused from call to call.
 * outlierMapPoints_ keeps its contents until the next refinement that judges outliers.
 */
#include "slam/bundle_adjustment/pose_optimizer.hpp"

#include <absl/container/flat_hash_set.h>

#include <cstddef>
#include <utility>

#include "parameters/parameters.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/map_optimizer/map_optimizer.hpp"

namespace slam {
namespace {

// Smallest pose change of a key frame that the pose-graph refinement writes
// back (with the map points it sees).
constexpr float kMinTranslation = 0.01f;
constexpr float kMinRotationDegrees = 1.0f;

class PoseOptimizerImpl final : public PoseOptimizer {
public:
    PoseOptimizerImpl(const odometry::Parameters& parameters, std::unique_ptr<MapOptimizer> optimizer)
        : slamParameters_(parameters.slam), mapOptimizer_(std::move(optimizer)), workMap_(Map::build()) {
        // The write-back always reads from the scratch map; only its target is set per call, just
        // before applyToMap.
        applyTarget_.source = workMap_.get();
        applyTarget_.minTranslation = kMinTranslation;
        applyTarget_.minRotationDegrees = kMinRotationDegrees;
        // Rolling-shutter depth is refreshed on write-back exactly when the optimiser's problem
        // adapter is the Ceres one.
        applyTarget_.rollingShutterDepth = mapOptimizer_->problemAdapterType() == MapOptimizer::CERES_ADAPTER;
    }

    bool optimize(Map& map, KeyFrame& keyFrame, bool afterIcp) override {
        if (map.findConstraint(keyFrame.id, KeyFrameConstraint::ABSOLUTE_POSE) == nullptr) {
            return removeOutliersAndCheckSuccess(map, keyFrame, afterIcp);
        }
        return optimizePoseGraph(map);
    }
    cv::Mat debugImage(const Map&, const cv::Mat& image, const KeyFrame&) const override { return image.clone(); }
    bool hasMapPointQuery() const override { return false; }
    bool isOutlier(int mapPointId) const override { return outlierMapPoints_.contains(mapPointId); }

private:
    bool optimizePoseGraph(Map& map);
    bool removeOutliersAndCheckSuccess(Map& map, KeyFrame& keyFrame, bool afterIcp);
    // Removes the reported outlier observations of the key frame from the
    // driver's map; returns the number of inliers.
    std::size_t removeOutliers(Map& map);

    const odometry::ParametersSlam& slamParameters_;
    std::unique_ptr<MapOptimizer> mapOptimizer_;
    absl::flat_hash_set<int> outlierMapPoints_;
    std::unique_ptr<Map> workMap_;
    MapSlice slice_;
    MapSlice::ApplyContext applyTarget_;
    MapSlice::Builder builder_;
};

bool PoseOptimizerImpl::optimizePoseGraph(Map& map) {
    // Cameras enter fixed and key frames become the pose variables; this builder chain adds no map
    // points.
    builder_.reset(map).addFixedCameras().addAllKeyFrames(true);
    builder_.build(slice_);
    MapSlice::extractSubmap(slice_, map, *workMap_);
    // On failure the driver's map has not been touched, because applyTarget_.target is set and
    // applyToMap runs only after a solve that did not fail.
    if (mapOptimizer_->optimize(*workMap_, &slice_) == MapOptimizer::FAILED) return false;
    applyTarget_.target = &map;
    MapSlice::applyToMap(slice_, applyTarget_);
    return true;
}

bool PoseOptimizerImpl::removeOutliersAndCheckSuccess(Map& map, KeyFrame& keyFrame, bool afterIcp) {
    // Map points take part only when tracking with map points and not right after ICP; otherwise
    // the pose is solved from the remaining constraints alone.
    const bool withMapPoints = slamParameters_.trackWithMapPoints && !afterIcp;
    builder_.reset(map).addFixedCameras().addKeyFrame(keyFrame.id);
    // Holding the previous key frame fixed anchors the solve; a key frame without a predecessor
    // has no fixed key frame.
    if (keyFrame.previous != nullptr) builder_.addFixedKeyFrame(keyFrame.previous->id);
    if (withMapPoints) {
        MapSlice::MapPointFilter filter;
        filter.fixed = true;
        filter.minObservers = 2;
        filter.descriptorMode = 1;
        // The observed map points enter held fixed and must have at least two observers, so only
        // the key frame's pose can move.
        builder_.addObservedMapPoints(keyFrame.id, filter);
    }
    builder_.build(slice_);
    MapSlice::extractSubmap(slice_, map, *workMap_);
    // Reference to the scratch copy of the key frame; its pose is what gets copied back to the
    // driver's key frame on success.
    const KeyFrame& scratch = workMap_->keyFrame(keyFrame.id, true);
    // The pose priors are removed from the scratch copy only; the driver's map keeps them.
    if (afterIcp) workMap_->removeConstraints(keyFrame.id, KeyFrameConstraint::POSE_PRIOR);
    // Too few map points gives up before any solve, leaving both the pose and the observations
    // unchanged.
    if (withMapPoints && workMap_->mapPointCount() < static_cast<std::size_t>(slamParameters_.minMapPointsPerSlice)) {
        return false;
    }
    if (mapOptimizer_->optimize(*workMap_, &slice_) == MapOptimizer::FAILED) return false;
    // Outliers are removed from the driver's map before the inlier check, so they stay removed
    // even when that check then fails.
    if (!afterIcp) {
        const std::size_t inliers = removeOutliers(map);
        // Example: minPoseInliers 20 with 15 inliers reported returns false and the driver's pose
        // keeps its old value.
        if (slamParameters_.trackWithMapPoints && inliers < static_cast<std::size_t>(slamParameters_.minPoseInliers)) {
            return false;
        }
    }
    keyFrame.mapPose = scratch.mapPose;
    return true;
}

std::size_t PoseOptimizerImpl::removeOutliers(Map& map) {
    // Cleared on every judgement, so isOutlier answers for the last refinement that judged
    // outliers only.
    outlierMapPoints_.clear();
    std::size_t inliers = 0;
    // The callback runs once per reported observation of the driver's map; inliers are only
    // counted and the third argument is ignored.
    mapOptimizer_->reportObservationOutliers(map, [&](int keyFrameId, int mapPointId, int, bool outlier) {
        if (!outlier) {
            ++inliers;
            return;
        }
        outlierMapPoints_.insert(mapPointId);
        map.removeObservation(keyFrameId, mapPointId);
    });
    return inliers;
}

}  // namespace

std::unique_ptr<PoseOptimizer> PoseOptimizer::build(const odometry::Parameters& parameters) {
    return buildWithOptimizer(parameters, MapOptimizer::build(parameters, MapOptimizer::AUTOMATIC));
}

std::unique_ptr<PoseOptimizer> PoseOptimizer::buildWithOptimizer(
    const odometry::Parameters& parameters, std::unique_ptr<MapOptimizer> optimizer) {
    return std::make_unique<PoseOptimizerImpl>(parameters, std::move(optimizer));
}

}  // namespace slam
