// The record that carries an odometry estimate out of a back end.
#ifndef QUORVANE_ODOMETRY_OUTPUT_ODOMETRY_OUTPUT_HPP
#define QUORVANE_ODOMETRY_OUTPUT_ODOMETRY_OUTPUT_HPP

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include <quorvane/types.hpp>

#include "odometry/output/point_feature.hpp"
#include "odometry/output/pose_trail_pose.hpp"
#include "odometry/output/tracking_status.hpp"
#include "util/gnss_converter.hpp"
#include "util/optional.hpp"
#include "util/point_cloud.hpp"

namespace odometry {

class EKF;
class TrackStore;

// A value record; copies share the three lists (pose trail, point cloud,
// SLAM point cloud) and copy everything else. A list must not be changed
// after an output holding it has been handed to another thread: whoever
// changes a list of an output that may have been handed out changes a copy.
//
// Orientations are the filter's: world-to-IMU quaternions stored w, x, y, z.
class Output {
public:
    using PoseTrailPose = odometry::PoseTrailPose;
    using PoseTrail = odometry::PoseTrail;
    using PointList = std::vector<PointFeature>;

    // Output of a frame: the frame time; of a trigger: the trigger's input time.
    double time = 0.0;
    // The frame set's or trigger's tag; −1 for IMU-rate outputs and before a
    // producer sets it.
    std::int32_t tag = -1;
    float focalLength = -1.0f;  // pixels; −1: not available
    bool stationaryVisual = false;
    bool stationaryImu = false;
    TrackingStatus status = STATUS_NONE;
    // The odometry tracks, but the SLAM has not yet placed its world in the
    // map (a loaded map, or the map after a reset): the status is INIT.
    bool relocalizing = false;
    // Which world the pose is in (VioOutput::worldIndex): 0 without the SLAM.
    std::int32_t worldIndex = 0;
    // Source of the global reference: 0 none, 1 GNSS or external pose, 2 VPS
    // (3 is reported like 0).
    std::int32_t globalStatus = 0;
    float trackingQuality = 0.0f;
    // 1 when an external pose gave a position measurement recently.
    std::int32_t externalPose = 0;
    util::Optional<double> aboveGroundLevelMeters;
    util::Optional<util::GnssConverter> gnssConverter;
    Eigen::Vector3f angularVelocity = Eigen::Vector3f::Zero();  // rad/s
    Eigen::Vector3f acceleration = Eigen::Vector3f::Zero();     // m/s²
    // Set on the output of the step that finished the initialisation; the
    // output queue applies it without smoothing.
    bool initializationCompleted = false;
    bool globalOutputReady = false;
    std::shared_ptr<PointList> pointCloud;
    std::shared_ptr<const util::PointCloud> slamPointCloud;
    // Producers maintain position and orientation only; time and frameNumber
    // stay −1 (the output's time is `time`).
    PoseTrailPose pose;

    // Resets the estimate; keeps tag, gnssConverter, globalOutputReady and the
    // three lists.
    void clear();

    Eigen::Vector3d position() const { return pose.position; }
    Eigen::Vector4d orientation() const { return pose.orientation; }
    PoseTrailPose getPose() const { return pose; }
    std::int64_t poseFrameId() const { return pose.frameNumber; }
    Eigen::Vector3d velocity() const { return velocity_; }
    Eigen::Matrix3d positionCovariance() const { return positionCovariance_; }
    Eigen::Matrix3d velocityCovariance() const { return velocityCovariance_; }
    Eigen::Vector3d gyroBias() const { return gyroBias_; }
    Eigen::Vector3d accBias() const { return accBias_; }
    Eigen::Vector3d magnetometerBias() const { return magnetometerBias_; }
    Eigen::Vector3d accTransform() const { return accTransform_; }
    Eigen::Vector3d gyroBiasVariance() const { return gyroBiasVariance_; }
    Eigen::Vector3d accBiasVariance() const { return accBiasVariance_; }
    Eigen::Vector3d magnetometerBiasVariance() const { return magnetometerBiasVariance_; }
    Eigen::Vector3d accTransformVariance() const { return accTransformVariance_; }

