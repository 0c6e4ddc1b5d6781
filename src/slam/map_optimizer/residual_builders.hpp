// The residual builders of the map optimiser: how one element of a slam::Map
// (an image observation of a map point or landmark corner, an odometry link,
// a loop-closure edge, a key-frame constraint) becomes one residual record of
// slam::ProblemAdapter, with its weights, and which adapter operation takes
// it. Every builder hands the map's own storage to the adapter as parameter
// blocks and returns the adapter's residual id (0 when nothing was added).
//
// Weights are square-root information matrices in float. A 6 x 6 pose weight
// has the position in rows and columns 0-2 and the rotation in 3-5; an
// 18-float noise block (slam::PoseNoise) holds the 3 x 3 rotation covariance
// C_r, then the 3 x 3 position covariance C_p, each column by column.
#ifndef QUORVANE_SLAM_MAP_OPTIMIZER_RESIDUAL_BUILDERS_HPP
#define QUORVANE_SLAM_MAP_OPTIMIZER_RESIDUAL_BUILDERS_HPP

#include <Eigen/Core>

#include "slam/map/map.hpp"
#include "slam/optimization/problem/camera_projection.hpp"
#include "slam/optimization/problem/problem_adapter.hpp"
#include "util/rigid_transform.hpp"

namespace odometry {
struct ParametersSlam;
}

