// The view of the current odometry state that the per-frame components read:
// camera poses now and at the previous frame and track points for the
// optical-flow predictor; the pose trail and velocity for the point-cloud
// handler, lidar placement, the external-pose state, the SLAM hand-off and
// the optimiser session. Each back end provides its own adapter; the
// components only read through it.
//
// Orientations are the filter's (world-to-IMU, w, x, y, z); positions are
// world_p_imu. Trail index -1 is the current pose, 0 the newest trail pose,
// larger indices older. Camera poses are 4x4 camera-to-world matrices.
#ifndef QUORVANE_ODOMETRY_FILTER_VIO_ADAPTER_HPP
#define QUORVANE_ODOMETRY_FILTER_VIO_ADAPTER_HPP

#include <utility>
#include <vector>

#include <Eigen/Core>

namespace tracker {
class Frame;
}

namespace odometry {

struct Parameters;

// What the optical-flow prediction of the tracker asks for.
class OpticalFlowPredictorCallbacks {
public:
    virtual ~OpticalFlowPredictorCallbacks() = default;
    // True while the back end tracks; the predictor falls back to
    // camera-to-camera or no prediction otherwise.
    virtual bool isTracking() const = 0;
    // world_T_camera at the current pose, for the camera with the 4x4
    // imu-to-camera matrix (camera_T_imu); previousCameraPose: the same at
    // trail pose 0.
    virtual Eigen::Matrix4d cameraPose(const Eigen::Matrix4d& imuToCamera) const = 0;
    virtual Eigen::Matrix4d previousCameraPose(const Eigen::Matrix4d& imuToCamera) const = 0;
    // The world point of a track; false when there is none. A range bound of
    // -1 switches that bound off.
    virtual bool trackPoint(int trackId, bool allowTriangulation, double minDistance, double minRange, double maxRange,
        Eigen::Vector3d& p_world) const = 0;

    // Rigid inverses of cameraPose and previousCameraPose.
    Eigen::Matrix4d worldToCameraMatrix(const Eigen::Matrix4d& imuToCamera) const;
    Eigen::Matrix4d previousWorldToCameraMatrix(const Eigen::Matrix4d& imuToCamera) const;
};

class VioAdapter : public OpticalFlowPredictorCallbacks {
public:
    virtual Eigen::Vector3d velocity() const = 0;
    // (found, trail index) of the trail pose nearest in time to t; a maximum
    // difference of 0 or less means no limit. Not found gives index 0.
    virtual std::pair<bool, int> nearestTrailPose(double t, double maxDifference) const = 0;
    // Number of trail poses (the current pose not counted).
    virtual int trailSize() const = 0;
    virtual Eigen::Vector3d trailPosition(int i) const = 0;
    virtual Eigen::Vector4d trailOrientation(int i) const = 0;
    virtual double trailTime(int i) const = 0;
    virtual double trailSecondTime(int i) const = 0;
    virtual int trailFrameId(int i) const = 0;
    // Called before the track points of a frame are looked up.
    virtual void prepareFrame(const std::vector<const tracker::Frame*>& vioFrames) const = 0;
    // trackPoint with the distance limits of the parameters.
    virtual bool lookupTrackPoint(
        int trackId, const Parameters& parameters, bool noTriangulation, Eigen::Vector3d& p_world) const = 0;

    // world_T_imu of trail index i: [R(q)^T, p; 0 0 0 1].
    Eigen::Matrix4d trailPoseMatrix(int i) const;
    Eigen::Matrix4d currentPoseMatrix() const { return trailPoseMatrix(-1); }
};

}  // namespace odometry

#endif
