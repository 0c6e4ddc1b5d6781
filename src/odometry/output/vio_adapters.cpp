/*
 * Implements three views of back-end state. One reads the EKF filter's trail and the track store
 * afresh at every call. One reads a stored copy of the optimiser's last output, whose trail
 * predict can replace with a single pose. One reports nothing. Both real adapters answer
 * track-point lookups through the shared lookupTrackPoint, which turns parameters into
 * trackPoint's bounds, and the optimiser's adapter answers trail-time queries with
 * scanNearestTrailPose. For the EKF adapter, prepareFrame has to run for a frame before
 * trackPoint, since world points are built from the camera poses it caches.
 */
#include "odometry/output/vio_adapters.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>

#include <absl/container/flat_hash_map.h>

#include "odometry/filter/ekf.hpp"
#include "odometry/filter/trail_slot.hpp"
#include "odometry/geometry/observation_camera_poses.hpp"
#include "odometry/tracks/track_store.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frames/frame.hpp"
#include "triangulation/two_view_triangulation.hpp"
#include "util/error.hpp"
#include "util/pose_matrix.hpp"

namespace odometry {

// minVisualPointDistance serves both as the triangulation distance floor and as the range floor
// for stored points, so with 0.5 a stored stereo point 0.4 m from its camera is refused as well.
bool lookupTrackPoint(const OpticalFlowPredictorCallbacks& callbacks, int trackId, const Parameters& parameters,
    bool noTriangulation, Eigen::Vector3d& p_world) {
    const bool allowTriangulation = !parameters.tracker.useStereo && !noTriangulation;
    const double minDistance = parameters.odometry.minVisualPointDistance;
    return callbacks.trackPoint(
        trackId, allowTriangulation, minDistance, minDistance, parameters.odometry.maxVisualPointDistance, p_world);
}

// One linear pass keeps the first index with the smallest |trailTime(i) − t|; the strict
// comparison stops a later tie from replacing it. With an empty trail the loop never runs, yet
// trailTime(0) is still read by the checks below.
std::pair<bool, int> scanNearestTrailPose(const VioAdapter& adapter, double t, double maxDifference) {
    const int n = adapter.trailSize();
    int nearest = 0;
    double nearestDifference = 0;
    for (int i = 0; i < n; ++i) {
        const double difference = std::abs(adapter.trailTime(i) - t);
        if (i == 0 || difference < nearestDifference) {
            nearest = i;
            nearestDifference = difference;
        }
    }
    const double nearestTime = adapter.trailTime(nearest);
    // The last index is treated as the oldest pose, and a time earlier than it is refused however
    // near. With times 10, 9, 8 and t = 7.5 the nearest is index 2 and t < 8, so nothing is found;
    // t = 8.4 gives (true, 2).
    if (nearest == n - 1 && t < nearestTime) return {false, 0};
    // Written so that a NaN difference is refused too.
    if (maxDifference > 0 && !(std::abs(t - nearestTime) <= maxDifference)) return {false, 0};
    return {true, nearest};
}

namespace {

// Holds only references and caches, so every answer reflects the filter and track store at the
// moment of the call. Track points also depend on the poses cached by the last prepareFrame.
class EKFVioAdapterImpl : public EKFVioAdapter {
public:
    EKFVioAdapterImpl(const EKF& ekf, const TrackStore& trackStore) : ekf_(ekf), trackStore_(trackStore) {}

    bool isTracking() const final { return true; }

    Eigen::Matrix4d cameraPose(const Eigen::Matrix4d& imuToCamera) const final {
        return util::inversePoseTimes(ekf_.trailPosition(-1), ekf_.trailOrientation(-1), imuToCamera);
    }

    Eigen::Matrix4d previousCameraPose(const Eigen::Matrix4d& imuToCamera) const final {
        return util::inversePoseTimes(ekf_.trailPosition(0), ekf_.trailOrientation(0), imuToCamera);
    }

