/*
 * Runs the visual half of an EKF step for each synced sample's frame set. process calls
 * trackFrameSet, which records the frame in the track store and runs the duplicate check and the
 * tracker. It then applies the visual stationarity update and the key-frame rule and calls
 * extendTrail, which runs visualBranch (the stereo initialiser or the visual update) before
 * pushing the frame onto the trail. The SLAM hand-off comes last, when a handler exists. The
 * per-frame work lists are members reused across frames, and lastKeyFrameResult_ and
 * slamInputCreated_ carry the keep-previous decision from one frame to the next.
 */
#include "odometry/session/frame_processor.hpp"

#include "odometry/tracks/tracker_output.hpp"
#include "util/timing_stats.hpp"

namespace odometry {

using util::GlobalTiming;
using util::ScopedCpuTiming;

FrameProcessor::FrameProcessor(const Parameters& parameters, SessionContext& context, EKF& ekf, TrackStore& trackStore,
    TrailKeeper& trail, EKFVioAdapter& vioAdapter, util::FpsEstimator& frameRate, PointCloudHandler& pointCloudHandler,
    CoordinateTransformer* transformer, SlamHandler* slamHandler)
    : parameters_(parameters),
      context_(context),
      ekf_(ekf),
      trackStore_(trackStore),
      trail_(trail),
      vioAdapter_(vioAdapter),
      frameRate_(frameRate),
      pointCloudHandler_(pointCloudHandler),
      transformer_(transformer),
      slamHandler_(slamHandler) {
    // The visual update and the tracker control are always built; the duplicate check is built
    // only with its tracker flag.
    visualUpdate_ = VisualUpdate::build(parameters);
    trackerControl_ = TrackerControl::build(parameters);
    if (parameters.tracker.duplicateFrameCheck) duplicateFrameCheck_ = DuplicateFrameCheck::build(parameters);
    forgetCamera_ = [this](int camera) {
        trackStore_.removeCameraObservations(camera);
        trackerControl_->clearCache();
    };
    const ParametersOdometry& p = parameters.odometry;
    // The stereo initialiser needs both useStereoInitializer and stereo tracking. Otherwise
    // ekfInit_ stays null and visualBranch always takes the visual update.
    if (p.useStereoInitializer && parameters.tracker.useStereo) ekfInit_ = EkfInit::build(parameters);
}

BackEnd::ProcessResult FrameProcessor::process(const SyncedSample& sample) {
    // Cleared first, so pointList() holds only this frame's points and stays empty when the frame
    // set gives no output.
    pointList_.clear();
    if (!trackFrameSet(sample)) return BackEnd::NO_OUTPUT;
    visualStationarityUpdate(sample);
    // Key-frame rule.
    const bool keyFrame =
        sample.frameSet->frameNumber % parameters_.odometry.keyframeInterval == 0 || trackStore_.frameCount() < 2;
    const bool pushed = extendTrail(sample, keyFrame);
    // Without a SLAM handler there is no hand-off, and the result is plain OUTPUT.
    const bool slamResult = slamHandler_ && slamHandOff(sample, pushed);
    return slamResult ? BackEnd::OUTPUT_WITH_SLAM_RESULT : BackEnd::OUTPUT;
}

void FrameProcessor::setDebugPublisher(DebugPublisher* publisher) {
    visualUpdate_->setVisualizer(publisher);
    if (ekfInit_) ekfInit_->setDebugPublisher(publisher);
    trackerControl_->setDebugPublisher(publisher);
}

bool FrameProcessor::trackFrameSet(const SyncedSample& sample) {
    const std::shared_ptr<tracker::FrameSet>& frameSetPointer = sample.frameSet;
    const tracker::FrameSet& frameSet = *frameSetPointer;
    // The frame being processed is the track store's newest entry.
    trackStore_.setNewestFrame(frameSet.frameNumber, sample.imu.time, frameSet.receivedTime);
    if (duplicateFrameCheck_) {
        const ScopedCpuTiming timing(GlobalTiming::VIO_FUNCTIONS, "duplicate check and pyramids");
        // A failed duplicate check ends the frame with no output. This happens before tracking and
        // before the frame-gap rule updates lastFrameTime_.
        if (!duplicateFrameCheck_->check(frameSetPointer, forgetCamera_)) return false;
    }
    if (!frameSet.hasAnyVioFrames()) return false;

    // The frame set's processed frames, once for every stage that reads them.
    frameSet.getVioFrames(vioFrames_);
    preparedFrames_.assign(vioFrames_.begin(), vioFrames_.end());
    // The transformer takes its IMU-to-camera transform from the first VIO frame of every frame
    // set and stays ready from then on.
    if (transformer_ && !vioFrames_.empty() && vioFrames_.front()) {
        transformer_->imuToCamera = vioFrames_.front()->getImuToCamera();
        transformer_->ready = true;
    }
    // Tracks do not survive a long pause between frames.
    const double gapLimit = parameters_.tracker.maxTrackerFrameGap;
    // The gap is measured between frame sets that reached this point: with a limit of 1 s, a last
    // frame at 10 s and this one at 11.5 s, the tracks are pruned before tracking.
    if (gapLimit > 0 && hasLastFrameTime_ && frameSet.time - lastFrameTime_ > gapLimit) {
        trackStore_.pruneTracks(false);
    }
    hasLastFrameTime_ = true;
    lastFrameTime_ = frameSet.time;
    // Reset so that no request from a previous frame reaches the tracker control.
    trackerInput_ = TrackerControl::Input();
    const ScopedCpuTiming timing(GlobalTiming::VIO_FUNCTIONS, "tracking");
    // The adapter is prepared with this frame's frames before the tracker control reads it; the
    // feature depths then read the fresh tracker output.
    vioAdapter_.prepareFrame(preparedFrames_);
    trackerControl_->apply(vioAdapter_, frameSetPointer, vioFrames_, trackerInput_, trackerOutput_);
    pointCloudHandler_.addFeatureDepths(frameSet, preparedFrames_, trackerOutput_);
    return true;
}

void FrameProcessor::visualStationarityUpdate(const SyncedSample& sample) {
    // Zero velocity and the gyroscope reading as its bias, with noise per
    // second of the frame interval.
    const ParametersOdometry& p = parameters_.odometry;
    // The frame time delta serves as the update's strength, and the variances are divided by it: a
    // velocity variance of 0.01 over 0.05 s becomes 0.2. A zero or negative delta skips the
    // update.
    const double strength = trackerOutput_.frameTimeDelta;
    if (!(p.visualStationarityUpdates && trackerOutput_.stationary && strength > 0)) return;
    ekf_.zeroVelocityUpdate(p.visualStationarityVelocityVariance / strength);
    if (p.visualStationarityGyroBiasVariance > 0) {
        ekf_.gyroBiasUpdate(sample.imu.gyroscope, p.visualStationarityGyroBiasVariance / strength);
    }
    ekf_.normalizeOrientation(false);
}

bool FrameProcessor::extendTrail(const SyncedSample& sample, bool keyFrame) {
    const ParametersOdometry& p = parameters_.odometry;
    const tracker::FrameSet& frameSet = *sample.frameSet;
    const double t = sample.imu.time;
    TrackingQualityEstimator& quality = *context_.trackingQuality;
    // The tracker control's output carries no keep-previous count of its
    // own; the tracker asks to keep the previous frame whenever it tracks
    // anything.
    const bool trackerKeeps = !trackerOutput_.features.empty();
    // Keeps the previous frame only on key frames where the tracker produced features.
    bool keepPrevious = trackerKeeps && keyFrame;
    // Forced true once the SLAM hand-off has created input, or when the last key frame's update
    // used no tracks. lastKeyFrameResult_ starts at 0, so frames before the first key-frame update
    // that used tracks always keep. A non-key frame after a key frame that used 12 tracks does not
    // keep, and the newest frame is dropped below.
    if (slamInputCreated_ || (!keepPrevious && lastKeyFrameResult_ == 0)) keepPrevious = true;

    // A full trail is cameraTrailLength + 1 frames, so a length of 8 needs 9; the status is still
    // updated while resting.
    const bool restingWithFullTrail = ekf_.isStationary() && trackStore_.frameCount() >= p.cameraTrailLength + 1;
    if (restingWithFullTrail) {
        // The trail is not extended while the device rests with a full trail.
        quality.updateStatus(trackerOutput_.stationary, t);
        return false;
    }
    // Dropping needs at least two frames, so a lone frame is never dropped.
    if (!keepPrevious && trackStore_.frameCount() > 1) trail_.dropNewestFrame();
    {
        const ScopedCpuTiming timing(GlobalTiming::VIO_FUNCTIONS, "visual update");
        visualBranch(sample, keyFrame);
    }
    if (p.trackPointCloud) {
        pointCloudHandler_.collectTrackPoints(vioAdapter_, trackStore_, preparedFrames_, frameSet, pointList_);
    }
    // The status is updated after the visual branch, so it sees this frame's outlier counts.
    quality.updateStatus(trackerOutput_.stationary, t);
    // The frame's pose joins the trail; the track store picks the pose the
    // filter drops.
    trail_.pushFrame(frameSet.frameNumber, t, frameSet.receivedTime);
    return true;
}

void FrameProcessor::visualBranch(const SyncedSample& sample, bool keyFrame) {
    const ParametersOdometry& p = parameters_.odometry;
    const tracker::FrameSet& frameSet = *sample.frameSet;
    TrackingQualityEstimator& quality = *context_.trackingQuality;

    // The tracker's features go into the track store first; this call is also given
    // updateCandidates_ and focalLength_, which the update below and focalLength() read.
    addTrackerOutputToTrackStore(
        trackStore_, trackerOutput_.features, focalLength_, updateCandidates_, preparedFrames_, parameters_, nullptr);

    bool updated = false;
    const int trackLimit = p.maxSuccessfulVisualUpdates;
    // The initialiser runs only until it is done, and only with a first VIO frame that has a
    // camera.
    if (ekfInit_ && !ekfInit_->isDone() && !vioFrames_.empty() && vioFrames_.front() && vioFrames_.front()->camera) {
        const bool ok = ekfInit_->initialize(
            ekf_, trackStore_, *vioFrames_.front()->camera, trackerOutput_.features, vioFrames_, frameSet);
        // Once it gives up, this frame already gets the ordinary visual
        // update: a scene that never shows enough stereo points still
        // tracks.
        if (!ekfInit_->hasGivenUp()) {
            // While the initialiser has not given up, maxSuccessfulVisualUpdates tracks count as
            // offered. On success all of them count as used and on failure none do, and the visual
            // update is skipped.
            updateOffered_ = trackLimit;
            updateUsed_ = ok ? trackLimit : 0;
            updated = true;
        }
    }
    // Non-key frames get the visual update only with visualUpdateOnNonKeyFrames.
    if (!updated && (keyFrame || p.visualUpdateOnNonKeyFrames)) {
        const TrackUpdateRequest request{preparedFrames_, trackerOutput_.features, updateCandidates_, mapPoints(),
            trackToMapPoint(), keyFrame, quality.isTracking(), {}, nullptr};
        visualUpdate_->trackUpdate(ekf_, trackStore_, request, updateSummary_);
        updateOffered_ = updateSummary_.attempted;
        updateUsed_ = updateSummary_.updated;
        // Tracks that the update rejected are also removed from the tracker control.
        for (const int trackId : updateSummary_.rejectedTrackIds) trackerControl_->removeTrack(trackId);
        // Each reported point becomes an output feature with its track id, kind, pixel and
        // position.
        for (const VisualUpdatePoint& point : updateSummary_.points) {
            PointFeature feature;
            feature.id = point.trackId;
            feature.kind = point.kind;
            feature.pixelX = point.pixel[0];
            feature.pixelY = point.pixel[1];
            feature.position = point.position;
            pointList_.push_back(feature);
        }
        updated = true;
    }
    // Only key frames update lastKeyFrameResult_ and the outlier statistics; an update on a
    // non-key frame leaves both as they were.
    if (updated && keyFrame) {
        lastKeyFrameResult_ = updateUsed_;
        quality.updateOutliers(updateOffered_, updateUsed_, sample.imu.time, frameRate_.getFps());
    }
}

bool FrameProcessor::slamHandOff(const SyncedSample& sample, bool pushedToTrail) {
    const ScopedCpuTiming timing(GlobalTiming::VIO_FUNCTIONS, "SLAM hand-off");
    SlamHandlerFrame frame;
    frame.gyroscope = sample.imu.gyroscope;
    frame.ekf = &ekf_;
    frame.trackStore = &trackStore_;
    frame.adapter = &vioAdapter_;
    frame.externalPoseState = context_.externalPoseState.get();
    frame.visualUpdate = visualUpdate_.get();
    frame.tracking = context_.trackingQuality->isTracking();
    frame.frameSet = sample.frameSet;
    frame.lidarSamples = &sample.lidar;
    frame.frames = &preparedFrames_;
    frame.trackerOutput = &trackerOutput_;
    frame.pushedToTrail = pushedToTrail;
    frame.pointClouds = &pointCloudHandler_;
    bool resultFlag = false;
    // slamInputCreated_ goes to the handler, and the keep-previous rule in extendTrail reads it on
    // later frames.
    const bool applied = slamHandler_->update(frame, slamInputCreated_, resultFlag);
    // A result the SLAM flagged as numerically broken loses tracking.
    if (resultFlag) context_.trackingQuality->setLost(sample.imu.time);
    return applied;
}

}  // namespace odometry
