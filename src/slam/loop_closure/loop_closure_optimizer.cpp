/*
 * Checks and applies a loop closure, or a landmark localisation, on a scratch submap. walkChain
 * follows the odometry links back from the current key frame toward the candidate. buildSlice then
 * fixes the anchor key frames and copies the slice into scratch_. Loop matches or an ICP pose are
 * added, and optimizeAndCheck runs Ceres and then the gravity, odometry-link and landmark checks
 * before writing the result back to the map. chain_, slice_, builder_ and scratch_ are reused
 * across calls and rebuilt by each one, so these steps must run in this order.
 */
#include "slam/loop_closure/loop_closure_optimizer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/map_optimizer/map_optimizer.hpp"
#include "slam/mapping/deduplicator.hpp"

namespace slam {
namespace {

// 180/π.
constexpr double kRadiansToDegrees = 57.29577951308232;
// Both labels have the same width so messages line up; the label prefixes the detached-chain error
// text.
const char* const kIcpLabel = "ICP:    ";
const char* const kSparseLabel = "Sparse: ";

VariableId keyFrameVariable(int id) { return VariableId{VariableId::KEY_FRAME, id}; }

// The message is truncated to 255 characters by snprintf.
[[noreturn]] void throwDetached(const std::string& label) {
    char text[256];
    std::snprintf(text, sizeof(text), "Quorvane error: %sdetached loop closure", label.c_str());
    throw std::runtime_error(text);
}

class LoopClosureOptimizerImpl : public LoopClosureOptimizer {
public:
    LoopClosureOptimizerImpl(
        Deduplicator* deduplicator, const odometry::Parameters& parameters, DebugPublisher* debugPublisher)
        : parameters_(parameters.slam),
          optimizer_(MapOptimizer::build(parameters, MapOptimizer::CERES)),
          deduplicator_(deduplicator),
          debug_(debugPublisher != nullptr),
          scratch_(Map::build()) {}

    bool optimizeWithLandmarks(Map& map, const KeyFrame& keyFrame, LoopClosureStats& stats) override;
    bool closeLoop(Map& map, KeyFrame& current, const KeyFrame& candidate, const LoopClosureRequest& request,
        LoopClosureStats& stats) override;

private:
    void walkChain(const Map& map, const KeyFrame& current, int candidateId, int maxIdGap, const std::string& label);
    void buildSlice(Map& map, const KeyFrame& current, int candidateId, const KeyFrame& end, bool icpMode);
    void addLoopObservations(const Map& map, const KeyFrame& current, const std::vector<cv::DMatch>& matches);
    bool optimizeAndCheck(Map& map, bool apply, LoopClosureStats& stats);
    bool gravityHolds(const Map& map, LoopClosureStats& stats) const;
    bool odometryLinksValid();
    bool enoughLandmarkInliers();