    bool trackPoint(int trackId, bool allowTriangulation, double minDistance, double minRange, double maxRange,
        Eigen::Vector3d& p_world) const final {
        int index = 0;
        int camera = 0;
        Eigen::Vector3d p_camera;
        // A stored point wins. Triangulation is tried only when there is none and it is allowed,
        // and a refusal from either ends the lookup with false.
        if (!trackStore_.findTrackPoint(trackId, index, camera, p_camera)) {
            if (!allowTriangulation) return false;
            if (!triangulate(trackId, minDistance, index, camera, p_camera)) return false;
        }
        // The range bounds apply to stored and triangulated points alike and are measured from the
        // observing camera.
        const double range = p_camera.norm();
        if (minRange > 0 && range < minRange) return false;
        if (maxRange > 0 && range > maxRange) return false;
        const ObservationCameraPose* pose = preparedPose(camera, index);
        if (!pose) return false;
        // The prepared rotation maps world to camera and centre is the camera centre in the world,
        // so Rᵀ p + c undoes p = R (X − c), the same relation triangulate uses.
        p_world = pose->rotation.transpose() * p_camera + pose->centre;
        return true;
    }

    Eigen::Vector3d velocity() const final { return ekf_.velocity(); }

    std::pair<bool, int> nearestTrailPose(double t, double maxDifference) const final {
        // The frame is found through the track store's time lookup rather than by scanning the
        // trail. Its store entry is mapped to a filter trail pose, and the tolerance is checked
        // against that pose's time in the same NaN-refusing form as scanNearestTrailPose.
        const std::optional<int> index = trackStore_.findFrameIndexByTime(t);
        if (!index) return {false, 0};
        const int candidate = TrailSlot::ofStoreFrame(*index).pose();
        if (maxDifference > 0 && !(std::abs(t - ekf_.trailTime(candidate)) <= maxDifference)) return {false, 0};
        return {true, candidate};
    }

    // Store entry 0 belongs to the current pose rather than a trail pose, so the trail is one
    // shorter than the store.
    int trailSize() const final { return trackStore_.frameCount() - 1; }
    Eigen::Vector3d trailPosition(int i) const final { return ekf_.trailPosition(i); }
    Eigen::Vector4d trailOrientation(int i) const final { return ekf_.trailOrientation(i); }
    double trailTime(int i) const final { return ekf_.trailTime(i); }
    double trailSecondTime(int i) const final { return trackStore_.secondTimeAt(TrailSlot::ofPose(i).storeFrame()); }
    int trailFrameId(int i) const final { return trackStore_.frameIdAt(TrailSlot::ofPose(i).storeFrame()); }

    // poses_ only grows. Lists for cameras beyond this frame's count stay allocated but are
    // cleared and fenced off by preparedCameras_. A null frame leaves its camera's list empty, so
    // lookups for that camera fail in preparedPose.
    void prepareFrame(const std::vector<const tracker::Frame*>& frames) const final {
        const std::size_t cameraCount = frames.size();
        if (poses_.size() < cameraCount) poses_.resize(cameraCount);
        for (auto& cameraPoses : poses_) cameraPoses.clear();
        preparedCameras_ = cameraCount;
        for (std::size_t k = 0; k < cameraCount; ++k) {
            if (!frames[k]) continue;
            const Eigen::Matrix4d imuToCamera = frames[k]->getImuToCamera();
            // frameIndices_ is refilled for each camera with that camera's store entries. Each
            // entry's trail pose becomes a camera pose through this frame's IMU-to-camera
            // transform and is written at the slot named by the entry's index.
            trackStore_.listFrameIndices(frameIndices_, static_cast<std::int64_t>(k));
            std::vector<ObservationCameraPose>& cameraPoses = poses_[k];
            cameraPoses.resize(frameIndices_.size());
            for (const auto& entry : frameIndices_) {
                const int trail = TrailSlot::ofStoreFrame(entry.first).pose();
                computeObservationCameraPose(ekf_.trailPosition(trail), ekf_.trailOrientation(trail), imuToCamera,
                    cameraPoses[static_cast<std::size_t>(entry.first)]);
            }
        }
    }

