/*
 * Drives stereo initialisation of the filter over successive frames. initialize checks once for
 * overlapping camera pairs, caps how many frames it tries, then does one of two things. Without a
 * reference, establishReference collects world-frame reference points from the frame's camera-0
 * points. With one, solve matches the current features to those points and solves the camera pose
 * with FindPose. Each solved pose is turned back into an IMU position and orientation and applied
 * to the EKF as two tight updates, and the success count drives isDone. newestPoint supplies the
 * camera-0 points for both stages.
 */
#include "odometry/init/ekf_init.hpp"

#include <absl/container/flat_hash_map.h>
#include <Eigen/Geometry>

#include "estimation/find_pose.hpp"
#include "odometry/filter/trail_slot.hpp"
#include "tracker/frames/frame_set_config.hpp"
#include "triangulation/two_view_triangulation.hpp"
#include "util/error.hpp"
#include "util/pose_matrix.hpp"

namespace odometry {
namespace {

// A reference is kept only when at least this many features yield camera-0 points; with fewer, the
// next frame tries again.
constexpr std::size_t kMinReferencePoints = 20;
// Below this many correspondences the reference is dropped and the success count restarts.
constexpr std::size_t kMinCorrespondences = 3;

class EkfInitImplementation : public EkfInit {
public:
    explicit EkfInitImplementation(const Parameters& parameters)
        : findPose_(util::FindPose::build(parameters, parameters.odometry.stereoInitializerMinInliers, false)),
          parameters_(parameters) {}

    void setDebugPublisher(DebugPublisher* publisher) override { debugPublisher_ = publisher; }

    // Integer division: a trail length of 7 needs 3 successes, one of 20 needs 10.
    bool isDone() const override { return impossible_ || successes_ >= parameters_.odometry.cameraTrailLength / 2; }

    bool hasGivenUp() const override { return impossible_; }

    bool initialize(EKF& ekf, const TrackStore& trackStore, const tracker::Camera& camera,
        const std::vector<tracker::Feature>& features, const tracker::FrameSet::FrameList& vioFrames,
        const tracker::FrameSet& frameSet) override {
        // Once it has given up, every later call returns true, so the caller treats the step as
        // handled.
        if (impossible_) return true;
        // Overlaps are searched on the first call only; with no overlapping pair there are no
        // stereo points to use, so it gives up at once.
        if (firstCall_) {
            firstCall_ = false;
            const std::vector<const tracker::Frame*> frames(vioFrames.begin(), vioFrames.end());
            tracker::findFrameOverlaps(frameSet, frames, overlaps_);
            if (overlaps_.empty()) {
                impossible_ = true;
                return true;
            }
        }
        const int maxFrames = parameters_.odometry.stereoInitializerMaxFrames;
        // A limit of zero or less disables the cap. frames_ counts every call that passes this
        // check, including those spent building a reference.
        if (maxFrames > 0 && frames_ >= maxFrames) {
            util::warnf("Stereo initialisation gave up after %d frames; continuing with the visual update.", frames_);
            impossible_ = true;
            return true;
        }
        ++frames_;

        // camera_T_imu of camera 0.
        const Eigen::Matrix4d K = vioFrames.at(0)->getImuToCamera();
        // A frame spent building the reference applies no update, so it returns false.
        if (!hasReference_) {
            establishReference(ekf, trackStore, K, features, vioFrames, frameSet);
            return false;
        }
        return solve(ekf, trackStore, camera, K, features, vioFrames);
    }

private:
    // The track's point in camera 0 of the newest trail frame: its stored
    // stereo point, or, when the store keeps none (useStereoTrackGeometry
    // off), the point triangulated from the observation's two views.
    bool newestPoint(const TrackStore& trackStore, std::int32_t trackId, const tracker::FrameSet::FrameList& vioFrames,
        Eigen::Vector3d& point) const {
        int index = 0;
        int cameraIndex = -1;
        // A stored point counts only in camera 0; a stored point from another camera is rejected
        // here rather than falling through to triangulation.
        if (trackStore.findTrackPoint(trackId, index, cameraIndex, point, 0, 1)) return cameraIndex == 0;
        const TrackStore::ObservationMap& newest = trackStore.observationsAt(0);
        const auto found = newest.find(trackId);
        if (found == newest.end()) return false;
        const TrackObservation& o = found->second;
        // Triangulation is tried only when the first view is camera 0, there is a second camera
        // and no stereo point is stored.
        if (o.hasStereoPoint || o.cameraIndex[0] != 0 || o.cameraIndex[1] < 0) return false;
        const std::size_t second = static_cast<std::size_t>(o.cameraIndex[1]);
        if (second >= vioFrames.size() || !vioFrames[0] || !vioFrames[second]) return false;
        // Composes camera0_T_imu with imu_T_cameraSecond, giving the second camera's pose in
        // camera 0.
        const Eigen::Matrix4d camera0_T_camera1 =
            vioFrames[0]->getImuToCamera() * vioFrames[second]->getImuToCamera().inverse();
        Eigen::Vector3d inverseDepth;
        if (!triangulateTwoBearings(o.views[0].point, o.views[1].point, camera0_T_camera1, inverseDepth)) {
            return false;
        }
        // The result is read as normalised x, y and inverse depth: (0.1, -0.2, 0.5) gives the
        // point (0.2, -0.4, 2).
        point = Eigen::Vector3d(inverseDepth.x(), inverseDepth.y(), 1) / inverseDepth.z();
        return true;
    }

