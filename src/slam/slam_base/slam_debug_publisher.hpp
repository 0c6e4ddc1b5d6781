// slam::DebugPublisher: the interface through which the SLAM drivers show
// their state to a visualiser once per step (the map, key frames, map points,
// links, registrations, loop-closure attempts). It is implemented outside the
// engine; the drivers only call it, keep a pointer to it (not owned) and
// never depend on what it does. Every operation defaults to doing nothing
// (isEnabled to false). Calls come from the driver's thread; an
// implementation does its own synchronisation.
//
// Flags are a std::bitset<11>; see debug_publishing.hpp for their bits.
#ifndef QUORVANE_SLAM_SLAM_BASE_SLAM_DEBUG_PUBLISHER_HPP
#define QUORVANE_SLAM_SLAM_BASE_SLAM_DEBUG_PUBLISHER_HPP

#include <bitset>
#include <cstdint>
#include <memory>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "slam/map/map.hpp"
#include "slam/map_optimizer/map_optimizer.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/frames/frame_set_extras.hpp"
#include "util/point_cloud.hpp"

namespace slam {

class DebugPublisher {
public:
    using Flags = std::bitset<11>;

    // Image channels of isEnabled and publishImage.
    enum Channel : int { RE_RECOGNITION = 4, POSE_OPTIMIZER = 5, SINGLE_SHOT_LOCALIZER = 6, KEY_FRAME_IMAGE_INFO = 8 };
    // Kinds of showKeyFrameLink.
    enum LinkKind : int { ODOMETRY_LINK = 0, COVISIBILITY = 1, LOOP_CANDIDATE = 2 };
    // Stages of showLoopClosureStage.
    enum LoopClosureStage : int { LOOP_STARTED = 0, LOOP_REJECTED = 6, LOOP_ACCEPTED = 7 };

    // The loop-closure attempt of the current step.
    struct CurrentLoopClosureStats {
        // Map pose the loop closure proposes for the current key frame.
        Eigen::Matrix4d candidatePose = Eigen::Matrix4d::Identity();
        // Transform from the candidate key frame to the current one.
        Eigen::Matrix4d relativePose = Eigen::Matrix4d::Identity();
        std::int32_t matches = 0;
        std::int32_t inliers = 0;
        std::int32_t stage = LOOP_STARTED;  // the step's outcome
    };

    // A point-cloud registration: success, the current key frame's map pose,
    // the poses derived from the registration, the two clouds.
    struct Registration {
        bool success = false;
        Eigen::Matrix4d poses[3] = {
            Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity()};
        std::shared_ptr<const util::PointCloud> clouds[2];
    };

    virtual ~DebugPublisher() = default;

    virtual bool isEnabled(std::int32_t) { return false; }
    virtual void beginFrame() {}
    virtual void showMapPoint(std::int32_t, const Eigen::Vector3d&, const Flags&) {}
    virtual void showKeyFrame(std::int32_t, double, const Eigen::Matrix4d&, const Flags&) {}
    virtual void showKeyFrameLink(std::int32_t, std::int32_t, std::int32_t) {}
    virtual void showKeyFramePointCloud(std::int32_t, const std::shared_ptr<util::PointCloud>&) {}
    virtual void showKeyFrameImuState(
        std::int32_t, const Eigen::Vector3f&, const Eigen::Vector3f&, const Eigen::Vector3f&) {}
    virtual void showIcpOdometry(const Registration&) {}
    virtual void showIcpLoopClosure(const Registration&) {}
    virtual void showIcpProximity(const Registration&) {}
    virtual void showDebugObservation(const MapOptimizer::DebugObservation&) {}
    virtual void showLoopClosureEdge(const Eigen::Vector3d&, const Eigen::Vector3d&, double) {}
    virtual void showLoopClosureStats(const CurrentLoopClosureStats&) {}
    virtual void showLoopClosureStage(std::int32_t) {}
    virtual void showAbsolutePoseConstraint(const AbsolutePoseSample&, const Eigen::Matrix4d&) {}
    virtual void showLandmark(const Eigen::Matrix4d&) {}
    virtual void showLandmarkObservation(const Eigen::Matrix4d&, const Eigen::Matrix4d&, std::uint8_t) {}
    virtual void publishImage(std::int32_t, const cv::Mat&) {}
    virtual void showFrameSetExtras(const api::FrameSetExtras&, std::int32_t) {}
    virtual void showVioFrames(const tracker::FrameSet::FrameList&, std::int32_t) {}
    virtual void showMap(const Map&) {}
    virtual void endFrame() {}
};

}  // namespace slam

#endif