    bool lookupTrackPoint(
        int trackId, const Parameters& parameters, bool noTriangulation, Eigen::Vector3d& p_world) const final {
        return odometry::lookupTrackPoint(*this, trackId, parameters, noTriangulation, p_world);
    }

private:
    // The prepared pose of a camera at a track-store entry; null when none
    // was prepared.
    const ObservationCameraPose* preparedPose(int camera, int index) const {
        // Refuses negative ids, cameras outside the last prepareFrame, and entries beyond the list
        // it sized.
        if (camera < 0 || static_cast<std::size_t>(camera) >= preparedCameras_) return nullptr;
        const std::vector<ObservationCameraPose>& cameraPoses = poses_[static_cast<std::size_t>(camera)];
        if (index < 0 || static_cast<std::size_t>(index) >= cameraPoses.size()) return nullptr;
        return &cameraPoses[static_cast<std::size_t>(index)];
    }

    // The track's point in the camera of its newest observation, from that
    // observation and the oldest one; `index` and `camera` name the newest.
    bool triangulate(int trackId, double minDistance, int& index, int& camera, Eigen::Vector3d& p_camera) const {
        // Both observations are looked up in one camera, the newest observation's. That camera is
        // A, the frame the point is returned in.
        int oldest = 0;
        Eigen::Vector2d newestPoint, oldestPoint;
        if (!trackStore_.findFirstAndLastObservation(trackId, index, oldest, camera, newestPoint, oldestPoint)) {
            return false;
        }
        const ObservationCameraPose* a = preparedPose(camera, index);
        const ObservationCameraPose* b = preparedPose(camera, oldest);
        if (!a || !b) return false;
        // X_A = R_A (X − c_A) and X = R_Bᵀ X_B + c_B give
        // cameraA_T_cameraB = [R_A R_Bᵀ, R_A (c_B − c_A)].
        Eigen::Matrix4d cameraA_T_cameraB = Eigen::Matrix4d::Identity();
        cameraA_T_cameraB.topLeftCorner<3, 3>() = a->rotation * b->rotation.transpose();
        cameraA_T_cameraB.block<3, 1>(0, 3) = a->rotation * (b->centre - a->centre);
        Eigen::Vector3d inverseDepth;  // (x/z, y/z, 1/z) in camera A
        if (!triangulateTwoBearings(newestPoint, oldestPoint, cameraA_T_cameraB, inverseDepth)) return false;
        // The negated test also refuses NaN. Dividing (x/z, y/z, 1) by 1/z recovers (x, y, z):
        // inverse depth (0.1, −0.2, 0.5) gives (0.2, −0.4, 2), about 2.05 m away.
        if (!(inverseDepth.z() > 0)) return false;
        p_camera = Eigen::Vector3d(inverseDepth.x(), inverseDepth.y(), 1.0) / inverseDepth.z();
        return p_camera.norm() >= minDistance;
    }

    const EKF& ekf_;
    const TrackStore& trackStore_;
    // What prepareFrame prepares: per camera of the last frame list, indexed
    // by track-store entry; lists beyond preparedCameras_ are stale.
    mutable std::vector<std::pair<int, std::int64_t>> frameIndices_;
    mutable std::vector<std::vector<ObservationCameraPose>> poses_;
    mutable std::size_t preparedCameras_ = 0;
};

// Keeps its own copy of the last Output plus an index of its points. trail_ is the one-pose list
// that predict builds; it is shared with output_ only after predict.
class AftVioAdapterImpl : public AftVioAdapter {
public:
    AftVioAdapterImpl() : trail_(std::make_shared<Output::PoseTrail>()) {}

    bool isTracking() const final { return output_.status == STATUS_TRACKING; }

    Eigen::Matrix4d cameraPose(const Eigen::Matrix4d& imuToCamera) const final {
        return util::inversePoseTimes(trailPosition(-1), trailOrientation(-1), imuToCamera);
    }

    Eigen::Matrix4d previousCameraPose(const Eigen::Matrix4d& imuToCamera) const final {
        return util::inversePoseTimes(trailPosition(0), trailOrientation(0), imuToCamera);
    }

    bool trackPoint(int trackId, bool, double, double, double, Eigen::Vector3d& p_world) const final {
        const auto it = points_.find(trackId);
        if (it == points_.end()) return false;
        p_world = it->second;
        return true;
    }

    Eigen::Vector3d velocity() const final { return output_.velocity(); }

    std::pair<bool, int> nearestTrailPose(double t, double maxDifference) const final {
        return scanNearestTrailPose(*this, t, maxDifference);
    }

