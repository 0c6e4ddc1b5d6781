// The EKF session's link to the classic SLAM (slam::Slam). Once per processed
// camera frame the handler
//  - makes key-frame candidates of frames that joined the pose trail and
//    chooses, in each window of candidates, the one with the least expected
//    image motion;
//  - holds a chosen key frame back for slam.delayFrames frames, then sends
//    it with the filter's pose trail (poses, relative noise, feature depth
//    priors, camera velocity, an optional absolute-pose constraint, lidar
//    points) to the SLAM; a candidate's depth point cloud is coloured from
//    its image when depthPointCloud is set;
//  - applies at most one finished SLAM result per frame: the SLAM-to-odometry
//    alignment of the session's coordinate transformer, the map points in
//    odometry coordinates with their track lookup, the output point cloud,
//    and optionally the map-point feedback into the filter. A result whose
//    key frame has left the pose trail by then still aligns, from the key
//    frame's odometry pose as it was sent.
//
// The handler and its SLAM outlive the EKF session: when the odometry starts
// again (a reset), the session tells the handler, which forgets what it held
// of the old odometry world and has the SLAM relocalise the next key frame in
// its map. Until the SLAM has placed the odometry in its map (after a reset,
// and from the start in a loaded map) the handler reports relocalizing().
//
// Runs on the thread that processes samples; no lock. Results come back only
// through the futures of slam::Slam.
#ifndef QUORVANE_ODOMETRY_SLAM_HANDOFF_SLAM_HANDLER_HPP
#define QUORVANE_ODOMETRY_SLAM_HANDOFF_SLAM_HANDLER_HPP

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "odometry/debug/debug_api.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/filter/vio_adapter.hpp"
#include "odometry/output/coordinate_transformer.hpp"
#include "odometry/sensors/external_pose_state.hpp"
#include "odometry/tracking/point_cloud_handler.hpp"
#include "odometry/tracking/tracker_control.hpp"
#include "odometry/tracks/track_store.hpp"
#include "odometry/visual_update/visual_update.hpp"
#include "parameters/parameters.hpp"
#include "slam/slam.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/lidar_sample.hpp"
#include "util/point_cloud.hpp"

namespace api {
class OutputProcessor;
}

namespace odometry {

// What the handler reads of one processed frame.
struct SlamHandlerFrame {
    Eigen::Vector3d gyroscope = Eigen::Vector3d::Zero();  // the sample's reading, rad/s
    EKF* ekf = nullptr;
    TrackStore* trackStore = nullptr;
    const VioAdapter* adapter = nullptr;
    ExternalPoseState* externalPoseState = nullptr;  // may be null
    VisualUpdate* visualUpdate = nullptr;
    bool tracking = false;  // the tracking status is "tracking"
    std::shared_ptr<tracker::FrameSet> frameSet;
    // This sample's new lidar scans.
    const std::vector<std::shared_ptr<util::LidarSample>>* lidarSamples = nullptr;
    // The frame set's processed frames.
    const std::vector<const tracker::Frame*>* frames = nullptr;
    const TrackerControl::Output* trackerOutput = nullptr;
    bool pushedToTrail = false;                // the frame joined the pose trail
    PointCloudHandler* pointClouds = nullptr;  // the session's
};

class SlamHandler {
public:
    virtual ~SlamHandler();

    // One processed frame (see the file comment). `inputCreated` is set when
    // the frame became a key-frame candidate; `resultFlag` receives the
    // numerical-error flag of an applied result and is left alone otherwise.
    // Returns true when a result was applied. A failure of the SLAM (its
    // construction included) is thrown here when its result is collected.
    virtual bool update(const SlamHandlerFrame& frame, bool& inputCreated, bool& resultFlag) = 0;

    // The last applied result's map points in odometry coordinates.
    virtual const std::vector<SlamMapPoint>& mapPoints() const = 0;
    // Track id -> index into mapPoints().
    virtual const std::unordered_map<int, int>& trackToMapPoint() const = 0;
    // useSlamInOdometry or enableSlamFeedback.
    virtual bool feedsOdometry() const = 0;
    // The last applied result was localised (false before the first).
    virtual bool isActive() const = 0;
    // Pending results (sent inputs whose results were not yet taken).
    virtual int pendingResults() const = 0;
    // The point cloud of the last applied result that carried one (null
    // before), shared.
    virtual std::shared_ptr<const util::PointCloud> outputPointCloud() const = 0;

    // Hands the debug API's SLAM publisher (its SLAM side) to the SLAM, which
    // takes it only before it processes its first input; applied point
    // clouds go to the API's publisher. `debugApi` must outlive the handler.
    virtual void connectDebugAPI(DebugAPI& debugApi) = 0;

    // The odometry started again in a new world (its session was made anew):
    // candidates and delayed inputs are dropped, results of inputs sent
    // before are not applied, and the next input asks the SLAM to relocalise.
    virtual void odometryRestarted() = 0;
    // The odometry is not yet placed in the SLAM's map: after a restart
    // (when the SLAM has a map) and from the start in a loaded map, until
    // two successive results of the SLAM tracking in its map agree on the
    // alignment.
    virtual bool relocalizing() const = 0;
    // The SLAM world (VioOutput::worldIndex) of the alignment applied last:
    // 0 until the SLAM gives up relocalising after a restart and goes on in
    // the odometry's new world.
    virtual std::int32_t worldIndex() const = 0;

    // `parameters` and `transformer` are not owned and must outlive the
    // handler; `outputProcessor` (may be null) receives the SLAM's mapping
    // outputs. Throws std::invalid_argument naming the key
    // (parameter_checks.hpp) unless delayFrames + waitForResultsFrames + 1 <
    // cameraTrailLength, and for a negative keyframeCandidateInterval,
    // delayFrames, waitForResultsFrames, maxPendingSlamResults or a
    // keyframeCandidatesPerKeyFrame below 1.
    static std::unique_ptr<SlamHandler> build(
        const Parameters& parameters, api::OutputProcessor* outputProcessor, CoordinateTransformer& transformer);
    static std::unique_ptr<SlamHandler> build(
        const Parameters&&, api::OutputProcessor* outputProcessor, CoordinateTransformer& transformer) = delete;
    // The same over a given SLAM (tests).
    static std::unique_ptr<SlamHandler> build(
        const Parameters& parameters, std::unique_ptr<slam::Slam> slam, CoordinateTransformer& transformer);
    static std::unique_ptr<SlamHandler> build(
        const Parameters&&, std::unique_ptr<slam::Slam> slam, CoordinateTransformer& transformer) = delete;
};

}  // namespace odometry

#endif
