// The visual update's measurements of known world points: VPS samples and
// the feedback of SLAM results (map points and key-frame poses).
#include <algorithm>
#include <cmath>
#include <numeric>

#include <Eigen/Geometry>

#include "odometry/filter/trail_slot.hpp"
#include "odometry/visual_update/visual_update_implementation.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/records/shuffle.hpp"
#include "util/pose_matrix.hpp"

namespace odometry {
namespace {

// Returns the frame only when the index is in range, the entry is non-null and it has a camera;
// otherwise null, so callers handle a bad index, a missing frame and a cameraless frame with one
// check.
const tracker::Frame* cameraFrame(const std::vector<const tracker::Frame*>& frames, int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= frames.size()) return nullptr;
    const tracker::Frame* frame = frames[static_cast<std::size_t>(index)];
    return frame && frame->camera ? frame : nullptr;
}

// The pixel of a camera-frame point, or (-1, -1) when it does not project.
void project(const tracker::Camera& camera, const Eigen::Vector3d& p_camera, float pixel[2]) {
    // Both coordinates become -1 when rayToPixel reports failure, so a non-projecting point is
    // marked rather than left with stale values.
    Eigen::Vector2d p;
    const bool ok = camera.rayToPixel(p_camera, p);
    pixel[0] = ok ? static_cast<float>(p.x()) : -1.0f;
    pixel[1] = ok ? static_cast<float>(p.y()) : -1.0f;
}

// camera_T_world of every frame at the filter's trail pose `trailIndex`.
void cameraTransforms(const EKF& ekf, const std::vector<const tracker::Frame*>& frames, int trailIndex,
    std::vector<Eigen::Matrix4d>& transforms) {
    // Every entry starts as identity, so cameraless frames keep a placeholder and the list stays
    // indexable by camera index.
    transforms.assign(frames.size(), Eigen::Matrix4d::Identity());
    for (std::size_t c = 0; c < frames.size(); ++c) {
        if (!cameraFrame(frames, static_cast<int>(c))) continue;
        // Combines the filter's trail position and orientation at `trailIndex` with this camera's
        // IMU-to-camera transform.
        transforms[c] = util::inversePoseTimesOrIdentity(
            ekf.trailPosition(trailIndex), ekf.trailOrientation(trailIndex), frames[c]->getImuToCamera());
    }
}

// A VPS point the update can measure: a frame with a camera, a ray in front
// of it, and finite values throughout.
bool usableVpsPoint(const std::vector<const tracker::Frame*>& frames, const VpsSample::Point& point) {
    // The z > 0 test also guarantees the later division by the ray's z is well defined and
    // positive.
    return cameraFrame(frames, point.cameraIndex) && point.ray_camera.allFinite() && point.ray_camera.z() > 0 &&
        point.p_world.allFinite() && std::isfinite(point.positionVariance);
}

}  // namespace

// Resets the shared geometry record to a fixed world point with no point Jacobians, then builds
// rows into jacobian_ and predicted_ from velocities_, cameraPoses_ and observations_; callers
// must fill those and run computeObservationCameraPoses first.
ProjectionRowsResult VisualUpdateImplementation::knownPointRows(const EKF& ekf, const Eigen::Vector3d& point) {
    geometryResult_.point = point;
    geometryResult_.positionJacobians.clear();
    geometryResult_.orientationJacobians.clear();
    geometryResult_.timeShiftJacobian.setZero();
    const ProjectionRowsRequest request{
        geometryResult_, velocities_, cameraPoses_, observations_, ekf.stateSize(), true, -1, false};
    return buildProjectionRows(request, jacobian_, predicted_, ekf.stateIndex());
}

// ---- VPS ----

