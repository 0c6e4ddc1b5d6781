// The numbers the SLAM hand-off attaches to a SLAM input or chooses key frames
// by: the depth prior of every tracked feature, the velocity of the first
// camera, a motion score of a key-frame candidate and the uncertainty of the
// motion between two consecutive trail poses. Pure computations on the
// filter, the back end's adapter and the frame set's processed frames.
//
// Orientations are the filter's (world-to-IMU, w, x, y, z); 4x4 matrices are
// column-major Eigen matrices.
#ifndef QUORVANE_ODOMETRY_SLAM_HANDOFF_SLAM_INPUT_MEASURES_HPP
#define QUORVANE_ODOMETRY_SLAM_HANDOFF_SLAM_INPUT_MEASURES_HPP

#include <vector>

#include <Eigen/Core>

#include "odometry/filter/ekf.hpp"
#include "odometry/filter/vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frames/frame.hpp"
#include "tracker/records/feature.hpp"

namespace odometry {

// The camera's rates in the coordinates of the frame set's first camera.
struct SlamCameraVelocity {
    Eigen::Vector3d angular = Eigen::Vector3d::Zero();  // rad/s
    Eigen::Vector3d linear = Eigen::Vector3d::Zero();   // m/s
};

// Writes every feature's depth prior (`depth`): the distance from the track's
// world point (VioAdapter::lookupTrackPoint, no triangulation) to the centre
// of the camera of the feature's observation 0, −1 when the track has no
// point. A camera index outside `frames` throws std::out_of_range ("invalid
// vector subscript").
void slamFeatureDepthPriors(const VioAdapter& adapter, const Parameters& parameters,
    const std::vector<const tracker::Frame*>& frames, std::vector<tracker::Feature>& features);

// The velocity of the frame set's first camera from the filter state and the
// gyroscope reading (rad/s): ω = R(q)ᵀ(gyro − bias) in the world, the camera
// centre's velocity v + ω × lever, both turned into the camera.
SlamCameraVelocity slamCameraVelocity(
    const tracker::Frame& firstFrame, const Eigen::Vector3d& gyroscope, const EKF& ekf);

// Minus 50 times the mean image-plane speed (normalised units per second) of
// the features with a depth prior of at least 2e-6, unprojected with the
// first camera's model whatever their camera: higher means less image motion
// (less blur), 0 for a motionless camera, −1e6 when no feature counts.
float slamMotionScore(const tracker::Frame& firstFrame, const std::vector<tracker::Feature>& features,
    const SlamCameraVelocity& velocity);

// The noise block of the motion from trail pose a to trail pose a + 1 as a
// 3x6 matrix: with Q the covariance of pose a + 1 given pose a
// (Q = P_bb − P_ba·P_aa⁻¹·P_ab over the 7-state blocks position, quaternion),
// columns 0-2 are ‖Q_qq‖_F·I and columns 3-5 are R·Q_pp·Rᵀ.
Eigen::Matrix<double, 3, 6> slamRelativePoseUncertainty(const EKF& ekf, int a, const Eigen::Matrix3d& R);

}  // namespace odometry

#endif
