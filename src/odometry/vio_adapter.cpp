/*
 * Matrix helpers built only from the back end's virtual pose queries. World-to-camera matrices
 * invert the camera poses, and trail poses are assembled from the orientation and position of one
 * trail index.
 */
#include "odometry/vio_adapter.hpp"

#include "util/pose_matrix.hpp"

namespace odometry {

Eigen::Matrix4d OpticalFlowPredictorCallbacks::worldToCameraMatrix(const Eigen::Matrix4d& imuToCamera) const {
    return util::inversePoseMatrix(cameraPose(imuToCamera));
}

Eigen::Matrix4d OpticalFlowPredictorCallbacks::previousWorldToCameraMatrix(const Eigen::Matrix4d& imuToCamera) const {
    return util::inversePoseMatrix(previousCameraPose(imuToCamera));
}

Eigen::Matrix4d VioAdapter::trailPoseMatrix(int i) const {
    // The identity start leaves the bottom row at 0 0 0 1, so the result is a homogeneous rigid
    // transform. An index of -1 yields the filter's current pose.
    Eigen::Matrix4d world_T_imu = Eigen::Matrix4d::Identity();
    world_T_imu.topLeftCorner<3, 3>() = trailOrientation(i).toRotationMatrix();
    world_T_imu.topRightCorner<3, 1>() = trailPosition(i);
    return world_T_imu;
}

}  // namespace odometry