VpsResult VisualUpdateImplementation::vpsUpdate(EKF& ekf, TrackStore& trackStore,
    const std::vector<const tracker::Frame*>& frames, const VpsSample& sample, FrameVisualization* visualization) {
    // `diff` is the gap to the nearest trail frame; `age` is positive when the sample is older
    // than the current frame 0.
    const int j = trackStore.nearestFrameIndex(sample.time);
    const double diff = std::abs(sample.time - trackStore.frameTimeAt(j));
    const double age = trackStore.frameTimeAt(0) - sample.time;
    // Checked before the time gate, so an empty sample reports NOTHING_APPLIED even when it is
    // also too old.
    if (sample.points.empty()) {
        if (noPointsThrottle_.shouldPrint())
            util::warnf("Discarding VPS sample that has no points (age %.2fs, diff to frame %.5fs).", age, diff);
        return VPS_NOTHING_APPLIED;
    }
    // Written so that a NaN sample time is discarded too.
    if (!(diff <= 0.2)) {
        if (tooOldThrottle_.shouldPrint())
            util::warnf("Discarding too old VPS sample (age %.2fs, diff to frame %.5fs).", age, diff);
        return VPS_NO_MATCHING_FRAME;
    }
    // The first camera's focal length converts every pixel deviation below into normalised units.
    const tracker::Frame* first = firstFrameWithCamera(frames);
    if (!first) return VPS_NO_CAMERA;

    // One random permutation drives recording, applying and re-recording, so the display records
    // and the applied points line up by position.
    pointOrder_.resize(sample.points.size());
    std::iota(pointOrder_.begin(), pointOrder_.end(), std::size_t(0));
    tracker::shuffleFromBack(pointOrder_, generator_);
    // This sample's records start after any already in the list, so earlier records are never
    // overwritten.
    const std::size_t firstRecord = visualization ? visualization->vps.size() : 0;
    if (visualization) recordVpsPoints(ekf, frames, sample, j, *visualization);
    const int applied =
        applyVpsPoints(ekf, frames, sample, j, first->camera->getFocalLength(), visualization, firstRecord);
    // Symmetrized once after all point updates, not per point.
    ekf.symmetrizeCovariance();
    // Runs after the updates so the second projection shows the corrected pose.
    if (visualization) recordVpsPredictionsAfter(ekf, frames, sample, j, *visualization, firstRecord);
    return applied > 0 ? VPS_APPLIED : VPS_NOTHING_APPLIED;
}

void VisualUpdateImplementation::recordVpsPoints(const EKF& ekf, const std::vector<const tracker::Frame*>& frames,
    const VpsSample& sample, int frameIndex, FrameVisualization& visualization) const {
    std::vector<Eigen::Matrix4d> transforms;
    // Maps the track-store frame index to the filter's trail pose index.
    cameraTransforms(ekf, frames, TrailSlot::ofStoreFrame(frameIndex).pose(), transforms);
    for (std::size_t k : pointOrder_) {
        const VpsSample::Point& point = sample.points[k];
        if (!usableVpsPoint(frames, point)) continue;
        const tracker::Camera& camera = *frames[static_cast<std::size_t>(point.cameraIndex)]->camera;
        FrameVisualization::VpsRecord record;
        project(camera, point.ray_camera, record.observed);
        const Eigen::Vector3d p_camera =
            (transforms[static_cast<std::size_t>(point.cameraIndex)] * point.p_world.homogeneous()).head<3>();
        project(camera, p_camera, record.predictedBefore);
        // Holds the before value until recordVpsPredictionsAfter overwrites it.
        std::copy(record.predictedBefore, record.predictedBefore + 2, record.predictedAfter);
        record.status = VPS_POINT_NOT_PROCESSED;
        record.cameraIndex = point.cameraIndex;
        visualization.vps.push_back(record);
    }
}

