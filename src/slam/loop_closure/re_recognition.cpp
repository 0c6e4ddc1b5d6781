/*
 * Finds the earlier part of the map that a key frame sees again. Each public entry point first
 * fills candidates_ with old map points (those outside the covisible local map, the whole map, or
 * those of unlinked key frames), then calls recognize. recognize tries the current pose as a prior
 * and/or descriptor matching with a first RANSAC estimate. verify then adds reprojection matches
 * at the hypothesised pose, runs a second estimate and lets the matched old points' observers vote
 * for one key frame. Result receives the winner, the corrected key-frame pose, the matches and the
 * statistics. lastSearchObserved_ carries over from one call to the next.
 */
#include "slam/loop_closure/re_recognition.hpp"

#include <cmath>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "parameters/parameters.hpp"
#include "slam/descriptors/descriptors.hpp"
#include "slam/descriptors/map_descriptors.hpp"
#include "slam/search/map_search.hpp"
#include "slam/search/reprojection_search.hpp"

namespace slam {
namespace {

constexpr double kDegreesToRadians = 3.14159265358979323846 / 180.0;
// Key frames sharing at least this many map points are one local map.
constexpr int kMinCovisibleShared = 50;

// The map read through the descriptor utilities' interface, without changing
// it.
class ConstMapDescriptors : public MapDescriptors {
public:
    // Holds a reference, so the map must outlive the view.
    explicit ConstMapDescriptors(const Map& map) : map_(map) {}
    std::vector<std::int32_t> observedMapPoints(std::uint32_t keyFrameId) const override {
        return map_.observedMapPoints(static_cast<int>(keyFrameId));
    }
    // hasMapPoint is checked first, so an unknown id reads as having no descriptors.
    bool hasDescriptors(std::int32_t id) const override { return map_.hasMapPoint(id) && map_.hasDescriptors(id); }
    // Copies the map's views into a new vector on every call.
    std::vector<DescriptorObservationView> descriptorObservations(std::int32_t id) const override {
        std::vector<DescriptorObservationView> views;
        for (const DescriptorObservationView view : map_.descriptorObservations(id)) views.push_back(view);
        return views;
    }
    std::uint64_t descriptorBytes() const override { return map_.descriptorBytes(); }
    const FrameDescriptors& keyFrameFeatures(std::uint32_t keyFrameId) const override {
        return map_.keyFrameFeatures(static_cast<int>(keyFrameId));
    }
    // A descriptor utility therefore cannot change the map through this view.
    FrameDescriptors& keyFrameFeaturesOrCreate(std::uint32_t) override {
        throw std::logic_error("re-recognition reads the map only");
    }

private:
    const Map& map_;
};

class ReRecognitionImpl : public ReRecognition {
public:
    // The random seed passed on here is not read by LoopClosureRansac::build.
    ReRecognitionImpl(const odometry::Parameters& parameters, DebugPublisher* debugPublisher)
        : parameters_(parameters.slam),
          properties_(DescriptorProperties::build(parameters.slam)),
          utils_(DescriptorUtils::bind(*properties_)),
          reprojectionSearch_(ReprojectionSearch::build(parameters.slam)),
          ransac_(LoopClosureRansac::build(parameters, parameters.odometry.randomSeed, debugPublisher)),
          mapSearch_(MapSearch::build()) {}

    void matchMapPointsOutsideLocalMap(const Map& map, const KeyFrame& keyFrame, const Camera& camera,
        bool tryPosePrior, bool tryDescriptorMatching, Result& result) override;
    void matchWholeMap(const Map& map, const KeyFrame& keyFrame, const Camera& camera, Result& result) override;
    void matchUnlinkedKeyFrames(
        const Map& map, const KeyFrame& keyFrame, const Camera& camera, Result& result) override;

private:
    // One recognition over candidates_.
    struct Call {
        const Map& map;
        const KeyFrame& keyFrame;
        const Camera& camera;
        Result& result;
        // Votes only for key frames reRecognitionMinTimeGap away from the key
        // frame. Not in a whole map: a loaded map's times are another
        // session's clock, and any key frame that sees the place will do.
        bool timeGap = true;
    };

