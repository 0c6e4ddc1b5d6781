/*
 * Runs bundle adjustments of four kinds on a SLAM map: a local window, a VIO window, the whole
 * map, and the stretch after a loop closure. Each fills builder_ with cameras, variable and fixed
 * key frames and map points, skips when tooLittle() reports too few, builds slice_, and hands it
 * to solveBuiltSlice. That step optimises the slice, writes the result back when asked, and
 * removes outlier observations and map points. start() resets the name, status and removal
 * counters first, so the accessors report on the most recent adjustment. builder_, slice_ and the
 * scratch sets are members reused from call to call.
 */
#include "slam/bundle_adjustment/bundle_adjuster.hpp"

#include <absl/container/flat_hash_set.h>

#include <cstddef>
#include <set>
#include <utility>

#include "parameters/parameters.hpp"
#include "slam/map_optimizer/map_optimizer.hpp"
#include "slam/search/map_search.hpp"

namespace slam {
namespace {

using Status = BundleAdjuster::Status;

class BundleAdjusterImpl final : public BundleAdjuster {
public:
    // Keeps a reference to parameters.slam and squares the distance limit once, so checkGeometry
    // compares squared norms; the parameters must outlive the adjuster.
    BundleAdjusterImpl(const odometry::Parameters& parameters, std::unique_ptr<MapOptimizer> optimizer)
        : slamParameters_(parameters.slam),
          maxPointDistanceSquared_(
              parameters.odometry.maxVisualPointDistance * parameters.odometry.maxVisualPointDistance),
          mapOptimizer_(std::move(optimizer)),
          mapSearch_(MapSearch::build()) {
        // Set once here from the optimiser's adapter type and reused by every later write-back.
        applyTarget_.rollingShutterDepth = mapOptimizer_->problemAdapterType() == MapOptimizer::CERES_ADAPTER;
    }

    Status localBundleAdjustment(Map& map, int minKeyFrameId, const Priority& priority) override;
    Status vioBundleAdjustment(Map& map, const std::vector<int>& fixedKeyFrames, const Priority& priority) override;
    Status globalBundleAdjustment(Map& map) override;
    Status loopClosureBundleAdjustment(Map& map, const int& stopKeyFrameId, const Priority& priority) override;
    void setExternallyReferenced() override { externallyReferenced_ = true; }

    // These queries read builder_ and slice_, so they answer for the slice of the latest
    // adjustment, whatever its kind.
    bool containsMapPoint(int id) const override { return builder_.containsMapPoint(id); }
    bool isMapPointFixed(int id) const override { return builder_.slice().isFixed({VariableId::MAP_POINT, id}); }
    bool containsKeyFrame(int id) const override { return builder_.containsKeyFrame(id); }
    bool isKeyFrameFixed(int id) const override { return builder_.slice().isFixed({VariableId::KEY_FRAME, id}); }
    bool isReferenceKeyFrame(int id) const override { return id == slice_.referenceKeyFrame; }
    void noteCaller(const char*) override {}
    MapOptimizer& mapOptimizer() override { return *mapOptimizer_; }
    // Also calls start, so lastName_ becomes "global BA" and the removal counters reset even
    // though nothing is optimised.
    const MapSlice& buildGlobalSlice(Map& map) override {
        selectGlobalSlice(map);
        return slice_;
    }

    const std::string& lastName() const override { return lastName_; }
    Status lastStatus() const override { return lastStatus_; }
    std::uint32_t removedMapPoints() const override { return removedMapPoints_; }
    std::uint32_t removedObservations() const override { return removedObservations_; }
    const MapSlice& lastSlice() const override { return slice_; }

private:
    // Every early return reports SKIPPED because the status is reset here and only solveBuiltSlice
    // sets another.
    void start(const char* name) {
        lastName_ = name;
        lastStatus_ = SKIPPED;
        removedMapPoints_ = 0;
        removedObservations_ = 0;
    }
    // Either minimum alone skips: with minKeyFramesPerSlice 3, a slice of two key frames is
    // skipped however many map points it has.
    bool tooLittle() const {
        return builder_.keyFrameCount() < static_cast<std::size_t>(slamParameters_.minKeyFramesPerSlice) ||
            builder_.mapPointCount() < static_cast<std::size_t>(slamParameters_.minMapPointsPerSlice);
    }
    void selectCameras(const Map& map);
    void selectLocalWindow(Map& map, int minKeyFrameId, int& fixedCount);
    int chooseFixedCandidate(const Map& map, int fixedCount) const;
    // True when the global slice was built (the map holds enough).
    bool selectGlobalSlice(Map& map);
    // Optimises the built slice, applies it back when asked and cleans up.
    Status solveBuiltSlice(Map& map, bool apply);
    void removeOutliersAndUpdateDepths(Map& map);
    void checkGeometry(Map& map, int mapPointId);