void VisualUpdateImplementation::recordVpsPredictionsAfter(const EKF& ekf,
    const std::vector<const tracker::Frame*>& frames, const VpsSample& sample, int frameIndex,
    FrameVisualization& visualization, std::size_t firstRecord) const {
    std::vector<Eigen::Matrix4d> transforms;
    cameraTransforms(ekf, frames, TrailSlot::ofStoreFrame(frameIndex).pose(), transforms);
    // Walks pointOrder_ with the same usability filter as recordVpsPoints, so `record` addresses
    // the same entries.
    std::size_t record = firstRecord;
    for (std::size_t k : pointOrder_) {
        const VpsSample::Point& point = sample.points[k];
        if (!usableVpsPoint(frames, point)) continue;
        const std::size_t c = static_cast<std::size_t>(point.cameraIndex);
        const Eigen::Vector3d p_camera = (transforms[c] * point.p_world.homogeneous()).head<3>();
        project(*frames[c]->camera, p_camera, visualization.vps[record++].predictedAfter);
    }
}

int VisualUpdateImplementation::applyVpsPoints(EKF& ekf, const std::vector<const tracker::Frame*>& frames,
    const VpsSample& sample, int frameIndex, double focalLength, FrameVisualization* visualization,
    std::size_t firstRecord) {
    const ParametersOdometry& p = parameters_.odometry;
    const std::size_t n = sample.points.size();
    // Many points widen the update noise: with 40 points and a nominal count of 10 the factor is
    // sqrt(4) = 2; up to the nominal count it stays 1. build refuses a nominal count below 1, so
    // the division is defined.
    const double inflation = n > static_cast<std::size_t>(p.vpsNominalPointCount)
        ? std::sqrt(static_cast<double>(n) / static_cast<double>(p.vpsNominalPointCount))
        : 1.0;
    // One observation per point, measured with zero velocity.
    velocities_.assign(1, Eigen::Vector2d::Zero());
    // Starts at the configured test deviation and grows after each rejection within this sample:
    // with a growth of 1.5, two rejections make it 2.25 times the start.
    double testDeviation = p.vpsTestStd / focalLength;
    int processed = 0;
    int applied = 0;
    std::size_t displayIndex = firstRecord;
    // `processed` counts every point that reaches measurement, including row failures and
    // rejections, so maxVpsPoints caps attempts, not applications; points left over keep their
    // NOT_PROCESSED record.
    for (std::size_t k = 0; k < n && processed < p.maxVpsPoints; ++k) {
        const VpsSample::Point& point = sample.points[pointOrder_[k]];
        // Only an out-of-range index is warned about; the other unusable cases are skipped
        // silently by usableVpsPoint.
        if (point.cameraIndex < 0 || static_cast<std::size_t>(point.cameraIndex) >= frames.size()) {
            if (cameraIndexThrottle_.shouldPrint())
                util::warnf("VPS per-sample camera index %d is not valid, skipping.", point.cameraIndex);
            continue;
        }
        if (!usableVpsPoint(frames, point)) continue;
        observations_.assign(1, ObservationPair(frameIndex, point.cameraIndex));
        measured_.resize(2);
        // The measurement is the ray's normalised image coordinate (x/z, y/z); z > 0 is guaranteed
        // by usableVpsPoint.
        measured_ << point.ray_camera.x() / point.ray_camera.z(), point.ray_camera.y() / point.ray_camera.z();
        computeObservationCameraPoses(ekf, frames, observations_, cameraPoses_);
        ++processed;

        VpsPointStatus status;
        if (knownPointRows(ekf, point.p_world) != ROWS_BUILT) {
            status = VPS_POINT_ROWS_FAILED;
        } else if (isotropicGate(ekf, jacobian_, predicted_, measured_, testDeviation, -1) != GATE_ACCEPTED) {
            testDeviation *= p.vpsRejectionGrowth;
            status = VPS_POINT_REJECTED;
        } else {
            // A negative variance falls back to a deviation of 1. Example: variance 4 gives 2;
            // with inflation 2, vpsUpdateStd 3 px and focal length 600, the update deviation is
            // 2·2·3/600 = 0.02.
            const double deviation = point.positionVariance >= 0 ? std::sqrt(point.positionVariance) : 1.0;
            ekf.isotropicUpdate(jacobian_, predicted_, measured_, deviation * inflation * p.vpsUpdateStd / focalLength);
            status = VPS_POINT_APPLIED;
            ++applied;
        }
        // displayIndex advances only for usable points, matching the records pushed by
        // recordVpsPoints.
        if (visualization) visualization->vps[displayIndex].status = status;
        ++displayIndex;
    }
    return applied;
}

