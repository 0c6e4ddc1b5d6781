/*
 * Queries and controls of SessionImpl outside per-sample processing. These cover output at a time,
 * status text, debug wiring, initial-pose injection, initialisation restart and tracking level.
 */
#include <sstream>

#include "odometry/session/session_impl.hpp"

namespace odometry {

void SessionImpl::outputAtTime(double t, Output& out, bool interpolate) {
    outputAssembler->outputAtTime(t, out, interpolate, initialized);
}

std::string SessionImpl::statusText() {
    std::ostringstream text;
    const int last = trackStore->frameCount() - 1;
    // The trail length is the time of frame 0 minus the time of the last frame. For example, 2.0 −
    // 1.5 gives 0.5 s.
    text << ekf->debugString() << ", trail len (s) " << trackStore->frameTimeAt(0) - trackStore->frameTimeAt(last);
    const std::string status = context->trackingQuality->statusName();
    if (!status.empty()) text << ", " << status;
    return text.str();
}

void SessionImpl::connectDebugAPI(DebugAPI& debugApi) {
    // The API is stored in the context, so it survives a rebuild.
    context->debugApi = &debugApi;
    if (debugApi.publisher) handDebugPublisher(debugApi.publisher);
    if (slamHandler) slamHandler->connectDebugAPI(debugApi);
}

void SessionImpl::handDebugPublisher(DebugPublisher* publisher) {
    pointCloudHandler->setDebugPublisher(publisher);
    frameProcessor->setDebugPublisher(publisher);
    context->trackingQuality->setDebugPublisher(publisher);
}

bool SessionImpl::isInitializing() { return !context->vioInit->isInitialized(); }

// An initial pose is ignored once the initialiser has finished.
void SessionImpl::setInitialPose(const InitialPose& pose) {
    VioInit& vioInit = *context->vioInit;
    if (vioInit.isInitialized()) return;
    slam::PoseSample poseSample;
    poseSample.time = pose.time;
    poseSample.position = pose.position;
    poseSample.orientation = pose.orientation;
    poseSample.positionCovariance = Eigen::Matrix3d::Identity();
    // The given pose enters the initialiser as a GNSS sample with unit covariance.
    poseSample.kind = slam::PoseSample::GNSS;
    VelocitySample velocity;
    velocity.time = pose.time;
    velocity.velocity = pose.velocity;
    velocity.velocityCovariance = Eigen::Matrix3d::Identity();
    vioInit.addPoseSample(poseSample);
    vioInit.addVelocity(velocity);
    vioInit.setInitialPoseGiven(true);
}

void SessionImpl::restartInitialization(
    const Eigen::Vector3d& position, const Eigen::Vector4d& orientation, bool global) {
    // The initialiser is replaced, but the `initialized` flag is left unchanged.
    context->vioInit = VioInit::build(parameters, position, orientation, false, global);
    lastTrackedPosition_ = position;
    context->vioInit->setVisualizer(context->debugPublisher());
}

double SessionImpl::timeShift() { return ekf->timeShift(); }

TrackingLevel SessionImpl::trackingLevel() {
    if (!initialized) return TRACKING_LEVEL_NOT_TRACKING;
    const TrackingQualityEstimator& quality = *context->trackingQuality;
    if (!quality.isTrackingOrDegraded()) return TRACKING_LEVEL_NOT_TRACKING;
    // A full trail needs cameraTrailLength + 1 frames. For example, length 8 needs 9 frames.
    const bool fullTrail = trackStore->frameCount() >= parameters.odometry.cameraTrailLength + 1;
    // The level is degraded when tracking quality is only degraded or when the trail is still
    // short.
    return !quality.isTracking() || !fullTrail ? TRACKING_LEVEL_DEGRADED : TRACKING_LEVEL_GOOD;
}

bool SessionImpl::isInitialized() { return initialized; }

bool SessionImpl::hasExternalPose() {
    return parameters.odometry.reportExternalPose && context->externalPoseState &&
        context->externalPoseState->isActive();
}

Eigen::Vector3d SessionImpl::lastTrackedPosition() { return lastTrackedPosition_; }

bool SessionImpl::filterIsFinite() const {
    // Only the state and the covariance diagonal are checked.
    return ekf->state().allFinite() && ekf->covariance().diagonal().allFinite();
}

Eigen::Vector4d SessionImpl::orientation() { return ekf->orientation(); }

}  // namespace odometry
