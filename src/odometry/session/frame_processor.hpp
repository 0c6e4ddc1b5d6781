// The EKF session's work on a synced sample's frame set, once the filter was
// brought to the sample's time: duplicate check, tracking, visual
// stationarity, the key-frame rule, the stereo initialiser or the visual
// update, the tracking status, trail growth and the SLAM hand-off (with
// useSlam). Owns the tracker control, the visual update, the stereo
// initialiser and the work lists of the current frame.
//
// Used on the thread that processes synced samples; no locks.
#ifndef QUORVANE_ODOMETRY_SESSION_FRAME_PROCESSOR_HPP
#define QUORVANE_ODOMETRY_SESSION_FRAME_PROCESSOR_HPP

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "odometry/filter/ekf.hpp"
#include "odometry/init/ekf_init.hpp"
#include "odometry/input/synced_sample.hpp"
#include "odometry/output/coordinate_transformer.hpp"
#include "odometry/output/odometry_output.hpp"
#include "odometry/output/vio_adapters.hpp"
#include "odometry/session/back_end.hpp"
#include "odometry/session/session_context.hpp"
#include "odometry/slam_handoff/slam_handler.hpp"
#include "odometry/tracking/duplicate_frame_check.hpp"
#include "odometry/tracking/point_cloud_handler.hpp"
#include "odometry/tracking/tracker_control.hpp"
#include "odometry/tracks/track_store.hpp"
#include "odometry/tracks/trail_keeper.hpp"
#include "odometry/visual_update/visual_update.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/fps_estimator.hpp"

namespace odometry {

class FrameProcessor {
public:
    // Nothing is owned; everything must outlive the processor. The
    // transformer and the SLAM handler are null without SLAM.
    FrameProcessor(const Parameters& parameters, SessionContext& context, EKF& ekf, TrackStore& trackStore,
        TrailKeeper& trail, EKFVioAdapter& vioAdapter, util::FpsEstimator& frameRate,
        PointCloudHandler& pointCloudHandler, CoordinateTransformer* transformer, SlamHandler* slamHandler);
    FrameProcessor(const Parameters&&, SessionContext& context, EKF& ekf, TrackStore& trackStore, TrailKeeper& trail,
        EKFVioAdapter& vioAdapter, util::FpsEstimator& frameRate, PointCloudHandler& pointCloudHandler,
        CoordinateTransformer* transformer, SlamHandler* slamHandler) = delete;

    // The sample's frame set: NO_OUTPUT when it gives no output (a
    // duplicate, no processed frames); OUTPUT_WITH_SLAM_RESULT when the SLAM
    // hand-off applied a result; else OUTPUT.
    BackEnd::ProcessResult process(const SyncedSample& sample);

    // Connects the components that publish debug data.
    void setDebugPublisher(DebugPublisher* publisher);

    // The tracker's visual-stationarity verdict on the last frame set.
    bool visualStationary() const { return trackerOutput_.stationary; }
    // Focal length (pixels) of the first camera, as the tracker output into
    // the track store last found it; −1 before.
    float focalLength() const { return focalLength_; }
    // The visual update's points of the current frame.
    const Output::PointList& pointList() const { return pointList_; }
    // The SLAM hand-off's map points in odometry coordinates and the track id
    // to map-point index lookup; empty without SLAM.
    const std::vector<SlamMapPoint>& mapPoints() const {
        return slamHandler_ ? slamHandler_->mapPoints() : ownMapPoints_;
    }
    const std::unordered_map<int, int>& trackToMapPoint() const {
        return slamHandler_ ? slamHandler_->trackToMapPoint() : ownTrackToMapPoint_;
    }

private:
    // The tests' narrow view inside (tests/odometry/session/session_probe.hpp).
    friend class SessionProbe;

    // The frame set into the track store's newest entry, the duplicate
    // check, the frame set's VIO frames (taken once here), the frame-gap
    // rule and the tracker control; false when the frame set gives no
    // output.
    bool trackFrameSet(const SyncedSample& sample);
    // Zero-velocity and gyroscope-bias updates while the tracker reports
    // visual stationarity.
    void visualStationarityUpdate(const SyncedSample& sample);
    // The keep-previous rule, the visual branch, the track points and the
    // tracking status, then the frame joins the trail (not while resting
    // with a full trail); true when it joined.
    bool extendTrail(const SyncedSample& sample, bool keyFrame);
    // The tracker output into the track store, then the stereo initialiser
    // or the visual update.
    void visualBranch(const SyncedSample& sample, bool keyFrame);
    // The frame to the SLAM hand-off; true when it applied a SLAM result.
    bool slamHandOff(const SyncedSample& sample, bool pushedToTrail);

    const Parameters& parameters_;
    SessionContext& context_;
    EKF& ekf_;
    TrackStore& trackStore_;
    TrailKeeper& trail_;
    EKFVioAdapter& vioAdapter_;
    util::FpsEstimator& frameRate_;
    PointCloudHandler& pointCloudHandler_;
    CoordinateTransformer* transformer_;  // with useSlam
    SlamHandler* slamHandler_;            // with useSlam

    std::unique_ptr<VisualUpdate> visualUpdate_;
    std::unique_ptr<TrackerControl> trackerControl_;
    std::unique_ptr<DuplicateFrameCheck> duplicateFrameCheck_;  // with duplicateFrameCheck
    std::unique_ptr<EkfInit> ekfInit_;                          // the stereo initialiser
    // What the duplicate check calls to forget a camera's observations.
    std::function<void(int)> forgetCamera_;

    int lastKeyFrameResult_ = 0;
    bool hasLastFrameTime_ = false;
    double lastFrameTime_ = 0;
    bool slamInputCreated_ = false;
    float focalLength_ = -1.0f;
    TrackerControl::Input trackerInput_;
    TrackerControl::Output trackerOutput_;
    // The frame set's processed frames.
    tracker::FrameSet::FrameList vioFrames_;
    std::vector<const tracker::Frame*> preparedFrames_;
    // The visual update's work lists of the current frame: the features that
    // got an observation and the summary with the per-track reports.
    std::vector<std::uint64_t> updateCandidates_;
    VisualUpdateSummary updateSummary_;
    // Tracks offered to and used by the frame's visual update (or stereo
    // initialisation).
    int updateOffered_ = 0;
    int updateUsed_ = 0;
    Output::PointList pointList_;
    // Empty lists for the visual update and the point cloud without SLAM.
    std::vector<SlamMapPoint> ownMapPoints_;
    std::unordered_map<int, int> ownTrackToMapPoint_;
};

}  // namespace odometry

#endif
