#include "odometry/session/session_implementation.hpp"
#include "util/timing_stats.hpp"

namespace odometry {

using util::GlobalTiming;
using util::ScopedCpuTiming;

BackEnd::ProcessResult SessionImplementation::processFrame(const Optional<util::GnssConverter>& gnss, Output& out) {
    if (!trackFrameSet()) return NO_OUTPUT;
    visualStationarityUpdate();
    // Key-frame rule.
    const bool keyFrame =
        sample.frameSet->frameNumber % parameters.odometry.keyframeInterval == 0 || trackStore->frameCount() < 2;
    const bool pushed = extendTrail(keyFrame);
    const bool slamResult = slamHandler && slamHandOff(pushed);
    const ScopedCpuTiming timing(GlobalTiming::VIO_FUNCTIONS, "output");
    frameOutput(gnss, out);
    return slamResult ? OUTPUT_WITH_SLAM_RESULT : OUTPUT;
}

bool SessionImplementation::slamHandOff(bool pushedToTrail) {
    const ScopedCpuTiming timing(GlobalTiming::VIO_FUNCTIONS, "SLAM hand-off");
    SlamHandlerFrame frame;
    frame.gyroscope = sample.imu.gyroscope;
    frame.ekf = ekf.get();
    frame.trackStore = trackStore.get();
    frame.adapter = vioAdapter.get();
    frame.externalPoseState = context->externalPoseState.get();
    frame.visualUpdate = visualUpdate.get();
    frame.tracking = context->trackingQuality->isTracking();
    frame.frameSet = sample.frameSet;
    frame.lidarSamples = &sample.lidar;
    frame.frames = &preparedFrames;
    frame.trackerOutput = &trackerOutput;
    frame.pushedToTrail = pushedToTrail;
    bool resultFlag = false;
    return slamHandler->update(frame, slamInputCreated, resultFlag);
}

bool SessionImplementation::trackFrameSet() {
    const std::shared_ptr<tracker::FrameSet>& frameSetPointer = sample.frameSet;
    const tracker::FrameSet& frameSet = *frameSetPointer;
    // The frame being processed is the track store's newest entry.
    trackStore->setNewestFrame(frameSet.frameNumber, sample.imu.time, frameSet.receivedTime);
    if (duplicateFrameCheck) {
        const ScopedCpuTiming timing(GlobalTiming::VIO_FUNCTIONS, "duplicate check and pyramids");
        if (!duplicateFrameCheck->check(frameSetPointer, forgetCamera)) return false;
    }
    if (!frameSet.hasAnyVioFrames()) return false;

    // The frame set's processed frames, once for every stage that reads them.
    frameSet.getVioFrames(vioFrames);
    preparedFrames.assign(vioFrames.begin(), vioFrames.end());
    if (transformer && !vioFrames.empty() && vioFrames.front()) {
        transformer->imuToCamera = vioFrames.front()->getImuToCamera();
        transformer->ready = true;
    }
    // Tracks do not survive a long pause between frames.
    const double gapLimit = parameters.tracker.maxTrackerFrameGap;
    if (gapLimit > 0 && hasLastFrameTime && frameSet.time - lastFrameTime > gapLimit) trackStore->pruneTracks(false);
    hasLastFrameTime = true;
    lastFrameTime = frameSet.time;
    trackerInput = TrackerControl::Input();
    const ScopedCpuTiming timing(GlobalTiming::VIO_FUNCTIONS, "tracking");
    vioAdapter->prepareFrame(preparedFrames);
    trackerControl->apply(*vioAdapter, frameSetPointer, vioFrames, trackerInput, trackerOutput);
    pointCloudHandler->addFeatureDepths(frameSet, preparedFrames, trackerOutput);
    return true;
}

void SessionImplementation::visualStationarityUpdate() {
    // Zero velocity and the gyroscope reading as its bias, with noise per
    // second of the frame interval.
    const ParametersOdometry& p = parameters.odometry;
    const double strength = trackerOutput.frameTimeDelta;
    if (!(p.visualStationarityUpdates && trackerOutput.stationary && strength > 0)) return;
    ekf->zeroVelocityUpdate(p.visualStationarityVelocityVariance / strength);
    if (p.visualStationarityGyroBiasVariance > 0) {
        ekf->gyroBiasUpdate(sample.imu.gyroscope, p.visualStationarityGyroBiasVariance / strength);
    }
    ekf->normalizeOrientation(false);
}

bool SessionImplementation::extendTrail(bool keyFrame) {
    const ParametersOdometry& p = parameters.odometry;
    const tracker::FrameSet& frameSet = *sample.frameSet;
    const double t = sample.imu.time;
    TrackingQualityEstimator& quality = *context->trackingQuality;
    // The tracker control's output carries no keep-previous count of its
    // own; the tracker asks to keep the previous frame whenever it tracks
    // anything.
    const bool trackerKeeps = !trackerOutput.features.empty();
    bool keepPrevious = trackerKeeps && keyFrame;
    if (slamInputCreated || (!keepPrevious && lastKeyFrameResult == 0)) keepPrevious = true;

    const bool restingWithFullTrail = ekf->isStationary() && trackStore->frameCount() >= p.cameraTrailLength + 1;
    if (restingWithFullTrail) {
        // The trail is not extended while the device rests with a full trail.
        quality.updateStatus(trackerOutput.stationary, t);
        return false;
    }
    if (!keepPrevious && trackStore->frameCount() > 1) trail->dropNewestFrame();
    {
        const ScopedCpuTiming timing(GlobalTiming::VIO_FUNCTIONS, "visual update");
        visualBranch(keyFrame);
    }
    if (p.trackPointCloud) {
        pointCloudHandler->collectTrackPoints(*vioAdapter, *trackStore, preparedFrames, frameSet, pointList);
    }
    quality.updateStatus(trackerOutput.stationary, t);
    // The frame's pose joins the trail; the track store picks the pose the
    // filter drops.
    trail->pushFrame(frameSet.frameNumber, t, frameSet.receivedTime);
    return true;
}

void SessionImplementation::frameOutput(const Optional<util::GnssConverter>& gnss, Output& out) {
    const tracker::FrameSet& frameSet = *sample.frameSet;
    TrackingQualityEstimator& quality = *context->trackingQuality;
    out.tag = frameSet.tag;
    // A filter that is no longer a set of numbers ends the session: the
    // status goes LOST (Control starts a new session) and its position never
    // becomes the last tracked one.
    if (!filterIsFinite()) quality.setLost(sample.imu.time);
    outputAtTime(sample.imu.time, out, false);
    out.focalLength = focalLength;
    if (gnss) out.gnssConverter = gnss;
    if (out.poseTrailData()) {
        quality.updatePoseTrail(*out.poseTrailData(), trackStore->trackedTimeSpan(), frameRate->getFps(), &frameSet);
    }
    out.stationaryVisual = trackerOutput.stationary;
    out.stationaryImu = ekf->isStationary();
    if (quality.isTracking()) lastTrackedPosition_ = ekf->position();
    out.pointCloud = outputPointCloud();
}

void SessionImplementation::visualBranch(bool keyFrame) {
    const ParametersOdometry& p = parameters.odometry;
    const tracker::FrameSet& frameSet = *sample.frameSet;
    const double t = sample.imu.time;
    TrackingQualityEstimator& quality = *context->trackingQuality;

    addTrackerOutputToTrackStore(
        *trackStore, trackerOutput.features, focalLength, updateCandidates, preparedFrames, parameters, nullptr);

    bool updated = false;
    const int trackLimit = p.maxSuccessfulVisualUpdates;
    if (ekfInit && !ekfInit->isDone() && !vioFrames.empty() && vioFrames.front() && vioFrames.front()->camera) {
        const bool ok = ekfInit->initialize(
            *ekf, *trackStore, *vioFrames.front()->camera, trackerOutput.features, vioFrames, frameSet);
        // Once it gives up, this frame already gets the ordinary visual
        // update: a scene that never shows enough stereo points still
        // tracks.
        if (!ekfInit->hasGivenUp()) {
            updateOffered = trackLimit;
            updateUsed = ok ? trackLimit : 0;
            updated = true;
        }
    }
    if (!updated && (keyFrame || p.visualUpdateOnNonKeyFrames)) {
        const TrackUpdateRequest request{preparedFrames, trackerOutput.features, updateCandidates, mapPoints(),
            trackToMapPoint(), keyFrame, quality.isTracking(), {}, nullptr};
        visualUpdate->trackUpdate(*ekf, *trackStore, request, updateSummary);
        updateOffered = updateSummary.attempted;
        updateUsed = updateSummary.updated;
        for (const int trackId : updateSummary.rejectedTrackIds) trackerControl->removeTrack(trackId);
        for (const VisualUpdatePoint& point : updateSummary.points) {
            PointFeature feature;
            feature.id = point.trackId;
            feature.kind = point.kind;
            feature.pixelX = point.pixel[0];
            feature.pixelY = point.pixel[1];
            feature.position = point.position;
            pointList.push_back(feature);
        }
        updated = true;
    }
    if (updated && keyFrame) {
        lastKeyFrameResult = updateUsed;
        quality.updateOutliers(updateOffered, updateUsed, t, frameRate->getFps());
    }
}

}  // namespace odometry