    void collectOutsideCandidates(const Map& map, const KeyFrame& keyFrame);
    void filterVisible(const Map& map, const KeyFrame& keyFrame, const Camera& camera);
    bool isVisible(const Map& map, int id, const util::SE3& camera_T_world, const Camera& camera,
        const Eigen::Vector3d& centre, double minCosine) const;
    void recognize(const Call& call, bool tryPosePrior, bool tryDescriptorMatching);
    bool verify(const Call& call, util::SE3 pose, std::vector<cv::DMatch>& matches);
    int vote(const Call& call, const std::vector<cv::DMatch>& matches);
    void searchByReprojection(const Call& call, const util::SE3& pose, std::vector<cv::DMatch>& out);
    void fail(const Call& call, int status) const;
    void setUnlinkedKeyFrames(int lastId) override { lastUnlinkedId_ = lastId; }
    // Key frames with an id up to lastUnlinkedId_ always count as far. Otherwise, with a 30 s gap,
    // times of 100 and 125 are too near, while 100 and 130 pass.
    bool farInTime(const KeyFrame& a, const KeyFrame& b) const {
        if (a.id <= lastUnlinkedId_ || b.id <= lastUnlinkedId_) return true;
        return std::abs(a.time - b.time) >= static_cast<double>(parameters_.reRecognitionMinTimeGap);
    }

    const odometry::ParametersSlam& parameters_;
    // -1 until setUnlinkedKeyFrames is called.
    int lastUnlinkedId_ = -1;
    std::unique_ptr<DescriptorProperties> properties_;
    std::unique_ptr<DescriptorUtils> utils_;
    std::unique_ptr<ReprojectionSearch> reprojectionSearch_;
    std::unique_ptr<LoopClosureRansac> ransac_;
    std::unique_ptr<MapSearch> mapSearch_;

