/*
 * Derives inverse pose matrices from the adapter's virtual camera-pose and trail queries.
 */
#include "odometry/filter/vio_adapter.hpp"

#include "util/pose_matrix.hpp"

namespace odometry {

Eigen::Matrix4d OpticalFlowPredictorCallbacks::worldToCameraMatrix(const Eigen::Matrix4d& imuToCamera) const {
    return util::inversePoseMatrix(cameraPose(imuToCamera));
}

Eigen::Matrix4d OpticalFlowPredictorCallbacks::previousWorldToCameraMatrix(const Eigen::Matrix4d& imuToCamera) const {
    return util::inversePoseMatrix(previousCameraPose(imuToCamera));
}

// The VioAdapter header documents index −1 as the current pose, and currentPoseMatrix relies on
// that.
Eigen::Matrix4d VioAdapter::trailPoseMatrix(int i) const {
    return util::inversePoseTimes(trailPosition(i), trailOrientation(i), Eigen::Matrix4d::Identity());
}

}  // namespace odometry