// ---- SLAM feedback ----

void VisualUpdateImplementation::auxiliaryUpdate(EKF& ekf, TrackStore& trackStore,
    const std::vector<const tracker::Frame*>& frames, const slam::Slam::Result& result,
    const std::vector<SlamKeyFrameMatch>& matches) {
    // An unlocalised result leaves the filter and the track store untouched in every mode.
    if (!result.localized) return;
    const ParametersSlam& s = parameters_.slam;
    // Refused when the object is built; checked again before the filter
    // changes, in case the record was edited since.
    if (s.maxSlamPointUpdates < 1) util::throwCheckFailure(1167);
    const int mode = s.slamFeedbackMode;
    // Mode 4 seeds filter point slots directly from map point positions without any measurement
    // update.
    if (mode == 4) {
        for (const SlamMapPoint& mapPoint : result.mapPoints) {
            if (mapPoint.trackId < 0 || !mapPoint.position.allFinite()) continue;
            // A track that already holds a slot keeps its filter point: a
            // second slot would only duplicate it, and resetting it would
            // throw away what the filter learned.
            const std::vector<std::int32_t>& slots = trackStore.pointSlots();
            // pointSlots lists the track id held by each slot.
            if (std::find(slots.begin(), slots.end(), mapPoint.trackId) != slots.end()) continue;
            const int slot = trackStore.assignPointSlot(mapPoint.trackId);
            // A negative slot ends the loop, leaving later map points unseeded.
            if (slot < 0) break;
            ekf.resetPoint(slot, mapPoint.position);
        }
    } else if (mode == 1 || mode == 2) {
        // The key-frame move happens only when no map point was applied, including when camera 0
        // is missing.
        if (mapPointUpdate(ekf, frames, result, matches, mode) == 0) moveOntoKeyFrame(ekf, frames, result, matches);
    } else if (mode == 5 || mode == 6) {
        poseTrailUpdate(ekf, frames, result, matches, mode);
    }
}

