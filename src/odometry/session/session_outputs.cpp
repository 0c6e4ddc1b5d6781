/*
 * Fills a frame's Output from the filter and the track store, builds its point cloud and answers
 * the session's status queries. outputAtTime takes the current pose from the session's filter or,
 * with a transformer, from the transformer's filter after it receives the session filter's
 * inertial state and is moved into SLAM coordinates. It then adds the trail poses, can interpolate
 * back to an earlier time and sets the tracking status. fillOutputPointCloud merges SLAM map
 * points with the visual update's points. The remaining methods are short reads of the filter, the
 * context's VIO initialiser and its tracking-quality estimator.
 */
#include <sstream>

#include <Eigen/Geometry>

#include "odometry/filter/trail_slot.hpp"
#include "odometry/session/session_implementation.hpp"
#include "util/error.hpp"
#include "util/rotation.hpp"

namespace odometry {

void SessionImplementation::outputAtTime(double t, Output& out, bool interpolate) {
    out.time = t;

    // The source: the session's filter, or its state moved into SLAM
    // coordinates in the transformer's filter.
    EKF* source = ekf.get();
    util::Allocator<Output::PoseTrail>* pool = &poseTrailPool;
    if (transformer) {
        // The inertial mean and covariance pass through the reused work buffers into the
        // transformer's filter, so only that filter is moved into SLAM coordinates and the
        // session's own filter keeps its frame.
        ekf->inertialState(inertialMean, inertialCovariance);
        EKF& moved = transformer->filter();
        moved.setInertialState(inertialMean, inertialCovariance);
        Eigen::Vector3d position;
        Eigen::Vector4d orientation;
        transformer->toSlam(moved.position(), moved.orientation(), position, orientation);
        moved.transformToPose(position, orientation, -1);
        source = &moved;
        pool = &transformer->poseTrailPool();
    }
    out.setFromEkf(*source, *trackStore, pool->acquire());

    // The past frames' poses, newest first.
    const int trailEntries = trackStore->frameCount() - 1;
    for (int e = 0; e < trailEntries; ++e) {
        Eigen::Vector3d position = ekf->trailPosition(e);
        Eigen::Vector4d orientation = ekf->trailOrientation(e);
        // The trail pose is read from the session's filter and only converted here, since the
        // transformer's filter gets just the inertial state.
        if (transformer) transformer->toSlam(ekf->trailPosition(e), ekf->trailOrientation(e), position, orientation);
        const double norm = orientation.norm();
        // A zero-norm quaternion is left as it is rather than divided by zero.
        if (norm > 0) orientation /= norm;
        // The pose's time and frame id come from the track-store frame that TrailSlot pairs with
        // trail pose e.
        const int frame = TrailSlot::ofPose(e).storeFrame();
        out.addPoseTrailPose(e, trackStore->secondTimeAt(frame), trackStore->frameIdAt(frame), position, orientation);
    }

    if (out.poseTrailSize() > 0) {
        double now = 0;
        // A filter with no current time is a check failure and throws.
        if (!ekf->currentTime(now)) util::throwCheckFailure(1263);
        // The trail is walked newest first. Example: now 1.0, trail times 0.9 and 0.8, t 0.85:
        // entry 0 (0.9) is not older, so it becomes the newer end; entry 1 (0.8) is, giving x =
        // 0.05 / 0.1 = 0.5, halfway between them. If no trail pose is older than t, the current
        // pose stays.
        if (interpolate && t < now) {
            // Between the newest trail pose older than t and the pose after it.
            double newerTime = now;
            Eigen::Vector3d newerPosition = out.position();
            Eigen::Vector4d newerOrientation = out.orientation();
            for (int e = 0; e < out.poseTrailSize(); ++e) {
                const double olderTime = out.poseTrailTime(e);
                if (olderTime < t) {
                    const Eigen::Vector3d olderPosition = out.poseTrailPosition(e);
                    const Eigen::Vector4d olderOrientation = out.poseTrailOrientation(e);
                    double x = t - olderTime;
                    // Scaling only when the times increase keeps it from dividing by zero.
                    if (olderTime < newerTime) x /= newerTime - olderTime;
                    out.setPosition(olderPosition + (newerPosition - olderPosition) * x);
                    out.setOrientation(util::slerp(olderOrientation, newerOrientation, x));
                    out.angularVelocity =
                        util::angularVelocity(olderOrientation, newerOrientation, newerTime - olderTime).cast<float>();
                    break;
                }
                newerTime = olderTime;
                newerPosition = out.poseTrailPosition(e);
                newerOrientation = out.poseTrailOrientation(e);
            }
        } else if (out.poseTrailSize() >= 2) {
            out.angularVelocity =
                util::angularVelocity(out.poseTrailOrientation(1), out.orientation(), now - out.poseTrailTime(1))
                    .cast<float>();
        }
    }

    TrackingQualityEstimator& quality = *context->trackingQuality;
    out.status = quality.status();
    out.trackingQuality = quality.quality();
    const bool slamFeedsOdometry = slamHandler && slamHandler->feedsOdometry();
    // A tracking status reads as INIT until the session is initialised, when SLAM feeds the
    // odometry or relocalizationStatus is set.
    if (out.status == STATUS_TRACKING && !initialized &&
        (slamFeedsOdometry || parameters.odometry.relocalizationStatus)) {
        out.status = STATUS_INIT;
    }
    // frameOutput overwrites this with the tracker's verdict for frame outputs.
    out.stationaryVisual = false;
    out.stationaryImu = ekf->isStationary();
    out.globalOutputReady = initialized;
}

std::shared_ptr<Output::PointList> SessionImplementation::outputPointCloud() {
    std::shared_ptr<Output::PointList> cloud = context->pointCloudPool.acquire();
    const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
    // Without a transformer the identity leaves positions in odometry coordinates.
    fillOutputPointCloud(*cloud, pointList, slamHandler != nullptr, mapPoints(), trackToMapPoint(), *trackStore,
        transformer ? transformer->slamFromOdometry : identity);
    return cloud;
}

void fillOutputPointCloud(Output::PointList& cloud, const Output::PointList& pointList, bool slam,
    const SlamMapPoints& mapPoints, const TrackToMapPoint& trackToMapPoint, const TrackStore& trackStore,
    const Eigen::Matrix4d& slamFromOdometry) {
    cloud.clear();
    if (!slam) {
        // Without SLAM the points are copied unchanged; no coordinate transform is applied.
        cloud = pointList;
        return;
    }
    for (const SlamMapPoint& m : mapPoints) {
        Eigen::Vector2f pixel(-1, -1);
        int index = 0;
        int tag = 0;
        // Reports whether the store's newest entries hold the map point's track, with its pixel
        // and tag.
        const bool seen = trackStore.findTrackPixel(m.trackId, pixel, index, tag);
        // The odometry's own point of the track is listed instead.
        if (seen && tag != 0) continue;
        PointFeature point;
        // A map point without a track, say id 7, gets id −7 so it cannot clash with a track id.
        point.id = m.trackId >= 0 ? m.trackId : -m.id;
        point.kind = 3;
        if (seen) {
            point.pixelX = pixel.x();
            point.pixelY = pixel.y();
        }
        point.position = m.position;
        cloud.push_back(point);
    }
    for (const PointFeature& point : pointList) {
        // A visual-update point whose track has a map point is left out.
        if (trackToMapPoint.count(point.id) == 0) cloud.push_back(point);
    }
    for (PointFeature& point : cloud) {
        // Each position is taken through slamFromOdometry as a homogeneous point.
        point.position = (slamFromOdometry * point.position.homogeneous()).head<3>();
    }
}

std::string SessionImplementation::statusText() {
    std::ostringstream text;
    const int last = trackStore->frameCount() - 1;
    // The trail length is the time between store entry 0 and the last entry.
    text << ekf->debugString() << ", trail len (s) " << trackStore->frameTimeAt(0) - trackStore->frameTimeAt(last);
    const std::string status = context->trackingQuality->statusName();
    if (!status.empty()) text << ", " << status;
    return text.str();
}

void SessionImplementation::connectDebugAPI(DebugAPI& debugApi) {
    context->debugApi = &debugApi;
    // Without a publisher only the API pointer is kept for later use.
    if (debugApi.publisher) handDebugPublisher(debugApi.publisher);
}

void SessionImplementation::handDebugPublisher(DebugPublisher* publisher) {
    pointCloudHandler->setDebugPublisher(publisher);
    visualUpdate->setVisualizer(publisher);
    // The stereo initialiser may be absent.
    if (ekfInit) ekfInit->setDebugPublisher(publisher);
    trackerControl->setDebugPublisher(publisher);
    context->trackingQuality->setDebugPublisher(publisher);
}

bool SessionImplementation::isInitializing() { return !context->vioInit->isInitialized(); }

void SessionImplementation::setInitialPose(const InitialPose& pose) {
    VioInit& vioInit = *context->vioInit;
    // Once VIO initialisation is done, a later initial pose is ignored.
    if (vioInit.isInitialized()) return;
    slam::PoseSample poseSample;
    poseSample.time = pose.time;
    poseSample.position = pose.position;
    poseSample.orientation = pose.orientation;
    // The pose and velocity go in with identity covariances, the pose marked as a GNSS sample.
    poseSample.positionCovariance = Eigen::Matrix3d::Identity();
    poseSample.kind = slam::PoseSample::GNSS;
    VelocitySample velocity;
    velocity.time = pose.time;
    velocity.velocity = pose.velocity;
    velocity.velocityCovariance = Eigen::Matrix3d::Identity();
    vioInit.addPoseSample(poseSample);
    vioInit.addVelocity(velocity);
    vioInit.setInitialPoseGiven(true);
}

void SessionImplementation::restartInitialization(
    const Eigen::Vector3d& position, const Eigen::Vector4d& orientation, bool global) {
    // A new initialiser replaces the context's one; the visualiser is reattached because the new
    // one starts without it.
    context->vioInit = VioInit::build(parameters, position, orientation, false, global);
    lastTrackedPosition_ = position;
    context->vioInit->setVisualizer(context->debugPublisher());
}

double SessionImplementation::timeShift() { return ekf->timeShift(); }

TrackingLevel SessionImplementation::trackingLevel() {
    if (!initialized) return TRACKING_LEVEL_NOT_TRACKING;
    const TrackingQualityEstimator& quality = *context->trackingQuality;
    if (!quality.isTrackingOrDegraded()) return TRACKING_LEVEL_NOT_TRACKING;
    // Good tracking needs cameraTrailLength + 1 store frames, e.g. 9 for a length of 8; fewer
    // gives DEGRADED.
    const bool fullTrail = trackStore->frameCount() >= parameters.odometry.cameraTrailLength + 1;
    return !quality.isTracking() || !fullTrail ? TRACKING_LEVEL_DEGRADED : TRACKING_LEVEL_GOOD;
}

bool SessionImplementation::isInitialized() { return initialized; }

bool SessionImplementation::hasExternalPose() {
    return parameters.odometry.reportExternalPose && context->externalPoseState &&
        context->externalPoseState->isActive();
}

Eigen::Vector3d SessionImplementation::lastTrackedPosition() { return lastTrackedPosition_; }

bool SessionImplementation::filterIsFinite() const {
    // Only the covariance diagonal is checked for non-finite values.
    return ekf->state().allFinite() && ekf->covariance().diagonal().allFinite();
}

Eigen::Vector4d SessionImplementation::orientation() { return ekf->orientation(); }

}  // namespace odometry
