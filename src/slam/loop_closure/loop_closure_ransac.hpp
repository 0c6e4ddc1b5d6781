// slam::LoopClosureRansac: geometric check of descriptor matches between the
// map points a key frame observes and candidate map points elsewhere in the
// map. It estimates, with the robust absolute-pose estimator, the transform
// that maps the candidates' map coordinates into the key frame's camera, and
// shrinks the match list to the estimate's inliers, each map point used at
// most once.
#ifndef QUORVANE_SLAM_LOOP_CLOSURE_LOOP_CLOSURE_RANSAC_HPP
#define QUORVANE_SLAM_LOOP_CLOSURE_LOOP_CLOSURE_RANSAC_HPP

#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/types.hpp>

#include "slam/map/map.hpp"
#include "util/rigid_transform.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

class DebugPublisher;

class LoopClosureRansac {
public:
    // One input match as the debug output shows it.
    struct DebugMatch {
        Eigen::Vector3f candidatePosition = Eigen::Vector3f::Zero();  // map coordinates
        Eigen::Vector3f localPosition = Eigen::Vector3f::Zero();
        // The candidate moved by the loop-closure correction into the key
        // frame's current map frame.
        Eigen::Vector3f correctedCandidate = Eigen::Vector3f::Zero();
        bool inlier = false;
    };

    struct Result {
        // camera_T_map: maps the candidates' map coordinates into the key
        // frame's camera. Written only when the estimate is accepted.
        util::SE3 pose;
        // The estimator's DLS refinement or 3-D alignment produced the pose.
        bool success = false;
        // The fields below are filled only with a debug publisher.
        std::vector<DebugMatch> debugMatches;
        Eigen::Matrix4f cameraToMap = Eigen::Matrix4f::Identity();
        Eigen::Matrix4f pnpCameraToMap = Eigen::Matrix4f::Identity();
        Eigen::Matrix4f alignmentCameraToMap = Eigen::Matrix4f::Identity();
        bool pnpFound = false;
        bool alignmentFound = false;
    };

    virtual ~LoopClosureRansac() = default;

    // `matches`: queryIdx a map point that `keyFrame` observes, trainIdx a
    // candidate map point, distance the descriptor distance. Sorts them by
    // ascending distance, estimates the pose from those whose first pixel
    // observation lies in `camera`, and leaves in `matches` the inliers (in
    // that order, the first of each map point only), or nothing when the
    // estimate fails or keeps fewer than loopClosureMinInliers inliers.
    // Unknown ids throw std::out_of_range from the map.
    virtual void estimate(const Map& map, const KeyFrame& keyFrame, const Camera& camera,
        std::vector<cv::DMatch>& matches, Result& result) = 0;

    // The estimator takes the absolute-pose RANSAC settings of the tracker
    // group with loopClosureMinInliers and the relaxed inlier ratio. `seed`
    // is kept for reproducible extensions; the estimator draws from its own
    // generator. Keeps a reference to the parameters, which must outlive it.
    // `debugPublisher` (may be null, not owned) switches the debug fields on.
    static std::unique_ptr<LoopClosureRansac> build(
        const odometry::Parameters& parameters, int seed, DebugPublisher* debugPublisher);
    static std::unique_ptr<LoopClosureRansac> build(
        const odometry::Parameters&&, int seed, DebugPublisher* debugPublisher) = delete;
};

}  // namespace slam

#endif
