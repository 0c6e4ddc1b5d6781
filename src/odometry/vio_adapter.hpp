// The view of the current odometry state that the tracker, the point-cloud
// handler, the external-pose state, the SLAM hand-off and the optimiser
// session read: camera poses now and at the previous frame, track points, the
// pose trail and the velocity. Each back end provides its own adapter.
//
// Orientations are the filter's (world-to-IMU, w, x, y, z); positions are
// world_p_imu. Trail index −1 is the current pose, 0 the newest trail pose.
#ifndef QUORVANE_ODOMETRY_VIO_ADAPTER_HPP
#define QUORVANE_ODOMETRY_VIO_ADAPTER_HPP

#include <utility>

#include <Eigen/Core>

#include "util/pose_matrix.hpp"

namespace odometry {

// What the optical-flow prediction of the tracker asks for.
class OpticalFlowPredictorCallbacks {
public:
    virtual ~OpticalFlowPredictorCallbacks() = default;
    // Predictions can be trusted.
    virtual bool isTracking() const = 0;
    // world_T_camera at the current pose, for the camera with the 4x4
    // imu-to-camera matrix; previousCameraPose: the same at trail pose 0.
    virtual Eigen::Matrix4d cameraPose(const Eigen::Matrix4d& imuToCamera) const = 0;
    virtual Eigen::Matrix4d previousCameraPose(const Eigen::Matrix4d& imuToCamera) const = 0;
    // The world point of a track; false when there is none. A range bound of
    // −1 (or any value not above 0) is off.
    virtual bool trackPoint(int trackId, bool allowTriangulation, double minDistance, double minRange, double maxRange,
        Eigen::Vector3d& p_world) const = 0;
};

class VioAdapter : public OpticalFlowPredictorCallbacks {
public:
    virtual Eigen::Vector3d velocity() const = 0;
    // (found, trail index) of the trail pose nearest in time to t; a maximum
    // difference of 0 or less means no limit. Not found gives index 0.
    virtual std::pair<bool, int> nearestTrailPose(double t, double maxDifference) const = 0;
    virtual int trailSize() const = 0;
    virtual Eigen::Vector3d trailPosition(int i) const = 0;
    virtual Eigen::Vector4d trailOrientation(int i) const = 0;
    virtual double trailTime(int i) const = 0;
    virtual double trailSecondTime(int i) const = 0;
    virtual int trailFrameId(int i) const = 0;

    // world_T_imu of the current pose: [R(q)ᵀ, p; 0 0 0 1].
    Eigen::Matrix4d currentPoseMatrix() const {
        return util::inversePoseTimes(trailPosition(-1), trailOrientation(-1), Eigen::Matrix4d::Identity());
    }
    Eigen::Matrix4d worldToCameraMatrix(const Eigen::Matrix4d& imuToCamera) const {
        return util::inversePoseMatrix(cameraPose(imuToCamera));
    }
    Eigen::Matrix4d previousWorldToCameraMatrix(const Eigen::Matrix4d& imuToCamera) const {
        return util::inversePoseMatrix(previousCameraPose(imuToCamera));
    }
};

}  // namespace odometry

#endif
