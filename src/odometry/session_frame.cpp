/*
 * Processes the current sample's frame set. It records the frame as the track store's newest, and
 * returns NO_OUTPUT when the set has no VIO frames. Otherwise it prepares the frames for the VIO
 * adapter and extends the filter's pose trail. It then fills `out` with the pose at the sample
 * time, stationarity flags and the point cloud.
 */
#include "odometry/session_implementation.hpp"

namespace odometry {

BackEnd::ProcessResult SessionImplementation::processFrame(const Optional<util::GnssConverter>& gnss, Output& out) {
    const tracker::FrameSet& frameSet = *sample.frameSet;
    const double t = sample.imu.time;

    // The frame being processed is the track store's newest entry.
    trackStore->setNewestFrame(frameSet.frameNumber, t, frameSet.receivedTime);
    if (!frameSet.hasAnyVioFrames()) return NO_OUTPUT;

    frameSet.getVioFrames(vioFrames);
    // Marks the transformer ready with the first frame's imu-to-camera; the SLAM handler's pose
    // conversions fail until it is ready.
    if (transformer && !vioFrames.empty() && vioFrames.front()) {
        transformer->imuToCamera = vioFrames.front()->getImuToCamera();
        transformer->ready = true;
    }
    hasLastFrameTime = true;
    lastFrameTime = frameSet.time;
    preparedFrames.assign(vioFrames.begin(), vioFrames.end());
    vioAdapter->prepareFrame(preparedFrames);

    context->trackingQuality->updateStatus(trackerOutput.stationary, t);

    // The frame's pose joins the trail; the track store picks the pose the
    // filter drops.
    const int dropped = trackStore->pushFrame(frameSet.frameNumber, t, frameSet.receivedTime);
    // The trail index is one below the track-store index, matching trackStoreIndex - 1 in the SLAM
    // handler.
    ekf->augmentPoseTrail(dropped - 1);

    out.tag = frameSet.tag;
    outputAtTime(t, out, false);
    if (gnss) out.gnssConverter = gnss;
    out.stationaryVisual = trackerOutput.stationary;
    out.stationaryImu = ekf->isStationary();
    // Updated only while tracking, so it keeps the last tracked position once tracking is lost.
    if (context->trackingQuality->isTracking()) lastTrackedPosition_ = ekf->position();
    out.pointCloud = outputPointCloud();
    return OUTPUT;
}

}  // namespace odometry
