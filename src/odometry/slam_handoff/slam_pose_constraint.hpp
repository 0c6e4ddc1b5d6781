// An absolute pose sample (GNSS or external pose) moved onto the odometry's
// pose trail, as the constraint the SLAM hand-off sends with a key frame.
#ifndef QUORVANE_ODOMETRY_SLAM_HANDOFF_SLAM_POSE_CONSTRAINT_HPP
#define QUORVANE_ODOMETRY_SLAM_HANDOFF_SLAM_POSE_CONSTRAINT_HPP

#include <vector>

#include "odometry/filter/vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/key_frame_constraint.hpp"
#include "slam/records/pose_sample.hpp"
#include "tracker/frames/frame.hpp"
#include "util/rigid_transform.hpp"

namespace odometry {

// `pose.time` is the trail time the constraint refers to; without a used
// orientation `pose.orientation` is the identity and its covariance has
// +infinity on the diagonal.
struct SlamPoseConstraint {
    bool valid = false;  // a constraint was produced
    slam::AbsolutePoseSample pose;
};

// Where time t falls in the adapter's pose trail (index −1 the current pose,
// 0 the newest trail pose). False when the trail is empty, t is after the
// current pose's time (after the bracket's newer time when `update` is set)
// or not after the oldest trail pose's. Otherwise the bracket is (i, j =
// i − 1) with trailTime(i) < t ≤ trailTime(j); `referenceTime` is
// trailTime(j), and `relative`, when given, is j_T_t: the pose interpolated
// at t (position linearly, orientation by slerp, with the fraction
// (t − t_i)/(t_j − t_i)) relative to trail pose j.
//
// Without `update` the reference time is trail pose j's, not the current
// pose's: the interpolation and the transport both run between i and j, so
// measuring the fraction and stamping the constraint against the current
// pose would misplace every sample older than the newest trail pose.
bool interpolateTrailPose(
    const VioAdapter& adapter, bool update, double t, double& referenceTime, util::SE3* relative = nullptr);

// The sample as a constraint on the camera pose at its bracket's newer trail
// time: G = S · D⁻¹ · F with S the sample's world_T_imu, D from
// interpolateTrailPose and F the identity with `update`, else imu_T_camera of
// the first processed frame (`frames` must then not be empty: an internal-check
// failure otherwise). Covariances are scaled by the squared global-pose noise
// factors of the sample's kind; a sample without orientation, or with the
// SLAM's useSampleOrientation off, keeps its position untransported.
SlamPoseConstraint toSlamPoseConstraint(const slam::PoseSample& sample, const VioAdapter& adapter, bool update,
    const std::vector<const tracker::Frame*>& frames, const Parameters& parameters);

}  // namespace odometry

#endif
