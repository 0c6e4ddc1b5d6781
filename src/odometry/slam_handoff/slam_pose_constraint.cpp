/*
 * Moves an absolute pose sample onto the odometry's pose trail. interpolateTrailPose finds the two
 * trail poses that bracket the sample time and, on request, the interpolated pose relative to the
 * newer one. toSlamPoseConstraint uses that relative pose to carry the sample's pose back to the
 * newer trail time, optionally onto the first camera, and scales its covariances by the
 * parameters' noise factors. Only the adapter's trail is read; nothing is stored.
 */
#include "odometry/slam_handoff/slam_pose_constraint.hpp"

#include <limits>

#include "util/error.hpp"
#include "util/pose_matrix.hpp"
#include "util/rotation.hpp"

namespace odometry {

namespace {

// The sample as world_T_imu.
util::SE3 samplePose(const slam::PoseSample& sample) {
    // The sample's quaternion is world_q_imu, stored w, x, y, z.
    const Eigen::Vector4d& q = sample.orientation;
    // Eigen's Quaterniond(w, x, y, z) constructor takes the same order as the stored vector.
    return util::SE3(sample.position, Eigen::Quaterniond(q[0], q[1], q[2], q[3]));
}

}  // namespace

bool interpolateTrailPose(
    const VioAdapter& adapter, bool update, double t, double& referenceTime, util::SE3* relative) {
    // This is set before any early return, so a false result still leaves the current pose's time
    // here.
    referenceTime = adapter.trailTime(-1);
    const int size = adapter.trailSize();
    if (size < 1) return false;
    int i = 0;
    for (; i < size; ++i) {
        // Example: trail times 10, 9, 8 at indices 0–2, current time 10.5 and t = 8.4. Indices 0
        // and 1 continue, and index 2 breaks since 8.4 > 8, giving bracket (2, 1) and
        // referenceTime 9.
        const double newer = update ? adapter.trailTime(i - 1) : referenceTime;
        if (t > newer) return false;
        if (t > adapter.trailTime(i)) break;
    }
    // A t at or before the oldest trail time has no bracket.
    if (i == size) return false;
    const int j = i - 1;
    referenceTime = adapter.trailTime(j);
    // Without `relative` only the bracket time is wanted, so the pose lookups are skipped.
    if (!relative) return true;

    const Eigen::Vector3d Pi = adapter.trailPosition(i);
    const Eigen::Vector3d Pj = adapter.trailPosition(j);
    const Eigen::Vector4d Qi = adapter.trailOrientation(i);
    const Eigen::Vector4d Qj = adapter.trailOrientation(j);
    const double ti = adapter.trailTime(i);
    // This is the fraction from pose i toward pose j; in the example it is (8.4 − 8)/(9 − 8) =
    // 0.4. Equal times give 0 instead of dividing by zero.
    const double l = referenceTime > ti ? (t - ti) / (referenceTime - ti) : 0.0;
    const Eigen::Vector3d P = Pi + l * (Pj - Pi);
    const Eigen::Vector4d Q = util::slerp(Qi, Qj, l);
    *relative = util::SE3::fromMatrix(util::inversePoseMatrix(util::poseMatrix(Pj, Qj)) * util::poseMatrix(P, Q));
    return true;
}

SlamPoseConstraint toSlamPoseConstraint(const slam::PoseSample& sample, const VioAdapter& adapter, bool update,
    const std::vector<const tracker::Frame*>& frames, const Parameters& parameters) {
    SlamPoseConstraint out;
    // When orientation is not used, D is never computed, because nullptr is passed.
    const bool useOrientation = sample.hasOrientation() && parameters.slam.useSampleOrientation;
    double referenceTime = 0;
    util::SE3 D;
    // On failure out.valid stays false and every field keeps its default.
    if (!interpolateTrailPose(adapter, update, sample.time, referenceTime, useOrientation ? &D : nullptr)) return out;

    slam::AbsolutePoseSample& pose = out.pose;
    out.valid = true;
    pose.time = referenceTime;
    pose.hasOrientation = useOrientation;
    const double a = parameters.globalPoseNoiseA(sample.kind);
    // The covariance is scaled by a²; for example, a = 2 multiplies every entry by 4.
    pose.positionCovariance = sample.positionCovariance * (a * a);

    Eigen::Matrix4d F = Eigen::Matrix4d::Identity();
    if (!update) {
        if (frames.empty() || !frames.front()) util::throwCheckFailure(__LINE__);
        // Without update the constraint is on the camera, so F carries the IMU pose through the
        // first frame's imu_T_camera.
        F = util::inversePoseMatrix(frames.front()->getImuToCamera());
    }
    double variance = std::numeric_limits<double>::infinity();
    if (useOrientation) {
        // The sample pose at t is moved back to trail pose j by D⁻¹, then onto the camera by F.
        const util::SE3 G = samplePose(sample) * D.inverse() * util::SE3::fromMatrix(F);
        pose.position = G.translation;
        pose.orientation = G.rotation;
        const double b = parameters.globalPoseNoiseB(sample.kind);
        // The orientation variance is b²·σ², used on all three axes.
        variance = b * b * sample.orientationVariance;
    } else {
        // The position is not transported here; only its time stamp becomes referenceTime.
        pose.position = sample.position;
        pose.orientation = Eigen::Quaterniond::Identity();
    }
    // Built entry by entry: the identity times +infinity would put NaN (0·∞)
    // off the diagonal.
    pose.orientationCovariance = Eigen::Vector3d::Constant(variance).asDiagonal();
    return out;
}

}  // namespace odometry
