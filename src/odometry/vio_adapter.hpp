// What the odometry's per-frame components ask of the running back end: the
// filter's camera poses and track points for the optical-flow predictor, and
// the pose trail for placing lidar and depth points. The back ends implement
// these interfaces; the components only read through them.
//
// Poses are 4x4 matrices. A camera pose is camera-to-world; the trail poses
// are IMU-to-world, index 0 the newest trail pose, larger indices older, -1
// the filter's current pose.
#ifndef QUORVANE_ODOMETRY_VIO_ADAPTER_HPP
#define QUORVANE_ODOMETRY_VIO_ADAPTER_HPP

#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace tracker {
class Frame;
}

namespace odometry {

struct Parameters;

class OpticalFlowPredictorCallbacks {
public:
    virtual ~OpticalFlowPredictorCallbacks() = default;

    // True while the back end tracks; the predictor falls back to
    // camera-to-camera or no prediction otherwise.
    virtual bool isTracking() const = 0;
    // Camera-to-world pose of the camera with extrinsics `imuToCamera`
    // (camera_T_imu) at the current pose and at the newest trail pose.
    virtual Eigen::Matrix4d cameraPose(const Eigen::Matrix4d& imuToCamera) const = 0;
    virtual Eigen::Matrix4d previousCameraPose(const Eigen::Matrix4d& imuToCamera) const = 0;
    // The world point of a track; false when the back end has none. A range
    // bound of -1 switches that bound off.
    virtual bool trackPoint(int trackId, bool allowTriangulation, double minDistance, double minRange, double maxRange,
        Eigen::Vector3d& out) const = 0;

    // Rigid inverses of cameraPose and previousCameraPose.
    Eigen::Matrix4d worldToCameraMatrix(const Eigen::Matrix4d& imuToCamera) const;
    Eigen::Matrix4d previousWorldToCameraMatrix(const Eigen::Matrix4d& imuToCamera) const;
};

class VioAdapter : public OpticalFlowPredictorCallbacks {
public:
    // Number of trail poses (the current pose not counted).
    virtual int trailSize() const = 0;
    virtual double trailTime(int i) const = 0;
    virtual Eigen::Vector3d trailPosition(int i) const = 0;
    // Unit quaternion, IMU-to-world.
    virtual Eigen::Quaterniond trailOrientation(int i) const = 0;
    // (found, index) of the trail pose nearest in time to t; maxDifference
    // <= 0 means no limit.
    virtual std::pair<bool, int> nearestTrailPose(double t, double maxDifference) const = 0;
    // Called before the track points of a frame are looked up.
    virtual void prepareFrame(const std::vector<const tracker::Frame*>& vioFrames) const = 0;
    // trackPoint with the distance limits of the parameters.
    virtual bool lookupTrackPoint(
        int trackId, const Parameters& parameters, bool noTriangulation, Eigen::Vector3d& out) const = 0;

    // IMU-to-world pose of trail index i as a 4x4 matrix.
    Eigen::Matrix4d trailPoseMatrix(int i) const;
    Eigen::Matrix4d currentPoseMatrix() const { return trailPoseMatrix(-1); }
};

}  // namespace odometry

#endif