    void establishReference(const EKF& ekf, const TrackStore& trackStore, const Eigen::Matrix4d& K,
        const std::vector<tracker::Feature>& features, const tracker::FrameSet::FrameList& vioFrames,
        const tracker::FrameSet& frameSet) {
        // This camera pose is taken from the filter now and kept for every later solve; later
        // filter corrections of this frame reach solve through referenceCamera_T_world.
        world_T_referenceCamera_ = util::inversePoseTimes(ekf.position(), ekf.orientation(), K);
        referencePoints_.clear();
        for (const tracker::Feature& feature : features) {
            Eigen::Vector3d camera_p;
            if (!newestPoint(trackStore, feature.id, vioFrames, camera_p)) continue;
            // Points are mapped into the world of world_T_referenceCamera_ and keyed by track id.
            referencePoints_[feature.id] = (world_T_referenceCamera_ * camera_p.homogeneous()).head<3>();
        }
        if (referencePoints_.size() >= kMinReferencePoints) {
            referenceFrame_ = frameSet.frameNumber;
            hasReference_ = true;
        }
    }

    bool solve(EKF& ekf, const TrackStore& trackStore, const tracker::Camera& camera, const Eigen::Matrix4d& K,
        const std::vector<tracker::Feature>& features, const tracker::FrameSet::FrameList& vioFrames) {
        correspondences_.clear();
        currentPoints_.clear();
        for (const tracker::Feature& feature : features) {
            const auto reference = referencePoints_.find(feature.id);
            if (reference == referencePoints_.end()) continue;
            Eigen::Vector2f pixel;
            int index = -1;
            int cameraIndex = -1;
            if (!trackStore.findTrackPixel(feature.id, pixel, index, cameraIndex)) continue;
            // Only pixels of the newest frame (index 0) in camera 0 are used, the camera whose
            // normalisation and K apply here.
            if (index != 0 || cameraIndex != 0) continue;
            Eigen::Vector2d normalized;
            Eigen::Vector3d camera_p;
            if (!camera.pixelToNormalized(pixel.cast<double>(), normalized)) continue;
            if (!newestPoint(trackStore, feature.id, vioFrames, camera_p)) continue;
            correspondences_.push_back({normalized, reference->second});
            currentPoints_.push_back(camera_p);
        }
        // Too few matches: the reference is rebuilt on the next frame, and earlier successes no
        // longer count.
        if (correspondences_.size() < kMinCorrespondences) {
            hasReference_ = false;
            successes_ = 0;
            return false;
        }

        // Solve camera_T_referenceWorld, the current camera against the
        // reference points, from the filter's current camera pose.
        const Eigen::Matrix4d camera_T_world = util::inversePoseTimesOrIdentity(ekf.position(), ekf.orientation(), K);
        // A failed pose solve keeps both the reference and the success count, so the next frame
        // retries against the same points.
        if (!findPose_->findPose(correspondences_, currentPoints_, camera_T_world, &solved_, 0)) return false;

        const int index = trackStore.findFrameIndex(referenceFrame_);
        // The reference frame is gone from the store: a new reference is taken on the next frame,
        // but the successes so far are kept.
        if (index < 0) {
            hasReference_ = false;
            return false;
        }
        // The reference frame's camera as the filter places it now.
        const int reference = TrailSlot::ofStoreFrame(index).pose();
        const Eigen::Matrix4d referenceCamera_T_world =
            util::inversePoseTimesOrIdentity(ekf.trailPosition(reference), ekf.trailOrientation(reference), K);
        // The solved motion from the reference camera to the current one,
        // anchored at the reference frame's current pose:
        //   world_T_imu = world_T_referenceCamera · referenceCamera_T_referenceWorld
        //                 · referenceWorld_T_camera · camera_T_imu = M⁻¹·K
        // with M = P·T·U (P = camera_T_referenceWorld, T = world_T_referenceCamera
        // at the time the reference was taken, U = referenceCamera_T_world).
        const Eigen::Matrix4d M = solved_.pose * world_T_referenceCamera_ * referenceCamera_T_world;
        Eigen::Vector3d position;
        Eigen::Vector4d orientation;
        util::transformPose(M, K, position, orientation);
        // The quaternion from transformPose is renormalised before it is used as a measurement.
        orientation.normalize();
        const double variance = parameters_.odometry.stereoInitializerVariance;
        // The same stereoInitializerVariance weights both the position and the orientation update.
        ekf.positionUpdateIsotropic(position, variance, -1);
        ekf.orientationUpdate(orientation, variance, -1);
        ++successes_;
        return true;
    }

