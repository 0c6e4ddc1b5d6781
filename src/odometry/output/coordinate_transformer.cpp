#include "odometry/output/coordinate_transformer.hpp"

#include "util/error.hpp"
#include "util/pose_matrix.hpp"

namespace odometry {

namespace {

std::unique_ptr<Parameters> oneSlotCopy(const Parameters& parameters) {
    auto copy = std::make_unique<Parameters>(parameters);
    copy->odometry.cameraTrailLength = 1;
    return copy;
}

}  // namespace

CoordinateTransformer::CoordinateTransformer(const Parameters& parameters)
    : parameters_(oneSlotCopy(parameters)),
      filter_(EKF::build(*parameters_)),
      poseTrailPool_("coordinate transformer pose trail") {}

void CoordinateTransformer::toSlam(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation,
    Eigen::Vector3d& slamPosition, Eigen::Vector4d& slamOrientation) const {
    if (!ready) util::throwCheckFailure(43);
    // X = Tf · world_T_imu⁻¹ is what SLAM receives for the pose. transformPose
    // (A, B) gives A⁻¹·B: with A = X · Tso and B = Tf that is
    // Tos · world_T_imu · Tf⁻¹ · Tf = slam_T_imu.
    const Eigen::Matrix4d X = util::inversePoseTimesOrIdentity(position, orientation, imuToCamera);
    util::transformPose(X * odometryFromSlam, imuToCamera, slamPosition, slamOrientation);
}

}  // namespace odometry