namespace slam {

using ResidualBlockId = ProblemAdapter::ResidualBlockId;
using Matrix6f = Eigen::Matrix<float, 6, 6>;
using optimization::CameraModelProjection;

// The nine values of an IMU state as one parameter block.
double* imuStateBlock(KeyFrameImuState& state);

// R with RᵀR = Σ⁻¹, upper triangular, for the 6 x 6 covariance Σ of position
// block C_p/a² and rotation block e·I, e = ‖C_r‖_F/b² (the rotation made
// isotropic), off-diagonal blocks zero: Σ inverted by LU with partial
// pivoting, then the Cholesky factor of the inverse. A singular or
// non-finite Σ gives non-finite entries.
Matrix6f poseSqrtInformation(const PoseNoise& noise, float a, float b);

// The same for a 3 x 3 position covariance alone.
Eigen::Matrix3f positionSqrtInformation(const Eigen::Matrix3f& covariance);

// diag(1/σ, 1/σ, (baseline/scale)/σ), the baseline the length of the
// translation of pose2·inverse(pose1) (baseline/scale in double, then float).
Eigen::Matrix3f depthSqrtInformation(const util::SE3& pose1, const util::SE3& pose2, float sigma, float scale);

// The rotation that turns the ray (n_x, n_y, 1) onto the optical axis (the
// identity within 0.001 rad of it), and the inverse of the depth, at least
// minimumDepth (a NaN depth counts as below it).
struct RayRotation {
    Eigen::Matrix3f rotation = Eigen::Matrix3f::Identity();
    float inverseDepth = 0;
};
RayRotation rayRotation(const Eigen::Vector2f& normalized, float depth, float minimumDepth);

// Two vectors orthogonal to v: t1 = v × e normalised, e the axis of v's
// smallest component (ties x, then y), and t2 = v × t1 (not normalised).
Eigen::Matrix<float, 3, 2> tangentBasis(const Eigen::Vector3f& v);

// The vector rotated by the inverse of the pose's rotation, in float.
Eigen::Vector3f inverseRotate(const util::SE3& pose, const Eigen::Vector3f& v);

// One image point of a map point or landmark corner seen by a key frame.
struct ObservationInput {
    const KeyFrameImageInfo* rollingShutter = nullptr;  // rollingShutterInfo of the key frame
    double* point = nullptr;                            // 3-value block
    int cameraId = 0;
    Eigen::Vector2f pixel = Eigen::Vector2f::Zero();  // model coordinates of the camera
    bool depthFlag = false;
    float depth = -1;  // distance along the ray, metres
    bool variableCamera = false;
    float sigma = 0;  // observation noise
    Eigen::Matrix3f depthWeight = Eigen::Matrix3f::Zero();
    const optimization::CameraProjection* projection = nullptr;  // the camera's, or null
};

// The observation's residual, by the rules of the map optimiser:
//  - intrinsics are used when variableCamera, a projection is given and the
//    model has parameters;
//  - the pixel is unprojected by the camera model to n; 0 (nothing added)
//    when that fails;
//  - rolling-shutter time offset τ = (pixel.y − reference row)·(−time per row);
//  - with the depth flag: without intrinsics and rolling shutter, a kind-1
//    record (ray rotation of n, the depth weight, the camera pose); otherwise
//    a depth-aided record over the pixel (with intrinsics) or n (without),
//    weighted by the model's pixel noise over σ and the depth weight's last
//    entry, inverse depth along the optical axis. An adapter that does not
//    take depth-aided records (depthAndIntrinsicsSupported false: the own
//    solver) gets the kind-1 record for a rolling-shutter depth
//    observation without intrinsics, which it then holds without the
//    rolling-shutter correction;
//  - without it: kind 0 over n, or with intrinsics the variable-camera record
//    over the pixel, weighted by the pixel noise over σ.
// Throws std::out_of_range for an unknown camera and "Quorvane error: camera
// %d has no model" for a camera without one.
ResidualBlockId addObservationResidual(Map& map, ProblemAdapter& adapter, KeyFrame& keyFrame,
    const ObservationInput& input, bool depthAndIntrinsicsSupported);

// A pose-graph residual from `first` to `second` measuring second_T_first,
// weighted by poseSqrtInformation(noise, a, b) with a = (0.2 with fixedMap,
// else 1)·poseGraphPositionScale and b = poseGraphRotationScale. With a
// switch variable, the robust kind over it with switch prior weight
// 1/√loopClosureSwitchVariance.
ResidualBlockId addPoseGraphResidual(ProblemAdapter& adapter, KeyFrame& first, KeyFrame& second,
    const util::SE3& relativePose, const PoseNoise& noise, const odometry::ParametersSlam& parameters,
    double* switchWeight);

// The residual of the odometry link from `first` (the previous key frame) to
// `second` by its kind: 1 relative pose (noise times odometryLinkNoiseScale,
// no switch), 2 one IMU sample over the key-frame interval, 3 the recovered
// IMU factor, 4 the VIO factor; kinds 2-4 need both key frames' IMU states
// (std::out_of_range otherwise). Any other kind: "Quorvane error: x:414".
ResidualBlockId addOdometryLinkResidual(Map& map, ProblemAdapter& adapter, KeyFrame& first, KeyFrame& second,
    const KeyFrameLink& link, const odometry::ParametersSlam& parameters);

// Tilt prior of weight w on the key frame's map orientation, about the up
// direction the odometry measured in the key frame's body.
ResidualBlockId addGravityPrior(ProblemAdapter& adapter, KeyFrame& keyFrame, float weight);

// Pose prior from an absolute pose sample (covariances scaled by the
// absolute*CovarianceScale parameters; with absolutePriorIgnoresAltitude the
// vertical position row is dropped). A sample without orientation, or with
// a non-finite orientation covariance, gives a position-only prior (kind 9)
// instead of a pose prior whose rotation weight would not be finite.
ResidualBlockId addAbsolutePosePrior(ProblemAdapter& adapter, KeyFrame& keyFrame, const AbsolutePoseSample& sample,
    const odometry::ParametersSlam& parameters);

// Pose prior towards the key frame's odometry pose, weights
// 1/vioPriorPositionSigma and 1/vioPriorRotationSigma.
ResidualBlockId addVioPosePrior(
    ProblemAdapter& adapter, KeyFrame& keyFrame, const odometry::ParametersSlam& parameters);

// Holds the yaw of the key frame's map orientation at its odometry orientation's.
ResidualBlockId addGaugeFixConstraint(ProblemAdapter& adapter, KeyFrame& keyFrame);

}  // namespace slam

#endif