    const odometry::ParametersSlam& slamParameters_;
    const double maxPointDistanceSquared_;
    std::unique_ptr<MapOptimizer> mapOptimizer_;
    std::unique_ptr<MapSearch> mapSearch_;
    bool externallyReferenced_ = false;
    MapSlice slice_;
    MapSlice::Builder builder_;
    absl::flat_hash_set<int> outlierMapPoints_;
    absl::flat_hash_set<int> geometricOutliers_;
    absl::flat_hash_set<int> visitedKeyFrames_;
    std::set<int> covisibleCandidates_;
    std::vector<const KeyFrame*> selectedKeyFrames_;
    MapSlice::ApplyContext applyTarget_;
    std::string lastName_;
    Status lastStatus_ = SKIPPED;
    std::uint32_t removedMapPoints_ = 0;
    std::uint32_t removedObservations_ = 0;
};

// A map with fewer key frames than minKeyFramesForCameraOptimization keeps all cameras fixed;
// otherwise an empty fixedCameraIds or one starting with -1 frees every camera, and any other list
// fixes the cameras it names.
void BundleAdjusterImpl::selectCameras(const Map& map) {
    const std::vector<int>& fixedIds = slamParameters_.fixedCameraIds;
    if (map.keyFrameCount() < static_cast<std::size_t>(slamParameters_.minKeyFramesForCameraOptimization)) {
        builder_.addFixedCameras();
    } else if (fixedIds.empty() || fixedIds.front() == -1) {
        builder_.addVariableCameras();
    } else {
        builder_.addCamerasFixing(fixedIds);
    }
}

// The optimiser's return value is cast straight to Status; on FAILED the slice is neither applied
// nor cleaned. With apply false (the VIO case) the map keeps its values but outliers are still
// removed from it.
Status BundleAdjusterImpl::solveBuiltSlice(Map& map, bool apply) {
    lastStatus_ = static_cast<Status>(mapOptimizer_->optimize(map, &slice_));
    if (lastStatus_ == FAILED) return FAILED;
    if (apply) {
        applyTarget_.source = &map;
        applyTarget_.target = &map;
        applyTarget_.rigidCorrection = false;
        MapSlice::applyToMap(slice_, applyTarget_);
    }
    removeOutliersAndUpdateDepths(map);
    return lastStatus_;
}

// --- Local ---

// The window from the newest key frame back; fixedCount is 1 when it ended on
// a fixed key frame, 0 when it took every key frame.
void BundleAdjusterImpl::selectLocalWindow(Map& map, int minKeyFrameId, int& fixedCount) {
    const int windowSize = slamParameters_.localWindowSize;
    fixedCount = 0;
    // i counts variable key frames; the key frame that stops the walk is pushed into
    // selectedKeyFrames_ too, so later distance scores include it. Example: windowSize 3 and ids
    // 10, 9, 8, 7 give 10, 9, 8 variable and 7 fixed.
    int i = 0;
    for (const KeyFrame& k : map.keyFramesReversed()) {
        covisibleCandidates_.erase(k.id);
        selectedKeyFrames_.push_back(&k);
        // The i > 0 test keeps the newest key frame variable even when its id is below
        // minKeyFrameId.
        if (i >= windowSize || (k.id < minKeyFrameId && i > 0)) {
            builder_.addFixedKeyFrame(k.id);
            fixedCount = 1;
            return;
        }
        builder_.addKeyFrame(k.id).addMapPointsOfKeyFrame(k.id);
        ++i;
    }
}

// The next fixed key frame among the covisible candidates: the smallest id
// while every remaining candidate fits; otherwise, for an odd count the one
// nearest the newest key frame, for an even count the one whose nearest
// selected key frame is farthest. Distances are squared, computed in double
// and compared in float; ties keep the smaller id.
int BundleAdjusterImpl::chooseFixedCandidate(const Map& map, int fixedCount) const {
    // Every remaining candidate will be taken anyway, so the order does not matter, and the
    // std::set yields its smallest id first.
    if (static_cast<std::size_t>(fixedCount) + covisibleCandidates_.size() <=
        static_cast<std::size_t>(slamParameters_.localFixedKeyFrames)) {
        return *covisibleCandidates_.begin();
    }
    // selectedKeyFrames_ starts with the newest key frame because selectLocalWindow walks newest
    // first and always runs before this.
    const Eigen::Vector3d& newest = selectedKeyFrames_.front()->mapPose.translation;
    int best = *covisibleCandidates_.begin();
    float bestScore = -1.0f;
    for (int id : covisibleCandidates_) {
        const Eigen::Vector3d& p = map.keyFrame(id, false).mapPose.translation;
        if (fixedCount % 2 == 1) {
            const float d = static_cast<float>((p - newest).squaredNorm());
            // Example with an odd count: candidates 4 and 6 at squared distances 2.0 and 1.0 from
            // the newest; 4 sets 2.0, then 6 beats it and is returned.
            if (bestScore < 0.0f || bestScore > d) {
                bestScore = d;
                best = id;
            }
        } else {
            float nearest = -1.0f;
            for (const KeyFrame* s : selectedKeyFrames_) {
                const float d = static_cast<float>((p - s->mapPose.translation).squaredNorm());
                if (nearest < 0.0f || d < nearest) nearest = d;
            }
            // The strict comparison keeps the earlier, smaller id on a tie; every nearest distance
            // is at least 0, so the first candidate always beats the starting -1.
            if (nearest > bestScore) {
                bestScore = nearest;
                best = id;
            }
        }
    }
    return best;
}

Status BundleAdjusterImpl::localBundleAdjustment(Map& map, int minKeyFrameId, const Priority& priority) {
    start("local BA");
    if (!slamParameters_.localBundleAdjustmentEnabled) return SKIPPED;
    // A map no longer than the window is adjusted whole instead, and selectGlobalSlice renames the
    // call to "global BA".
    if (map.keyFrameCount() <= static_cast<std::size_t>(slamParameters_.localWindowSize)) {
        return globalBundleAdjustment(map);
    }
    builder_.reset(map);
    selectCameras(map);
    covisibleCandidates_.clear();
    selectedKeyFrames_.clear();
    // The newest key frame's covisible key frames become the candidates for extra fixed key
    // frames; those taken into the window are erased from them as it is walked.
    const KeyFrame& newest = *map.keyFramesReversed().begin();
    mapSearch_->findCovisibleKeyFrames(
        map, newest, [this](int id) { covisibleCandidates_.insert(id); }, 1);
    int fixedCount = 0;
    selectLocalWindow(map, minKeyFrameId, fixedCount);
    // Each chosen candidate joins selectedKeyFrames_, so under the even-count rule the next choice
    // keeps away from it as well.
    while (fixedCount < slamParameters_.localFixedKeyFrames && !covisibleCandidates_.empty()) {
        const int c = chooseFixedCandidate(map, fixedCount);
        builder_.addFixedKeyFrame(c);
        covisibleCandidates_.erase(c);
        selectedKeyFrames_.push_back(&map.keyFrame(c, false));
        ++fixedCount;
    }
    if (priority) builder_.subsampleMapPoints(static_cast<std::size_t>(slamParameters_.maxMapPointsPerSlice), priority);
    // Checked once before the weak points are dropped and again after, through tooLittle.
    if (builder_.mapPointCount() < static_cast<std::size_t>(slamParameters_.minMapPointsPerSlice)) return SKIPPED;
    builder_.removeWeakMapPoints(slamParameters_.minObserversPerSlicePoint);
    if (tooLittle()) return SKIPPED;
    builder_.build(slice_);
    return solveBuiltSlice(map, true);
}

// --- Global ---

bool BundleAdjusterImpl::selectGlobalSlice(Map& map) {
    start("global BA");
    // The first key frame anchors the gauge only when nothing else does: no external reference, no
    // marginalisation prior and no landmarks.
    const bool fixGauge = !externallyReferenced_ && !map.hasMarginalizationPrior() && map.landmarkCount() == 0;
    builder_.reset(map);
    selectCameras(map);
    int reference = -1;
    bool first = true;
    for (const KeyFrame& k : map.keyFrames()) {
        builder_.addKeyFrame(k.id);
        if (first && fixGauge) {
            // A first key frame with an IMU state stays free and becomes the slice's reference
            // unless fixFirstKeyFrameWithImu is set; otherwise it is held fixed.
            if (map.hasImuState(k.id) && !slamParameters_.fixFirstKeyFrameWithImu) {
                reference = k.id;
            } else {
                builder_.setKeyFrameFixed(k.id, true);
            }
        }
        first = false;
    }
    MapSlice::MapPointFilter filter;
    filter.minObservers = slamParameters_.minObserversPerSlicePoint;
    builder_.addMapPoints(filter);
    if (tooLittle()) return false;
    builder_.build(slice_);
    slice_.fixReferenceOrientation = false;
    slice_.referenceKeyFrame = reference;
    return true;
}

Status BundleAdjusterImpl::globalBundleAdjustment(Map& map) {
    if (!selectGlobalSlice(map)) return SKIPPED;
    return solveBuiltSlice(map, true);
}

// --- VIO ---

Status BundleAdjusterImpl::vioBundleAdjustment(
    Map& map, const std::vector<int>& fixedKeyFrames, const Priority& priority) {
    // Without fixed key frames or a prior nothing would anchor the window, so the whole map is
    // adjusted instead, under the name "global BA".
    if (fixedKeyFrames.empty() && !map.hasMarginalizationPrior()) return globalBundleAdjustment(map);
    start("VIO BA");
    visitedKeyFrames_.clear();
    builder_.reset(map);
    selectCameras(map);
    for (int id : fixedKeyFrames) {
        builder_.addFixedKeyFrame(id);
        visitedKeyFrames_.insert(id);
    }
    int oldest = -1;
    for (const KeyFrame& k : map.keyFramesReversed()) {
        // The set keeps the fixed key frames from being added again as variables; every other key
        // frame of the map joins, and oldest ends as the last one visited.
        if (!visitedKeyFrames_.insert(k.id).second) continue;
        builder_.addKeyFrame(k.id).addMapPointsOfKeyFrame(k.id);
        oldest = k.id;
    }
    if (priority) builder_.subsampleMapPoints(static_cast<std::size_t>(slamParameters_.maxMapPointsPerSlice), priority);
    // Here points need at least two observers, not minObserversPerSlicePoint.
    builder_.removeWeakMapPoints(2);
    if (tooLittle()) return SKIPPED;
    builder_.build(slice_);
    // The fixed key frames anchor the window to the SLAM map by their poses;
    // their velocity and biases follow the window's newer IMU data.
    slice_.holdFixedImuStates = false;
    // With a prior but no fixed key frames, the oldest variable key frame serves as the reference.
    if (fixedKeyFrames.empty()) {
        slice_.referenceKeyFrame = oldest;
        slice_.fixReferenceOrientation = false;
    }
    return solveBuiltSlice(map, false);
}

// --- Loop closure ---

Status BundleAdjusterImpl::loopClosureBundleAdjustment(Map& map, const int& stopKeyFrameId, const Priority& priority) {
    start("loop closure BA post");
    builder_.reset(map);
    // Cameras stay fixed here whatever the camera settings.
    builder_.addFixedCameras();
    // Without the stop key frame every key frame would be free and the gauge
    // with them.
    if (map.findKeyFrame(stopKeyFrameId, false) == nullptr) return SKIPPED;
    // With a limit, the key frame after the newest `limit` is held fixed as
    // well: the loop closure has already corrected the rest of the loop, and
    // the adjustment's cost grows with the cube of its key frames.
    const int limit = slamParameters_.loopClosureAdjustmentKeyFrames;
    int variable = 0;
    for (const KeyFrame& k : map.keyFramesReversed()) {
        builder_.addMapPointsOfKeyFrame(k.id);
        // Example: with limit 2, stop key frame 3 and ids 10, 9, 8, ..., key frames 10 and 9 are
        // variable while 8 and 3 are fixed; the map points of 8 are added before the loop breaks.
        const bool last = k.id == stopKeyFrameId || (limit > 0 && variable == limit);
        if (last) {
            builder_.addFixedKeyFrame(k.id);
            if (k.id != stopKeyFrameId) builder_.addFixedKeyFrame(stopKeyFrameId);
            break;
        }
        builder_.addKeyFrame(k.id);
        ++variable;
    }
    const int points = slamParameters_.loopClosureAdjustmentMapPoints;
    // Subsampling needs both a priority and a positive point limit.
    if (priority && points > 0) builder_.subsampleMapPoints(static_cast<std::size_t>(points), priority);
    builder_.removeWeakMapPoints(slamParameters_.minObserversPerSlicePoint);
    if (tooLittle()) return SKIPPED;
    builder_.build(slice_);
    return solveBuiltSlice(map, true);
}

// --- Clean-up ---

void BundleAdjusterImpl::removeOutliersAndUpdateDepths(Map& map) {
    outlierMapPoints_.clear();
    geometricOutliers_.clear();
    // Each outlier observation leaves the map at once and is counted; its map point is kept for
    // the decisions below.
    mapOptimizer_->reportObservationOutliers(map, [&](int keyFrameId, int mapPointId, int, bool outlier) {
        if (!outlier) return;
        map.removeObservation(keyFrameId, mapPointId);
        outlierMapPoints_.insert(mapPointId);
        ++removedObservations_;
    });
    // Only map points that were variables of the slice and still exist are checked, at their
    // optimised positions.
    for (const VariableId& v : slice_.variables) {
        if (v.kind == VariableId::MAP_POINT && map.hasMapPoint(v.id)) checkGeometry(map, v.id);
    }
    for (int id : outlierMapPoints_) {
        // A point already gone from the map counts as removed; a geometric outlier is always
        // removed.
        if (!map.hasMapPoint(id)) {
            ++removedMapPoints_;
        } else if (map.observerCount(id) >= static_cast<std::size_t>(slamParameters_.minObserversAfterOutliers) ||
            geometricOutliers_.contains(id)) {
            map.removeMapPoint(id);
            ++removedMapPoints_;
        }
    }
}

// Marks a map point seen behind a camera or too far away; otherwise refreshes
// the depth of each observation's first pixel (unless its flag keeps it).
void BundleAdjusterImpl::checkGeometry(Map& map, int mapPointId) {
    // Observers and position are copied into locals, so the depth updates below do not touch what
    // is being walked.
    const std::vector<int> observers = map.sortedObservers(mapPointId);
    const Eigen::Vector3d position = map.mapPoint(mapPointId).position;
    for (int keyFrameId : observers) {
        const util::SE3 keyFrameFromMap = map.keyFrame(keyFrameId, true).mapPose.inverse();
        MapPointObservation& observation = map.observation(keyFrameId, mapPointId);
        bool firstPixel = true;
        for (const PixelObservation& pixel : observation.pixels) {
            // The point in camera coordinates: the camera's pose composed with the inverse of the
            // key frame's map pose.
            const Eigen::Vector3d p = (map.camera(pixel.cameraId).pose * keyFrameFromMap).transformPoint(position);
            if (p.z() < 0.0 || p.squaredNorm() > maxPointDistanceSquared_) {
                geometricOutliers_.insert(mapPointId);
                outlierMapPoints_.insert(mapPointId);
            } else if (firstPixel && !observation.flag) {
                observation.depth = static_cast<float>(p.norm());
            }
            // Only the first pixel of an observation can refresh its depth, even when that pixel
            // failed the test; later pixels are only checked.
            firstPixel = false;
        }
    }
}

}  // namespace

// The optimiser is built with MapOptimizer::AUTOMATIC and handed to the adjuster, which owns it.
std::unique_ptr<BundleAdjuster> BundleAdjuster::build(const odometry::Parameters& parameters) {
    return buildWithOptimizer(parameters, MapOptimizer::build(parameters, MapOptimizer::AUTOMATIC));
}

std::unique_ptr<BundleAdjuster> BundleAdjuster::buildWithOptimizer(
    const odometry::Parameters& parameters, std::unique_ptr<MapOptimizer> optimizer) {
    return std::make_unique<BundleAdjusterImpl>(parameters, std::move(optimizer));
}

}  // namespace slam