    // While not tracking the trail is reported empty, though trailPosition and the other accessors
    // still answer from output_ for any index.
    int trailSize() const final { return output_.status == STATUS_TRACKING ? output_.poseTrailSize() : 0; }

    Eigen::Vector3d trailPosition(int i) const final {
        return useCurrent(i) ? output_.position() : output_.poseTrailPosition(i);
    }

    Eigen::Vector4d trailOrientation(int i) const final {
        return useCurrent(i) ? output_.orientation() : output_.poseTrailOrientation(i);
    }

    double trailTime(int i) const final { return useCurrent(i) ? output_.time : output_.poseTrailTime(i); }

    double trailSecondTime(int) const final { util::throwCheckFailure(69); }

    int trailFrameId(int i) const final {
        return useCurrent(i) ? output_.tag : static_cast<int>(output_.poseTrailFrameId(i));
    }

    void prepareFrame(const std::vector<const tracker::Frame*>&) const final {}

    bool lookupTrackPoint(
        int trackId, const Parameters& parameters, bool noTriangulation, Eigen::Vector3d& p_world) const final {
        return odometry::lookupTrackPoint(*this, trackId, parameters, noTriangulation, p_world);
    }

    // The old track points are dropped first, so an output without a point cloud leaves no points
    // at all.
    void setOutput(const Output& output) final {
        output_ = output;
        points_.clear();
        if (!output_.pointCloud) return;
        for (const PointFeature& point : *output_.pointCloud) {
            if (point.id >= 0) points_[point.id] = point.position;
        }
    }

    // The current pose is saved before it is overwritten, since it becomes the trail's only entry.
    // output_ releases its trail before use_count is read; otherwise its own share from the
    // previous predict would push the count above 1 and force a new list on every call. A trail
    // that came from setOutput is released, not cleared.
    void predict(double t, const Eigen::Vector3d& position, const Eigen::Vector4d& orientation) final {
        Output::PoseTrailPose last;
        last.time = output_.time;
        last.frameNumber = output_.tag;
        last.position = output_.position();
        last.orientation = output_.orientation();
        // The list may still be held by an output copied from this one; such
        // a holder keeps its contents.
        output_.setPoseTrail(nullptr);
        if (trail_.use_count() > 1) trail_ = std::make_shared<Output::PoseTrail>();
        trail_->clear();
        trail_->push_back(last);
        output_.setPosition(position);
        output_.setOrientation(orientation);
        output_.setPoseTrail(trail_);
        output_.time = t;
    }

private:
    // Index −1, or any index when the output carries no trail, reads the output's own pose, time
    // and tag.
    bool useCurrent(int i) const { return i == -1 || output_.poseTrailSize() == 0; }

    Output output_;
    std::shared_ptr<Output::PoseTrail> trail_;
    absl::flat_hash_map<std::int32_t, Eigen::Vector3d> points_;
};

class DisabledOpticalFlowPredictor : public OpticalFlowPredictorCallbacks {
public:
    // Gives constant answers whatever is asked: identity poses and no track points.
    bool isTracking() const final { return false; }
    Eigen::Matrix4d cameraPose(const Eigen::Matrix4d&) const final { return Eigen::Matrix4d::Identity(); }
    Eigen::Matrix4d previousCameraPose(const Eigen::Matrix4d&) const final { return Eigen::Matrix4d::Identity(); }
    bool trackPoint(int, bool, double, double, double, Eigen::Vector3d&) const final { return false; }
};

}  // namespace

std::unique_ptr<EKFVioAdapter> EKFVioAdapter::build(const EKF& ekf, const TrackStore& trackStore) {
    return std::make_unique<EKFVioAdapterImpl>(ekf, trackStore);
}

// The parameters are not read; the adapter starts with an empty trail list and a
// default-constructed Output.
std::unique_ptr<AftVioAdapter> AftVioAdapter::build(const Parameters&) { return std::make_unique<AftVioAdapterImpl>(); }

std::unique_ptr<OpticalFlowPredictorCallbacks> buildDisabledOpticalFlowPredictor() {
    return std::make_unique<DisabledOpticalFlowPredictor>();
}

}  // namespace odometry
