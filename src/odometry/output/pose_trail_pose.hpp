// One past pose of the filter's camera pose trail as the back ends hand it
// out with every frame output (newest first in a trail).
#ifndef QUORVANE_ODOMETRY_OUTPUT_POSE_TRAIL_POSE_HPP
#define QUORVANE_ODOMETRY_OUTPUT_POSE_TRAIL_POSE_HPP

#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace odometry {

struct PoseTrailPose {
    double time = -1;                                    // seconds, the frame's input time; −1 when unset
    std::int64_t frameNumber = -1;                       // track-store frame id; −1 when unset
    Eigen::Vector3d position = Eigen::Vector3d::Zero();  // world_p_imu
    // imu_q_world stored w, x, y, z, as the filter keeps orientations; all
    // zero when unset.
    Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
};

using PoseTrail = std::vector<PoseTrailPose>;

}  // namespace odometry

#endif
