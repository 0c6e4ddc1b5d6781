/*
 * Checks loop-closure descriptor matches geometrically. estimate sorts the matches and turns each
 * into a correspondence: the key frame's normalized observation against the candidate's map
 * position, plus the local point placed in the camera. It runs the absolute-pose estimator on
 * them, maps the correspondence inliers back to match indices, and compacts the match list to
 * inliers whose map points are not already used. Every scratch buffer is a member that each call
 * overwrites, so nothing from one estimate survives into the next.
 */
#include "slam/loop_closure/loop_closure_ransac.hpp"

#include <algorithm>

#include <absl/container/flat_hash_set.h>

#include "estimation/find_pose.hpp"
#include "parameters/parameters.hpp"

namespace slam {
namespace {

constexpr int kProsac = 1;

class LoopClosureRansacImpl : public LoopClosureRansac {
public:
    LoopClosureRansacImpl(const odometry::Parameters& parameters, DebugPublisher* debugPublisher)
        : parameters_(parameters.slam),
          findPose_(util::FindPose::build(parameters, parameters.slam.loopClosureMinInliers, true)),
          debugPublisher_(debugPublisher) {}

    void estimate(const Map& map, const KeyFrame& keyFrame, const Camera& camera, std::vector<cv::DMatch>& matches,
        Result& result) override;

private:
    void collectCorrespondences(
        const Map& map, const KeyFrame& keyFrame, const Camera& camera, const std::vector<cv::DMatch>& matches);
    void fillDebugMatches(
        const Map& map, const std::vector<cv::DMatch>& matches, const util::SE3& correction, Result& result) const;
    void keepUniqueInliers(std::vector<cv::DMatch>& matches);

