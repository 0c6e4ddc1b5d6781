/*
 * Turns the session filter's state into `Output` records and builds each frame's point cloud.
 * outputAtTime runs four steps in a fixed order. It first takes the state from sourceFilter, which
 * is either the session filter itself or, with a transformer, a copy moved into SLAM coordinates.
 * It then adds the pose trail, then the motion, which reads the trail already written into `out`,
 * and finally the status. Pose trails come from the transformer's pool when there is one, and from
 * the assembler's own pool otherwise. Point clouds come from the context's pool. The inertial work
 * buffers are members, so they persist across calls.
 */
#include "odometry/session/output_assembler.hpp"

#include <Eigen/Geometry>

#include "odometry/filter/trail_slot.hpp"
#include "util/error.hpp"
#include "util/rotation.hpp"

namespace odometry {

OutputAssembler::OutputAssembler(const Parameters& parameters, SessionContext& context, const EKF& ekf,
    const TrackStore& trackStore, CoordinateTransformer* transformer, const SlamHandler* slamHandler)
    : parameters_(parameters),
      context_(context),
      ekf_(ekf),
      trackStore_(trackStore),
      transformer_(transformer),
      slamHandler_(slamHandler),
      poseTrailPool_("backend pose trail") {}

void OutputAssembler::outputAtTime(double t, Output& out, bool interpolate, bool initialized) {
    out.time = t;
    const EKF& source = sourceFilter();
    out.setFromEkf(source, trackStore_, poseTrailPool().acquire());
    addPoseTrail(out);
    // Motion reads trail entries from `out`, so it is skipped when no trail pose was added.
    if (out.poseTrailSize() > 0) addMotion(t, out, interpolate);
    addStatus(out, initialized);
}

const EKF& OutputAssembler::sourceFilter() {
    if (!transformer_) return ekf_;
    // The session filter is never modified. Its inertial mean and covariance are copied into the
    // transformer's filter, and only that copy is moved to the SLAM pose.
    ekf_.inertialState(inertialMean_, inertialCovariance_);
    EKF& moved = transformer_->filter();
    moved.setInertialState(inertialMean_, inertialCovariance_);
    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
    transformer_->toSlam(moved.position(), moved.orientation(), position, orientation);
    moved.transformToPose(position, orientation, -1);
    return moved;
}

util::Allocator<Output::PoseTrail>& OutputAssembler::poseTrailPool() {
    // The transformer belongs to the SessionContext, so its pool outlives a session rebuild, while
    // poseTrailPool_ dies with this assembler.
    return transformer_ ? transformer_->poseTrailPool() : poseTrailPool_;
}

void OutputAssembler::addPoseTrail(Output& out) {
    // Trail entries run from 0 to frameCount − 2. For example, 5 frames give entries 0..3. A store
    // holding a single frame adds no trail pose.
    const int trailEntries = trackStore_.frameCount() - 1;
    for (int e = 0; e < trailEntries; ++e) {
        Eigen::Vector3d position = ekf_.trailPosition(e);
        Eigen::Vector4d orientation = ekf_.trailOrientation(e);
        if (transformer_) {
            // Each trail pose is converted from the session filter's odometry-frame values, not
            // read from the moved filter.
            transformer_->toSlam(ekf_.trailPosition(e), ekf_.trailOrientation(e), position, orientation);
        }
        const double norm = orientation.norm();
        // The quaternion is renormalised after the conversion. A zero quaternion is left as it is
        // to avoid dividing by zero.
        if (norm > 0) orientation /= norm;
        // The track-store frame matching trail entry e supplies the pose's time and frame id.
        const int frame = TrailSlot::ofPose(e).storeFrame();
        out.addPoseTrailPose(e, trackStore_.secondTimeAt(frame), trackStore_.frameIdAt(frame), position, orientation);
    }
}

void OutputAssembler::addMotion(double t, Output& out, bool interpolate) {
    double now = 0;
    // A filter without a current time is treated as a check failure and throws.
    if (!ekf_.currentTime(now)) util::throwCheckFailure(1263);
    // Interpolation happens only for t strictly before the filter time. Otherwise the rate is the
    // rotation from trail entry 1 to the current orientation over their time gap, and with fewer
    // than two trail entries no rate is set here.
    if (interpolate && t < now) {
        interpolatePose(t, now, out);
    } else if (out.poseTrailSize() >= 2) {
        out.angularVelocity =
            util::angularVelocity(out.poseTrailOrientation(1), out.orientation(), now - out.poseTrailTime(1))
                .cast<float>();
    }
}

void OutputAssembler::interpolatePose(double t, double now, Output& out) {
    double newerTime = now;
    Eigen::Vector3d newerPosition = out.position();
    Eigen::Vector4d newerOrientation = out.orientation();
    // Walks the trail newest first, with `newer` starting as the current pose at `now`. For
    // example, with now 1.0, trail times 0.9 and 0.8, and t 0.85, entry 1 is the first older than
    // t, giving x = 0.05 / 0.1 = 0.5. If no entry is older than t, `out` keeps the current pose.
    for (int e = 0; e < out.poseTrailSize(); ++e) {
        const double olderTime = out.poseTrailTime(e);
        if (olderTime < t) {
            const Eigen::Vector3d olderPosition = out.poseTrailPosition(e);
            const Eigen::Vector4d olderOrientation = out.poseTrailOrientation(e);
            double x = t - olderTime;
            // This guards against a zero or negative span. In that case x stays the raw time
            // difference.
            if (olderTime < newerTime) x /= newerTime - olderTime;
            out.setPosition(olderPosition + (newerPosition - olderPosition) * x);
            out.setOrientation(util::slerp(olderOrientation, newerOrientation, x));
            // The rate covers the whole bracketing interval, not just the part up to t.
            out.angularVelocity =
                util::angularVelocity(olderOrientation, newerOrientation, newerTime - olderTime).cast<float>();
            return;
        }
        newerTime = olderTime;
        newerPosition = out.poseTrailPosition(e);
        newerOrientation = out.poseTrailOrientation(e);
    }
}

void OutputAssembler::addStatus(Output& out, bool initialized) {
    TrackingQualityEstimator& quality = *context_.trackingQuality;
    out.status = quality.status();
    out.trackingQuality = quality.quality();
    // A tracking odometry not yet placed in the SLAM's map (a loaded one, or
    // the map after a reset) reports INIT until the SLAM relocalises it.
    // Feedback from the SLAM does not hold tracking back otherwise.
    out.relocalizing = out.status == STATUS_TRACKING && slamHandler_ && slamHandler_->relocalizing();
    out.worldIndex = slamHandler_ ? slamHandler_->worldIndex() : 0;
    // A tracking status becomes INIT while the SLAM relocalises. It also becomes INIT before
    // global initialisation when relocalizationStatus is set. Other statuses pass through
    // unchanged.
    if (out.status == STATUS_TRACKING &&
        (out.relocalizing || (!initialized && parameters_.odometry.relocalizationStatus))) {
        out.status = STATUS_INIT;
    }
    // The session's frame output overwrites this with the frame processor's visual stationarity.
    out.stationaryVisual = false;
    out.stationaryImu = ekf_.isStationary();
    out.globalOutputReady = initialized;
}

std::shared_ptr<Output::PointList> OutputAssembler::pointCloud(
    const Output::PointList& pointList, const SlamMapPoints& mapPoints, const TrackToMapPoint& trackToMapPoint) {
    std::shared_ptr<Output::PointList> cloud = context_.pointCloudPool.acquire();
    // Without a transformer, the identity keeps the points in odometry coordinates.
    const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
    // The SLAM path is chosen by whether a SLAM handler exists, not by whether mapPoints is empty.
    fillOutputPointCloud(*cloud, pointList, slamHandler_ != nullptr, mapPoints, trackToMapPoint, trackStore_,
        transformer_ ? transformer_->slamFromOdometry : identity);
    return cloud;
}

void fillOutputPointCloud(Output::PointList& cloud, const Output::PointList& pointList, bool slam,
    const SlamMapPoints& mapPoints, const TrackToMapPoint& trackToMapPoint, const TrackStore& trackStore,
    const Eigen::Matrix4d& slamFromOdometry) {
    cloud.clear();
    if (!slam) {
        // Without SLAM, the visual points are copied as they are and the coordinate transform
        // below is not applied.
        cloud = pointList;
        return;
    }
    for (const SlamMapPoint& m : mapPoints) {
        Eigen::Vector2f pixel(-1, -1);
        int index = 0;
        int tag = 0;
        const bool seen = trackStore.findTrackPixel(m.trackId, pixel, index, tag);
        // The odometry's own point of the track is listed instead.
        if (seen && tag != 0) continue;
        PointFeature point;
        // A map point without a track gets its negated map id. For example, map point 7 with
        // trackId −1 becomes id −7.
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
        // A visual point whose track has a map-point entry is left out, since that track is
        // covered by the map-point list above.
        if (trackToMapPoint.count(point.id) == 0) cloud.push_back(point);
    }
    for (PointFeature& point : cloud) {
        // Every listed point, map or visual, is moved last by the homogeneous 4×4 transform.
        point.position = (slamFromOdometry * point.position.homogeneous()).head<3>();
    }
}

}  // namespace odometry