    // Ordered by key-frame id, so a tie in vote goes to the lowest id.
    std::map<int, int> votes_;
    absl::flat_hash_set<int> localKeyFrames_;
    absl::flat_hash_set<int> seen_;
    // Map points observed by the key frame of the last reprojection search;
    // kept from one call to the next.
    absl::flat_hash_set<int> lastSearchObserved_;
    // (old point, own point) pairs already returned by the current search.
    absl::flat_hash_set<std::pair<int, int>> pairs_;
    // A copy of the key frame whose pose is replaced by the hypothesis, so the search never moves
    // the real key frame.
    KeyFrame scratchKeyFrame_;
    std::vector<int> candidates_;
    std::vector<KeyPointWithDescriptorObservation> records_;
    std::vector<cv::DMatch> found_;
    std::vector<cv::DMatch> searchMatches_;
};

// The local map is every key frame sharing at least kMinCovisibleShared points with keyFrame. Only
// points seen outside it, far enough in time and from a compatible angle, become candidates.
void ReRecognitionImpl::matchMapPointsOutsideLocalMap(const Map& map, const KeyFrame& keyFrame, const Camera& camera,
    bool tryPosePrior, bool tryDescriptorMatching, Result& result) {
    result.matches.clear();
    result.keyFrame = nullptr;
    localKeyFrames_.clear();
    mapSearch_->findCovisibleKeyFrames(
        map, keyFrame, [this](int id) { localKeyFrames_.insert(id); }, kMinCovisibleShared);
    collectOutsideCandidates(map, keyFrame);
    filterVisible(map, keyFrame, camera);
    recognize(Call{map, keyFrame, camera, result}, tryPosePrior, tryDescriptorMatching);
}

// There is no visibility filter, pose prior or time gap here: every other map point with
// descriptors is a candidate.
void ReRecognitionImpl::matchWholeMap(const Map& map, const KeyFrame& keyFrame, const Camera& camera, Result& result) {
    candidates_.clear();
    for (const MapPoint& point : map.mapPoints()) {
        // The key frame's own points are never candidates of its recognition.
        if (map.hasDescriptors(point.id) && !map.hasObservation(keyFrame.id, point.id)) candidates_.push_back(point.id);
    }
    recognize(Call{map, keyFrame, camera, result, false}, false, true);
}

void ReRecognitionImpl::matchUnlinkedKeyFrames(
    const Map& map, const KeyFrame& keyFrame, const Camera& camera, Result& result) {
    seen_.clear();
    candidates_.clear();
    for (int id : map.observedMapPoints(keyFrame.id)) seen_.insert(id);
    for (const KeyFrame& k : map.keyFrames()) {
        // The loop stops at the first id above lastUnlinkedId_. With the default -1 and
        // non-negative ids, no candidates result, and recognize fails with NO_CANDIDATES.
        if (k.id > lastUnlinkedId_) break;
        for (int id : map.observedMapPoints(k.id)) {
            if (seen_.insert(id).second && map.hasDescriptors(id)) candidates_.push_back(id);
        }
    }
    recognize(Call{map, keyFrame, camera, result, false}, false, true);
}

void ReRecognitionImpl::collectOutsideCandidates(const Map& map, const KeyFrame& keyFrame) {
    seen_.clear();
    candidates_.clear();
    // The key frame's own points are marked seen first, so they never become candidates.
    for (int id : map.observedMapPoints(keyFrame.id)) seen_.insert(id);
    for (const KeyFrame& k : map.keyFrames()) {
        // Stops at the first key frame not far in time from keyFrame, so only the leading run of
        // the map's key frames is searched.
        if (!farInTime(k, keyFrame)) break;
        if (localKeyFrames_.contains(k.id)) continue;
        for (int id : map.observedMapPoints(k.id)) {
            if (!seen_.insert(id).second) continue;
            // Descriptors are not checked here; isVisible drops points without them.
            if (!lastSearchObserved_.contains(id)) candidates_.push_back(id);
        }
    }
}

void ReRecognitionImpl::filterVisible(const Map& map, const KeyFrame& keyFrame, const Camera& camera) {
    const util::SE3 camera_T_world = camera.pose * keyFrame.mapPose.inverse();
    const Eigen::Vector3d centre = camera_T_world.inverse().translation;
    // For example, a maximum viewing angle of 60 degrees gives a minCosine of 0.5.
    const double minCosine = std::cos(properties_->maxViewingAngle() * kDegreesToRadians);
    std::size_t kept = 0;
    for (int id : candidates_) {
        // Compacts candidates_ in place, keeping their order.
        if (isVisible(map, id, camera_T_world, camera, centre, minCosine)) candidates_[kept++] = id;
    }
    candidates_.resize(kept);
}

bool ReRecognitionImpl::isVisible(const Map& map, int id, const util::SE3& camera_T_world, const Camera& camera,
    const Eigen::Vector3d& centre, double minCosine) const {
    if (!map.hasDescriptors(id)) return false;
    const Eigen::Vector3d position = map.mapPoint(id).position;
    const Eigen::Vector3d p = camera_T_world.transformPoint(position);
    float model[2];
    // The point must give a pixel in this camera's model at the key frame's current pose.
    if (!camera.model->projectCameraPoint(p.data(), model)) return false;
    const Eigen::Vector3d ray = (position - centre).normalized();
    for (const DescriptorObservationView view : map.descriptorObservations(id)) {
        const DescriptorObservation& o = view.observation();
        // The point is visible if some descriptor observation's stored direction lies close enough
        // to the ray from the camera centre. For unit vectors 45 degrees apart, the dot product of
        // 0.71 exceeds 0.5 and passes at 60 degrees.
        if (ray.dot(Eigen::Vector3d(o.directionX, o.directionY, o.directionZ)) > minCosine) return true;
    }
    return false;
}

void ReRecognitionImpl::fail(const Call& call, int status) const {
    call.result.statistics.status = status;
    call.result.matches.clear();
    call.result.keyFrame = nullptr;
    // On failure the pose falls back to the key frame's unchanged map pose.
    call.result.pose = call.keyFrame.mapPose;
}

void ReRecognitionImpl::recognize(const Call& call, bool tryPosePrior, bool tryDescriptorMatching) {
    Result& result = call.result;
    result.matches.clear();
    result.keyFrame = nullptr;
    result.pose = call.keyFrame.mapPose;
    // The statistics are rebuilt on every call. usedPosePrior is not reset here.
    result.statistics = LoopClosureStats();
    LoopClosureStats& stats = result.statistics;
    for (int id : call.map.observedMapPoints(call.keyFrame.id))
        stats.mapPointsWithDescriptors += call.map.hasDescriptors(id);
    stats.candidateCount = candidates_.size();
    if (candidates_.empty()) return fail(call, LoopClosureStats::NO_CANDIDATES);
    if (tryPosePrior) {
        std::vector<cv::DMatch> matches;
        // The pose prior starts with no matches, so the reprojection search supplies all of them.
        if (verify(call, call.keyFrame.mapPose, matches)) {
            result.usedPosePrior = true;
            return;
        }
    }
    if (!tryDescriptorMatching) {
        // If the pose prior was tried and failed, the status that verify set stays.
        if (!tryPosePrior) fail(call, LoopClosureStats::NOT_TRIED);
        return;
    }
    result.usedPosePrior = false;
    std::vector<cv::DMatch> matches;
    const ConstMapDescriptors descriptors(call.map);
    utils_->matchMapPoints(descriptors, static_cast<std::uint32_t>(call.keyFrame.id), candidates_, matches,
        parameters_.reprojectionSearchMaxDescriptorDistance);
    stats.descriptorMatchCount = matches.size();
    // estimate sorts matches and shrinks it to unique inliers, so the count below is taken after
    // RANSAC.
    ransac_->estimate(call.map, call.keyFrame, call.camera, matches, result.ransacResult);
    stats.ransacInlierCount = matches.size();
    stats.pnpFound = result.ransacResult.pnpFound;
    stats.alignmentFound = result.ransacResult.alignmentFound;
    if (static_cast<int>(matches.size()) < parameters_.loopClosureMinInliers) {
        return fail(call, LoopClosureStats::TOO_FEW_RANSAC_MATCHES);
    }
    // The estimate maps map coordinates into the camera. Its inverse times the camera pose gives
    // the key frame's map pose that the search projects from.
    verify(call, result.ransacResult.pose.inverse() * call.camera.pose, matches);
}

bool ReRecognitionImpl::verify(const Call& call, util::SE3 pose, std::vector<cv::DMatch>& matches) {
    Result& result = call.result;
    LoopClosureStats& stats = result.statistics;
    searchByReprojection(call, pose, searchMatches_);
    stats.reprojectionMatchCount = searchMatches_.size();
    // Reprojection matches can repeat descriptor matches. The second estimate keeps one match per
    // map point.
    matches.insert(matches.end(), searchMatches_.begin(), searchMatches_.end());
    if (static_cast<int>(matches.size()) < parameters_.reRecognitionMinReprojectionMatches) {
        fail(call, LoopClosureStats::TOO_FEW_REPROJECTION);
        return false;
    }
    ransac_->estimate(call.map, call.keyFrame, call.camera, matches, result.verificationResult);
    stats.verificationInlierCount = matches.size();
    // The empty check still rejects when reRecognitionMinInliers is zero or less.
    if (matches.empty() || static_cast<int>(matches.size()) < parameters_.reRecognitionMinInliers) {
        fail(call, LoopClosureStats::VERIFICATION_FAILED);
        return false;
    }
    pose = result.verificationResult.pose.inverse() * call.camera.pose;
    // ransacResult now holds the estimate that produced pose.
    result.ransacResult = result.verificationResult;
    const int winner = vote(call, matches);
    // winner is checked first, so votes_ never gets a -1 entry.
    if (winner < 0 || votes_[winner] < parameters_.reRecognitionMinVotes) {
        fail(call, LoopClosureStats::TOO_FEW_VOTES);
        return false;
    }
    // Points into the map's own key frame, not into a copy.
    result.keyFrame = &call.map.keyFrame(winner, false);
    result.pose = pose;
    result.matches = matches;
    stats.status = LoopClosureStats::SUCCESS;
    return true;
}

int ReRecognitionImpl::vote(const Call& call, const std::vector<cv::DMatch>& matches) {
    votes_.clear();
    for (const cv::DMatch& m : matches) {
        // Every key frame that observes a matched old point gets one vote, except the key frame
        // itself, unknown ids and, with timeGap, key frames too near in time.
        for (int k : call.map.sortedObservers(m.trainIdx)) {
            if (k == call.keyFrame.id) continue;
            const KeyFrame* observer = call.map.findKeyFrame(k, false);
            if (observer == nullptr || (call.timeGap && !farInTime(*observer, call.keyFrame))) continue;
            ++votes_[k];
        }
    }
    int winner = -1;
    int best = 0;
    for (const auto& [id, count] : votes_) {
        // The strict comparison keeps the first of equal counts. For example, {3:12, 8:12, 9:5}
        // gives winner 3 with a voteCount of 12.
        if (count > best) {
            best = count;
            winner = id;
        }
    }
    LoopClosureStats& stats = call.result.statistics;
    stats.voteCount = static_cast<std::uint64_t>(best);
    if (winner >= 0) {
        stats.keyFrameDistance =
            (call.map.keyFrame(winner, false).mapPose.translation - call.keyFrame.mapPose.translation).norm();
    }
    return winner;
}

void ReRecognitionImpl::searchByReprojection(const Call& call, const util::SE3& pose, std::vector<cv::DMatch>& out) {
    const Map& map = call.map;
    lastSearchObserved_.clear();
    records_.clear();
    // lastSearchObserved_ is refilled on every search, failing ones included. Only observations
    // whose first pixel lies in this camera enter it.
    for (const MapPointObservation& o : map.observationsOfKeyFrame(call.keyFrame.id)) {
        const PixelObservation& first = o.pixels.at(0);
        if (first.cameraId != call.camera.id) continue;
        lastSearchObserved_.insert(o.mapPointId);
        if (!map.hasDescriptors(o.mapPointId)) continue;
        const float model[2] = {first.x, first.y};
        float pixel[2];
        // A pixel the model cannot give is no key point to search.
        if (!call.camera.model->normalizedToPixel(model, pixel)) continue;
        for (const DescriptorObservationView view : map.descriptorObservations(o.mapPointId)) {
            // Produces one record per descriptor observation, all carrying the point's id as
            // keyPointId.
            records_.emplace_back(pixel[0], pixel[1], o.mapPointId, view.observation(), view.descriptor());
        }
    }
    scratchKeyFrame_ = call.keyFrame;
    scratchKeyFrame_.mapPose = pose;
    // Old points that the key frame already observes in this camera are never matched.
    const ReprojectionSearch::Filter notOwn = [this](const MapPoint& p) { return !lastSearchObserved_.contains(p.id); };
    reprojectionSearch_->searchByReprojection(
        map, scratchKeyFrame_, call.camera, candidates_, records_, notOwn, false, found_);
    pairs_.clear();
    out.clear();
    for (cv::DMatch m : found_) {
        // Turns the record index into the own map point's id, the form LoopClosureRansac expects.
        m.queryIdx = records_.at(static_cast<std::size_t>(m.queryIdx)).keyPointId;
        // One point with several records can match the same old point more than once. For example,
        // records 4 and 5 of point 17 both hitting point 90 keep a single (90, 17).
        if (pairs_.insert({m.trainIdx, m.queryIdx}).second) out.push_back(m);
    }
}

}  // namespace

// The base class does nothing here, and its matchUnlinkedKeyFrames finds nothing.
void ReRecognition::setUnlinkedKeyFrames(int) {}

// Returns an empty result with the key frame's own pose: no key frame and no matches.
void ReRecognition::matchUnlinkedKeyFrames(const Map&, const KeyFrame& keyFrame, const Camera&, Result& result) {
    result = Result();
    result.pose = keyFrame.mapPose;
}

bool ReRecognition::hasDebugOutput(const Map&, const KeyFrame&, const Camera&) const { return false; }

// Returns a deep copy, so a caller can draw on it without changing the input.
cv::Mat ReRecognition::debugImage(const cv::Mat& image) const { return image.clone(); }

std::unique_ptr<ReRecognition> ReRecognition::build(
    const odometry::Parameters& parameters, DebugPublisher* debugPublisher) {
    return std::make_unique<ReRecognitionImpl>(parameters, debugPublisher);
}

}  // namespace slam