int VisualUpdateImplementation::mapPointUpdate(EKF& ekf, const std::vector<const tracker::Frame*>& frames,
    const slam::Slam::Result& result, const std::vector<SlamKeyFrameMatch>& matches, int mode) {
    const ParametersSlam& s = parameters_.slam;
    // Deviations are scaled by camera 0's focal length; without it nothing is measured.
    const tracker::Frame* primary = cameraFrame(frames, 0);
    if (!primary) return 0;
    const double focalLength = primary->camera->getFocalLength();
    const double testDeviation = static_cast<double>(s.slamPointTestStd) / focalLength;
    const double updateDeviation = static_cast<double>(s.slamPointUpdateStd) / focalLength;
    // No velocities are passed for these observations.
    velocities_.clear();

    // Mode 1 observes every point in every matched key frame, so the observation list is built
    // once; mode 2 uses each point's own key-frame observations and needs the key-frame-to-match
    // lookup.
    if (mode == 1) {
        observations_.clear();
        for (const SlamKeyFrameMatch& match : matches) observations_.emplace_back(match.trackStoreIndex, 0);
        measured_.resize(2 * static_cast<Eigen::Index>(matches.size()));
    } else {
        keyFrameToMatch_.clear();
        // emplace keeps the first match when a key frame index appears twice.
        for (std::size_t i = 0; i < matches.size(); ++i) keyFrameToMatch_.emplace(matches[i].keyFrameIndex, i);
    }

    pointOrder_.resize(result.mapPoints.size());
    std::iota(pointOrder_.begin(), pointOrder_.end(), std::size_t(0));
    tracker::shuffleFromBack(pointOrder_, generator_);

    int applied = 0;
    for (std::size_t index : pointOrder_) {
        const SlamMapPoint& mapPoint = result.mapPoints[index];
        const Eigen::Vector3d& X = mapPoint.position;
        if (mode == 1) {
            bool inFront = true;
            for (std::size_t i = 0; i < matches.size() && inFront; ++i) {
                // at() throws for a key frame index outside the result's list.
                const Eigen::Matrix4d& M = result.keyFrames.at(matches[i].keyFrameIndex).camera_T_world;
                const Eigen::Vector4d v = M * X.homogeneous();
                // The homogeneous coordinate is divided out first, then the camera depth gives the
                // normalised coordinate.
                const double z = v.z() / v.w();
                const Eigen::Vector2d m((v.x() / v.w()) / z, (v.y() / v.w()) / z);
                // Behind (or on) any key frame's camera, or 0/0: no
                // measurement of this point.
                inFront = z > 0 && m.allFinite();
                // A point failing at a later key frame leaves a partly written measured_, which
                // the next point overwrites.
                if (inFront) measured_.segment<2>(2 * static_cast<Eigen::Index>(i)) = m;
            }
            if (!inFront) {
                if (depthThrottle_.shouldPrint()) util::warn("should not happen");
                continue;
            }
        } else {
            // Map points tied to a track are left to the track update.
            if (mapPoint.trackId >= 0) continue;  // the track update measures it
            observations_.clear();
            coordinates_.clear();
            for (const SlamMapPoint::Observation& o : mapPoint.observations) {
                const auto match = keyFrameToMatch_.find(o.keyFrameIndex);
                if (match == keyFrameToMatch_.end()) continue;
                const slam::Slam::Result::KeyFrame::Observation& seen =
                    result.keyFrames.at(o.keyFrameIndex).observations.at(o.observationIndex);
                observations_.emplace_back(matches[match->second].trackStoreIndex, 0);
                coordinates_.emplace_back(seen.x, seen.y);
            }
            measured_.resize(2 * static_cast<Eigen::Index>(coordinates_.size()));
            for (std::size_t i = 0; i < coordinates_.size(); ++i) {
                measured_.segment<2>(2 * static_cast<Eigen::Index>(i)) = coordinates_[i];
            }
        }
        // Empty in mode 2 when none of the point's key frames is matched, and in mode 1 when there
        // are no matches.
        if (observations_.empty()) continue;
        if (!computeObservationCameraPoses(ekf, frames, observations_, cameraPoses_)) continue;
        if (knownPointRows(ekf, X) != ROWS_BUILT) continue;
        if (isotropicGate(ekf, jacobian_, predicted_, measured_, testDeviation, -1) != GATE_ACCEPTED) continue;
        ekf.isotropicUpdate(jacobian_, predicted_, measured_, updateDeviation);
        // maxSlamPointUpdates is at least 1, so at least one point can be applied before the loop
        // stops.
        if (++applied >= s.maxSlamPointUpdates) break;
    }
    return applied;
}

void VisualUpdateImplementation::moveOntoKeyFrame(EKF& ekf, const std::vector<const tracker::Frame*>& frames,
    const slam::Slam::Result& result, const std::vector<SlamKeyFrameMatch>& matches) {
    // Without a matched key frame or a primary camera there is no pose to
    // move onto.
    if (matches.empty() || frames.empty() || !frames[0]) return;
    // Only the first matched key frame is used.
    const int trailIndex = TrailSlot::ofStoreFrame(matches[0].trackStoreIndex).pose();
    const Eigen::Matrix4d& camera_T_world = result.keyFrames.at(matches[0].keyFrameIndex).camera_T_world;
    Eigen::Vector3d world_p_imu;
    Eigen::Vector4d unused;
    // Gives the IMU's world position implied by the key frame's camera pose; the orientation
    // output is discarded.
    util::transformPose(camera_T_world, frames[0]->getImuToCamera(), world_p_imu, unused);
    if (!world_p_imu.allFinite()) return;
    // Only the position moves; the filter keeps its own orientation at that trail pose.
    ekf.transformToPose(world_p_imu, ekf.trailOrientation(trailIndex), trailIndex);
}