    const odometry::ParametersSlam& parameters_;
    std::unique_ptr<MapOptimizer> optimizer_;
    Deduplicator* deduplicator_;
    const bool debug_;
    std::unique_ptr<Map> scratch_;
    // Key frames from the current one backwards; closeLoop pops the last entry off as the end
    // anchor.
    std::vector<const KeyFrame*> chain_;
    MapSlice slice_;
    MapSlice::Builder builder_;
    MapSlice::ApplyContext apply_;
};

// Walks the previous pointers from current, pushing each frame visited. For example, with ids
// 20←19←18←17 and candidate 17, the chain is [20,19,18,17]. With maxIdGap 5 and 20←12, the test
// 12+5<20 holds, so the chain is [20,12].
void LoopClosureOptimizerImpl::walkChain(
    const Map& map, const KeyFrame& current, int candidateId, int maxIdGap, const std::string& label) {
    chain_.clear();
    const KeyFrame* q = &current;
    while (true) {
        const KeyFrame* next = q->previous;
        chain_.push_back(q);
        // A chain that reaches a key frame with no predecessor, without meeting the candidate, is
        // an error.
        if (next == nullptr) throwDetached(label);
        // A missing odometry link ends the chain at q, without adding next.
        if (!map.hasOdometryLink(next->id, q->id)) return;
        if (next->id == candidateId || (maxIdGap > 0 && next->id + maxIdGap < q->id)) {
            chain_.push_back(next);
            return;
        }
        q = next;
    }
}

// Current is fixed in ICP mode because its pose comes from ICP. Candidate and end are fixed
// anchors, and chain frames are added free unless already present. Frames reached by loop-closure
// edges from the chain are added fixed so those edges can still be evaluated.
void LoopClosureOptimizerImpl::buildSlice(
    Map& map, const KeyFrame& current, int candidateId, const KeyFrame& end, bool icpMode) {
    builder_.reset(map).addFixedCameras();
    if (icpMode) builder_.addFixedKeyFrame(current.id);
    builder_.addFixedKeyFrame(candidateId);
    if (end.id != candidateId) builder_.addFixedKeyFrame(end.id);
    for (const KeyFrame* k : chain_) builder_.addKeyFrameIfAbsent(k->id);
    for (const KeyFrame* k : chain_) {
        for (const LoopClosureEdge& edge : map.loopClosureEdgesOf(k->id)) {
            if (!builder_.containsKeyFrame(edge.to)) builder_.addFixedKeyFrame(edge.to);
        }
    }
    builder_.build(slice_);
    MapSlice::extractSubmap(slice_, map, *scratch_);
}

// trainIdx is a map point id in the full map, and queryIdx is the index of the current key frame's
// own observation.
void LoopClosureOptimizerImpl::addLoopObservations(
    const Map& map, const KeyFrame& current, const std::vector<cv::DMatch>& matches) {
    for (const cv::DMatch& m : matches) {
        const int b = m.trainIdx;
        // A point missing from the slice is copied in as a fixed variable, so the optimisation
        // moves only key frames to fit it.
        if (!scratch_->hasMapPoint(b)) {
            scratch_->createMapPoint(b).position = map.mapPoint(b).position;
            const VariableId point{VariableId::MAP_POINT, b};
            slice_.variables.push_back(point);
            slice_.fixed.insert(point);
        }
        // The current key frame sees the old point through its own matched
        // observation: this is what ties the two ends of the loop together.
        if (!slice_.isFixed(keyFrameVariable(current.id)) && !scratch_->hasObservation(current.id, b)) {
            // The copy is re-pointed from current's own point to the matched old point.
            MapPointObservation copy = map.observation(current.id, m.queryIdx);
            copy.mapPointId = b;
            scratch_->addObservation(current.id, b) = copy;
        }
        // Free chain frames that already see the old point in the full map contribute that
        // observation too.
        for (const KeyFrame* k : chain_) {
            if (k->id == current.id || slice_.isFixed(keyFrameVariable(k->id))) continue;
            if (!map.hasObservation(k->id, b) || scratch_->hasObservation(k->id, b)) continue;
            scratch_->addObservation(k->id, b) = map.observation(k->id, b);
        }
    }
}

bool LoopClosureOptimizerImpl::closeLoop(Map& map, KeyFrame& current, const KeyFrame& candidate,
    const LoopClosureRequest& request, LoopClosureStats& stats) {
    const util::SE3* icpPose = request.icpPose;
    const bool apply = request.apply;
    const int maxIdGap = request.maxIdGap;
    std::vector<cv::DMatch> noMatches;
    // Without request matches, an empty local list is used, so the deduplication step is skipped.
    std::vector<cv::DMatch>& matches = request.matches != nullptr ? *request.matches : noMatches;
    const bool icpMode = icpPose != nullptr;
    const std::string label = icpMode ? kIcpLabel : kSparseLabel;
    // Debug-only statistics are filled only when a debug publisher was given.
    if (debug_) stats.loopClosureTried = true;
    walkChain(map, current, candidate.id, maxIdGap, label);
    const std::size_t n = chain_.size();
    if (debug_) stats.chainLength = n;
    // A chain holding only the current key frame has no end to anchor, so the loop is not closed.
    if (n <= 1) return false;
    const KeyFrame& end = *chain_.back();
    chain_.pop_back();
    // n still counts the end frame. The minimum length applies only when the result is to be
    // applied.
    if (static_cast<int>(n) < parameters_.loopClosureMinChainLength && apply) return false;

    buildSlice(map, current, candidate.id, end, icpMode);
    if (icpMode) {
        // Current is fixed in the slice, so the ICP pose is kept through the optimisation.
        scratch_->keyFrame(current.id, false).mapPose = *icpPose;
    } else {
        addLoopObservations(map, current, matches);
    }
    if (!optimizeAndCheck(map, apply, stats)) return false;
    // The ICP pose reaches the map only when applying.
    if (icpMode && apply) current.mapPose = *icpPose;
    // Deduplication runs only after every check has passed.
    if (!matches.empty() && deduplicator_ != nullptr) deduplicator_->deduplicate(map, matches);
    return true;
}

// Pose priors are removed from the scratch copy, so the slice's fixed key frames alone anchor the
// solution.
bool LoopClosureOptimizerImpl::optimizeAndCheck(Map& map, bool apply, LoopClosureStats& stats) {
    for (const KeyFrame& k : scratch_->keyFrames()) scratch_->removeConstraints(k.id, KeyFrameConstraint::POSE_PRIOR);
    if (optimizer_->optimize(*scratch_, &slice_) == MapOptimizer::FAILED) {
        if (debug_) stats.optimizationFailed = true;
        return false;
    }
    if (!gravityHolds(map, stats)) {
        // The gravity and landmark flags are set even without debugging.
        stats.gravityCheckFailed = true;
        return false;
    }
    if (!odometryLinksValid()) {
        if (debug_) stats.odometryLinksInvalid = true;
        return false;
    }
    if (parameters_.useLandmarks && !enoughLandmarkInliers()) {
        stats.landmarkCheckFailed = true;
        return false;
    }
    // In this mode the scratch result is never written back here.
    if (parameters_.globalAfterLoopClosure) return true;
    if (apply) {
        apply_.source = scratch_.get();
        apply_.target = &map;
        // Zero thresholds copy every change, however small.
        apply_.minTranslation = 0;
        apply_.minRotationDegrees = 0;
        // Points seen only outside the slice move with their key frame's
        // correction, with or without a depth.
        apply_.rigidCorrection = true;
        MapSlice::applyToMap(slice_, apply_);
    }
    return true;
}

// For each free key frame, the down direction in the body frame under the original odometry pose
// is compared with the one under the optimised pose. The smallest cosine gives the largest angle:
// for example, 0.996 gives about 5.13°, which fails a 5° limit. With no free key frames, the angle
// is 0.
bool LoopClosureOptimizerImpl::gravityHolds(const Map& map, LoopClosureStats& stats) const {
    const Eigen::Vector3f down(0, 0, -1);
    float minCosine = 1.0f;
    for (const KeyFrame& k : scratch_->keyFrames()) {
        if (slice_.isFixed(keyFrameVariable(k.id))) continue;
        const KeyFrame& original = map.keyFrame(k.id, true);
        const Eigen::Vector3f d1 = original.odometryPose.rotation.conjugate().cast<float>() * down;
        const Eigen::Vector3f d2 = k.mapPose.rotation.normalized().conjugate().cast<float>() * down;
        // A NaN pose fails the check; a product just beyond ±1 is rounding.
        const float c = d1.dot(d2);
        if (std::isnan(c)) {
            stats.maxGravityAngleDegrees = std::nan("");
            return false;
        }
        // Starting minCosine at 1 also clips products just above 1.
        minCosine = std::min(minCosine, std::max(-1.0f, c));
    }
    const double angle = std::acos(static_cast<double>(minCosine)) * kRadiansToDegrees;
    stats.maxGravityAngleDegrees = angle;
    return angle <= static_cast<double>(parameters_.loopClosureMaxGravityAngleDegrees);
}

bool LoopClosureOptimizerImpl::odometryLinksValid() {
    bool valid = true;
    // valid is the AND over every reported link, so no links at all counts as valid.
    optimizer_->reportOdometryLinkValidity(*scratch_, [&valid](int, int, bool ok) { valid = valid && ok; });
    return valid;
}

bool LoopClosureOptimizerImpl::enoughLandmarkInliers() {
    int inliers = 0;
    // For example, with landmarkMinObservations 10, twelve reported observations of which three
    // are outliers give 9 inliers, and the check fails.
    optimizer_->reportLandmarkOutliers(*scratch_, [&inliers](int, int, int, bool outlier) { inliers += !outlier; });
    return inliers >= parameters_.landmarkMinObservations;
}

// Every key frame enters the slice. chain_ is cleared because no loop observations are added here,
// and the result is always applied.
bool LoopClosureOptimizerImpl::optimizeWithLandmarks(Map& map, const KeyFrame&, LoopClosureStats& stats) {
    builder_.reset(map).addFixedCameras().addAllKeyFrames(true);
    builder_.build(slice_);
    MapSlice::extractSubmap(slice_, map, *scratch_);
    chain_.clear();
    return optimizeAndCheck(map, true, stats);
}

}  // namespace

// The deduplicator may be null; it and the debug publisher are not owned.
std::unique_ptr<LoopClosureOptimizer> LoopClosureOptimizer::build(
    Deduplicator* deduplicator, const odometry::Parameters& parameters, DebugPublisher* debugPublisher) {
    return std::make_unique<LoopClosureOptimizerImpl>(deduplicator, parameters, debugPublisher);
}

}  // namespace slam
