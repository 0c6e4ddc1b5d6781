// The EKF session's view of its state in SLAM coordinates.
#ifndef QUORVANE_ODOMETRY_OUTPUT_COORDINATE_TRANSFORMER_HPP
#define QUORVANE_ODOMETRY_OUTPUT_COORDINATE_TRANSFORMER_HPP

#include <memory>

#include <Eigen/Core>

#include "odometry/filter/ekf.hpp"
#include "odometry/output/odometry_output.hpp"
#include "parameters/parameters.hpp"
#include "util/allocator.hpp"

namespace odometry {

// The alignment between the odometry's world and the SLAM map's, kept current
// by the SLAM hand-off, and what outputs need to be written in SLAM
// coordinates: a filter of its own (one trail slot) into which the session's
// inertial state is copied and moved, and a pool of pose trails.
//
// Poses sent to SLAM are camera_T_world matrices, the filter pose (p, q)
// turned by the camera extrinsics: util::inversePoseTimesOrIdentity(p, q,
// imuToCamera) = imuToCamera · world_T_imu⁻¹.
class CoordinateTransformer {
public:
    // Copies the parameters (with a trail of one pose for its filter).
    explicit CoordinateTransformer(const Parameters& parameters);

    // slam_T_odometry and odometry_T_slam, the inverse of each other; the
    // identity until the SLAM hand-off aligns them.
    Eigen::Matrix4d odometryFromSlam = Eigen::Matrix4d::Identity();  // Tso
    Eigen::Matrix4d slamFromOdometry = Eigen::Matrix4d::Identity();  // Tos
    // camera_T_imu of the first processed camera; valid once `ready`.
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();  // Tf
    bool ready = false;

    // The filter pose (world_p_imu, world-to-IMU quaternion) written in SLAM
    // coordinates: slam_T_imu = Tos · world_T_imu. Throws "Quorvane error:
    // x:43" until `ready`.
    void toSlam(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation, Eigen::Vector3d& slamPosition,
        Eigen::Vector4d& slamOrientation) const;

    EKF& filter() { return *filter_; }
    util::Allocator<Output::PoseTrail>& poseTrailPool() { return poseTrailPool_; }

private:
    std::unique_ptr<Parameters> parameters_;  // the filter's, which must outlive it
    std::unique_ptr<EKF> filter_;
    util::Allocator<Output::PoseTrail> poseTrailPool_;
};

}  // namespace odometry

#endif