    std::unique_ptr<util::FindPose> findPose_;
    const Parameters& parameters_;
    DebugPublisher* debugPublisher_ = nullptr;
    bool hasReference_ = false;
    bool firstCall_ = true;
    bool impossible_ = false;
    // Stays -1 until a reference is set; solve then looks this frame number up in the store.
    std::int32_t referenceFrame_ = -1;
    Eigen::Matrix4d world_T_referenceCamera_ = Eigen::Matrix4d::Identity();
    util::FindPose::Result solved_;
    int successes_ = 0;
    int frames_ = 0;
    // Reference points in the reference world frame, keyed by track id; cleared and refilled by
    // each establishReference.
    absl::flat_hash_map<std::int32_t, Eigen::Vector3d> referencePoints_;
    // Parallel to currentPoints_: entry i holds the normalised pixel and reference point of the
    // feature whose current camera-0 point is currentPoints_[i].
    std::vector<estimation::FeatureCorrespondence2D3D> correspondences_;
    std::vector<Eigen::Vector3d> currentPoints_;
    std::vector<tracker::FramePairOverlap> overlaps_;
};

}  // namespace

EkfInit::~EkfInit() = default;

std::unique_ptr<EkfInit> EkfInit::build(const Parameters& parameters) {
    // A disabled initialiser yields null, so callers must check before use.
    if (!parameters.odometry.useStereoInitializer) return nullptr;
    // With the initialiser on but stereo tracking off, this fails when built rather than giving up
    // while running.
    if (!parameters.tracker.useStereo)
        util::throwError(
            "EkfInit requires useStereo: the stereo initialiser (`useStereoInitializer: true`) needs `useStereo: "
            "true`");
    return std::make_unique<EkfInitImplementation>(parameters);
}

}  // namespace odometry