    // Null without a trail.
    const PoseTrail* poseTrailData() const { return poseTrail_.get(); }
    // The shared list itself, for producers that pass it on.
    const std::shared_ptr<PoseTrail>& poseTrail() const { return poseTrail_; }
    int poseTrailSize() const { return poseTrail_ ? static_cast<int>(poseTrail_->size()) : 0; }
    // Entry i, 0 the newest. std::out_of_range unless 0 <= i < poseTrailSize().
    double poseTrailTime(int i) const { return trailEntry(i).time; }
    std::int64_t poseTrailFrameId(int i) const { return trailEntry(i).frameNumber; }
    Eigen::Vector3d poseTrailPosition(int i) const { return trailEntry(i).position; }
    Eigen::Vector4d poseTrailOrientation(int i) const { return trailEntry(i).orientation; }

    void setPosition(const Eigen::Vector3d& p) { pose.position = p; }
    void setOrientation(const Eigen::Vector4d& q) { pose.orientation = q; }
    void setVelocity(const Eigen::Vector3d& v) { velocity_ = v; }
    void setPositionCovariance(const Eigen::Matrix3d& m) { positionCovariance_ = m; }
    void setVelocityCovariance(const Eigen::Matrix3d& m) { velocityCovariance_ = m; }
    void setGyroBias(const Eigen::Vector3d& mean, const Eigen::Vector3d& variance);
    void setAccBias(const Eigen::Vector3d& mean, const Eigen::Vector3d& variance);
    void setAccTransform(const Eigen::Vector3d& mean, const Eigen::Vector3d& variance);
    // Shares the list; an empty pointer removes the trail.
    void setPoseTrail(std::shared_ptr<PoseTrail> trail) { poseTrail_ = std::move(trail); }
    // Overwrites entry i (frame number −1) of the shared list; nothing without a
    // trail or for i at or beyond its size; std::out_of_range for i < 0.
    void setPoseTrailPose(int i, double time, const Eigen::Vector3d& position, const Eigen::Vector4d& orientation);
    // Grows the trail to at least i + 1 entries (new ones all zero) and
    // writes its last entry; nothing without a trail. Producers fill an
    // emptied trail in index order, so the entry written is entry i.
    void addPoseTrailPose(int i, double time, std::int64_t frameNumber, const Eigen::Vector3d& position,
        const Eigen::Vector4d& orientation);

    // Copies the filter's velocity, covariances, biases and current pose;
    // empties `trail` and shares it as the pose trail (the caller fills it);
    // the angular velocity from the newest trail pose to the current pose
    // over the time between the track store's two newest frames (zero with
    // fewer than two).
    void setFromEkf(const EKF& ekf, const TrackStore& trackStore, std::shared_ptr<PoseTrail> trail);

private:
    const PoseTrailPose& trailEntry(int i) const;

    std::shared_ptr<PoseTrail> poseTrail_;
    Eigen::Vector3d velocity_ = Eigen::Vector3d::Zero();
    Eigen::Matrix3d positionCovariance_ = Eigen::Matrix3d::Zero();
    Eigen::Matrix3d velocityCovariance_ = Eigen::Matrix3d::Zero();
    Eigen::Vector3d gyroBias_ = Eigen::Vector3d::Zero();
    Eigen::Vector3d accBias_ = Eigen::Vector3d::Zero();
    Eigen::Vector3d magnetometerBias_ = Eigen::Vector3d::Zero();
    Eigen::Vector3d accTransform_ = Eigen::Vector3d::Zero();
    Eigen::Vector3d gyroBiasVariance_ = Eigen::Vector3d::Zero();
    Eigen::Vector3d accBiasVariance_ = Eigen::Vector3d::Zero();
    Eigen::Vector3d magnetometerBiasVariance_ = Eigen::Vector3d::Zero();
    Eigen::Vector3d accTransformVariance_ = Eigen::Vector3d::Zero();
};

// Public status of an output's `status` (NONE, INIT: INIT; TRACKING; LOST:
// LOST_TRACKING) and `globalStatus` (0, 3 VIO; 1 GNSS; 2 VPS). Other values
// throw "Quorvane error: invalid label".
quorvane::TrackingStatus publicTrackingStatus(std::int32_t status);
quorvane::GnssVioOutputStatus publicGnssVioOutputStatus(std::int32_t globalStatus);

}  // namespace odometry

#endif