    const odometry::ParametersSlam& parameters_;
    std::unique_ptr<util::FindPose> findPose_;
    DebugPublisher* debugPublisher_;
    // Takes map coordinates into the camera at the key frame's current map pose. estimate sets it
    // before collectCorrespondences reads it, so that order must hold.
    util::SE3 worldToCamera_;
    std::vector<estimation::FeatureCorrespondence2D3D> correspondences_;
    // The match's local map point in that camera, parallel to correspondences_.
    std::vector<Eigen::Vector3d> cameraPoints_;
    // For each correspondence, the index of its match. This is needed because some matches are
    // skipped: with five matches and the second in another camera, it holds {0, 2, 3, 4}.
    std::vector<int> matchOfCorrespondence_;
    std::vector<char> isInlier_;  // per match
    util::FindPose::Result estimate_;
    // Map-point ids that keepUniqueInliers has already kept.
    absl::flat_hash_set<int> used_;
};

// Clears every field except pose, which keeps the value of an earlier accepted estimate.
void resetResult(LoopClosureRansac::Result& result) {
    result.success = false;
    result.debugMatches.clear();
    result.cameraToMap.setIdentity();
    result.pnpCameraToMap.setIdentity();
    result.alignmentCameraToMap.setIdentity();
    result.pnpFound = false;
    result.alignmentFound = false;
}

void LoopClosureRansacImpl::collectCorrespondences(
    const Map& map, const KeyFrame& keyFrame, const Camera& camera, const std::vector<cv::DMatch>& matches) {
    correspondences_.clear();
    cameraPoints_.clear();
    matchOfCorrespondence_.clear();
    for (std::size_t i = 0; i < matches.size(); ++i) {
        const cv::DMatch& m = matches[i];
        const MapPoint& candidate = map.mapPoint(m.trainIdx);
        const MapPoint& local = map.mapPoint(m.queryIdx);
        // Only the first pixel observation is used, and at() throws when there is none.
        const PixelObservation& pixel = map.observation(keyFrame.id, m.queryIdx).pixels.at(0);
        if (pixel.cameraId != camera.id) continue;
        const float model[2] = {pixel.x, pixel.y};
        double normalized[2];
        if (!map.camera(pixel.cameraId).model->pixelToNormalizedWithJacobian(model, normalized)) continue;
        correspondences_.push_back({Eigen::Vector2d(normalized[0], normalized[1]), candidate.position});
        cameraPoints_.push_back(worldToCamera_.transformPoint(local.position));
        matchOfCorrespondence_.push_back(static_cast<int>(i));
    }
}

void LoopClosureRansacImpl::estimate(
    const Map& map, const KeyFrame& keyFrame, const Camera& camera, std::vector<cv::DMatch>& matches, Result& result) {
    // Best first, as the PROSAC sampler expects; stable so that ties keep the
    // caller's order and runs repeat.
    std::stable_sort(matches.begin(), matches.end(),
        [](const cv::DMatch& a, const cv::DMatch& b) { return a.distance < b.distance; });
    resetResult(result);
    worldToCamera_ = camera.pose * keyFrame.mapPose.inverse();
    collectCorrespondences(map, keyFrame, camera, matches);
    // The estimator returns early without touching its record when there are
    // too few correspondences: start from a clean one.
    estimate_.refined = false;
    estimate_.aligned = false;
    estimate_.inliers.clear();

    const bool found =
        findPose_->findPose(correspondences_, cameraPoints_, worldToCamera_.matrix(), &estimate_, kProsac);
    // Set before the found and inlier-count checks, so success alone does not mean any matches
    // remain.
    result.success = estimate_.refined || estimate_.aligned;
    if (debugPublisher_ != nullptr) {
        result.pnpFound = estimate_.refined;
        result.alignmentFound = estimate_.aligned;
        result.pnpCameraToMap = estimate_.ransacPoseInverse;
        result.alignmentCameraToMap = estimate_.alignedPoseInverse;
    }
    if (!found) {
        matches.clear();
        return;
    }
    isInlier_.assign(matches.size(), 0);
    // Correspondence inliers go back to match indices through matchOfCorrespondence_. Matches that
    // never became correspondences stay outliers.
    for (int c : estimate_.inliers) isInlier_.at(static_cast<std::size_t>(matchOfCorrespondence_.at(c))) = 1;
    const util::SE3 estimated = util::SE3::fromMatrix(estimate_.pose);
    if (debugPublisher_ != nullptr) {
        result.cameraToMap = estimate_.pose.inverse().cast<float>();
        // The correction takes a candidate from the map into the camera with the estimate, then
        // back into the map with the key frame's current pose.
        fillDebugMatches(map, matches, worldToCamera_.inverse() * estimated, result);
    }
    if (static_cast<int>(estimate_.inliers.size()) < parameters_.loopClosureMinInliers) {
        matches.clear();
        return;
    }
    // Reached only once the inlier count passes. On every earlier return, pose keeps its old value
    // and matches ends empty.
    result.pose = estimated;
    keepUniqueInliers(matches);
}

void LoopClosureRansacImpl::fillDebugMatches(
    const Map& map, const std::vector<cv::DMatch>& matches, const util::SE3& correction, Result& result) const {
    for (std::size_t i = 0; i < matches.size(); ++i) {
        const Eigen::Vector3d candidate = map.mapPoint(matches[i].trainIdx).position;
        DebugMatch d;
        d.candidatePosition = candidate.cast<float>();
        d.localPosition = map.mapPoint(matches[i].queryIdx).position.cast<float>();
        d.correctedCandidate = correction.transformPoint(candidate).cast<float>();
        d.inlier = isInlier_[i] != 0;
        result.debugMatches.push_back(d);
    }
}

// Compacts in place, keeping the sorted order, so the best-distance inlier wins for each map
// point. For example, the inliers (q5,t9), (q5,t11) and (q7,t9) keep only (q5,t9).
void LoopClosureRansacImpl::keepUniqueInliers(std::vector<cv::DMatch>& matches) {
    used_.clear();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < matches.size(); ++i) {
        if (isInlier_[i] == 0) continue;
        const cv::DMatch m = matches[i];
        // Map-point ids of the key frame and of the candidates share one id space.
        if (used_.contains(m.trainIdx) || used_.contains(m.queryIdx)) continue;
        used_.insert(m.trainIdx);
        used_.insert(m.queryIdx);
        matches[kept++] = m;
    }
    matches.resize(kept);
}

}  // namespace

// The seed is not read.
std::unique_ptr<LoopClosureRansac> LoopClosureRansac::build(
    const odometry::Parameters& parameters, int /*seed*/, DebugPublisher* debugPublisher) {
    return std::make_unique<LoopClosureRansacImpl>(parameters, debugPublisher);
}

}  // namespace slam