void VisualUpdateImplementation::poseTrailUpdate(EKF& ekf, const std::vector<const tracker::Frame*>& frames,
    const slam::Slam::Result& result, const std::vector<SlamKeyFrameMatch>& matches, int mode) {
    const ParametersSlam& s = parameters_.slam;
    // Mode 6 needs both the pair-update setting and an ICP-refined result.
    if (mode == 6 && !(s.slamPairPoseUpdate && result.icpRefined)) return;
    if (frames.empty() || !frames[0]) return;
    poseKeyFrames_.clear();
    for (std::size_t i = 0; i < matches.size(); ++i) {
        // In mode 6 the matches must list key frames 0, 1, ... in order; any mismatch skips the
        // whole update, and only the first two are used.
        if (mode == 6 && matches[i].keyFrameIndex != i) return;
        poseKeyFrames_.emplace_back(
            &result.keyFrames.at(matches[i].keyFrameIndex), TrailSlot::ofStoreFrame(matches[i].trackStoreIndex).pose());
        if (mode == 6 && poseKeyFrames_.size() == 2) break;
    }
    // A pose-trail constraint needs at least two poses.
    if (poseKeyFrames_.size() < 2) return;

    if (visualizer_) visualizer_->beginDrawing();
    const Eigen::Matrix4d camera_T_imu = frames[0]->getImuToCamera();
    // Maps filter-world coordinates into SLAM-world coordinates, so that the
    // anchor key frame lands on the filter's own pose.
    Eigen::Matrix4d slamWorld_T_world = Eigen::Matrix4d::Identity();
    poseConstraints_.clear();
    // Runs backwards so the last key frame, the anchor, sets slamWorld_T_world before the earlier
    // ones use it.
    for (std::size_t k = poseKeyFrames_.size(); k-- > 0;) {
        const auto [keyFrame, trailIndex] = poseKeyFrames_[k];
        Eigen::Matrix4d camera_T_world = keyFrame->camera_T_world;
        if (s.anchorSlamPosesToFilter) {
            if (k + 1 == poseKeyFrames_.size()) {
                const Eigen::Matrix4d anchor = util::inversePoseTimesOrIdentity(
                    ekf.trailPosition(trailIndex), ekf.trailOrientation(trailIndex), camera_T_imu);
                // Chosen so that the anchor's SLAM camera_T_world times slamWorld_T_world equals
                // the filter's own anchor pose; the other key frames are re-expressed the same
                // way.
                slamWorld_T_world = util::inversePoseMatrix(camera_T_world) * anchor;
                camera_T_world = anchor;
            } else {
                camera_T_world = camera_T_world * slamWorld_T_world;
            }
        }
        EKF::TrailPoseMeasurement pose;
        util::transformPose(camera_T_world, camera_T_imu, pose.position, pose.orientation);
        // Normalised so rounding in the transform does not hand the filter a non-unit quaternion.
        pose.orientation.normalize();
        pose.trailIndex = trailIndex;
        // Poses from outside that are not finite never reach the filter.
        if (!pose.position.allFinite() || !pose.orientation.allFinite()) return;
        if (visualizer_) visualizer_->drawPose(pose.position, pose.orientation, pose.trailIndex);
        // Inserting at the front undoes the backward loop, restoring the matches' order.
        poseConstraints_.insert(poseConstraints_.begin(), pose);
    }
    // The constraints apply either as absolute poses or as relative ones, with the same noise and
    // orientation settings.
    if (s.absoluteSlamPoseTrailUpdate) {
        ekf.poseTrailUpdate(poseConstraints_, s.slamPoseTrailNoise, s.slamPoseTrailOrientation);
    } else {
        ekf.relativePoseTrailUpdate(poseConstraints_, s.slamPoseTrailNoise, s.slamPoseTrailOrientation);
    }
}

}  // namespace odometry
