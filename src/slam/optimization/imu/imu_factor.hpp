// IMU factor construction: from a preintegrated interval between two key
// frames i (start) and j (end) to the factor the optimiser keeps, in three
// stages.
//
//  1. whitenImuPropagation (the preintegrator's `jacobians`): the Gaussian
//     relation of the propagation, covariance P and accumulated derivative Φ
//     of the end state with respect to the start state, whitened in tangent
//     space: r = A_i·s_i + A_j·s_j + b (record ImuFactorJacobians).
//  2. makeImuFactorLinearization: the same relation as a linear factor over
//     the orientations, the biases and the two motion differences an IMU can
//     observe, c_p = p_j − p_i − Δt·v_i and c_v = v_j − v_i (LinearImuFactor).
//  3. makeImuFactor: stage 2, then the relative form (NonLinearRecoveredImuFactor),
//     over quantities that do not change under a rotation about the vertical
//     or a translation of the whole map.
//
// Conventions (those of imu_preintegration.hpp and quaternion_routines.hpp):
//  - Quaternions are stored x, y, z, w, Hamilton product ⊗, poses are
//    util::SE3 local-to-world; world z is up and d = (0, 0, −1) points down.
//  - Rot(q) is the homogeneous rotation matrix (|q|² times the rotation).
//  - Jp(q) = L(q)·[I3; 0] = quaternionPlusJacobian(q), the derivative of
//    q ⊗ (θ, 1) at θ = 0: an orientation's tangent θ is that of the update
//    q' = q ⊗ (θ, 1) to first order (half the rotation vector).
//  - The 15-value tangent state of a key frame: position, orientation
//    tangent θ, velocity, gyroscope bias, accelerometer bias.
//  - Matrices are column-major, everything double except the float Δt.
#ifndef QUORVANE_SLAM_OPTIMIZATION_IMU_IMU_FACTOR_HPP
#define QUORVANE_SLAM_OPTIMIZATION_IMU_IMU_FACTOR_HPP

#include <Eigen/Core>

#include "slam/map/map_records.hpp"
#include "slam/map/recovered_imu_factor.hpp"
#include "util/rigid_transform.hpp"

namespace aft {

using Matrix15 = Eigen::Matrix<double, 15, 15>;
using Vector15 = Eigen::Matrix<double, 15, 1>;

// Stage 1: a whitened linear factor r = A_i·s_i + A_j·s_j + b over the two
// tangent states s = (position, 0, 0, 0, velocity, gyroscope bias,
// accelerometer bias): absolute positions, orientation tangents zero at the
// orientations below. r = 0 at the states it was formed at.
struct ImuFactorJacobians {
    Eigen::Vector4d startOrientation = Eigen::Vector4d(0, 0, 0, 1);  // q_i
    Eigen::Vector4d endOrientation = Eigen::Vector4d(0, 0, 0, 1);    // q_j
    Matrix15 startJacobian = Matrix15::Zero();                       // A_i
    Matrix15 endJacobian = Matrix15::Zero();                         // A_j, lower triangular from a preintegration
    Vector15 constant = Vector15::Zero();                            // b
};

// Stage 2: r = A·u + r0 with u = (start orientation tangent, start gyroscope
// bias, start accelerometer bias, end orientation tangent, end gyroscope
// bias, end accelerometer bias, c_p, c_v), 3 values each, world frame.
struct LinearImuFactor {
    Eigen::Vector4d startOrientation = Eigen::Vector4d(0, 0, 0, 1);  // where the start tangent is taken
    Eigen::Vector4d endOrientation = Eigen::Vector4d(0, 0, 0, 1);
    Eigen::Matrix<double, 15, 24> jacobian = Eigen::Matrix<double, 15, 24>::Zero();  // A
    Vector15 residualOffset = Vector15::Zero();                                      // r0
    float deltaTime = 0;                                                             // Δt, seconds
};

// Argument of stages 2 and 3. The pointers are not owned and must be valid
// during the call.
struct ImuFactorInput {
    const ImuFactorJacobians* jacobians = nullptr;  // stage-1 record
    const util::SE3* startPose = nullptr;
    const util::SE3* endPose = nullptr;
    const slam::KeyFrameImuState* startImuState = nullptr;
    const slam::KeyFrameImuState* endImuState = nullptr;
    float deltaTime = 0;  // seconds between the two key frames
    // Whitened residual (15 values) the factor must have at the given
    // states; null stands for zero, as for a fresh preintegration.
    const double* residual = nullptr;
};

// Stage 1 from a propagation (the preintegrator's members): covariance P and
// derivative Φ of the 16-value state (position, quaternion x, y, z, w,
// velocity, gyroscope bias, accelerometer bias) with respect to the state at
// the start, and the two states. With S = M(q_j)ᵀ·P·M(q_j) the tangent
// covariance (M(q) = blockdiag(I3, Jp(q), I9)) and S = L·Lᵀ its Cholesky
// factor: A_j = L⁻¹, A_i = −A_j·M(q_j)ᵀ·Φ·M(q_i), b = −(A_i·s_i + A_j·s_j).
// Throws "Quorvane error: " when S is not finite and positive definite (a
// zero noise weight or bias random walk leaves a block of P infinite or zero),
// rather than hand out a NaN factor.
void whitenImuPropagation(const Eigen::Matrix<double, 16, 16>& covariance,
    const Eigen::Matrix<double, 16, 16>& stateJacobian, const util::SE3& startPose, const util::SE3& endPose,
    const slam::KeyFrameImuState& startImuState, const slam::KeyFrameImuState& endImuState, ImuFactorJacobians& out);

// Stage 2. The columns of A for c_p and c_v are the least-squares fit of the
// stage-1 position and velocity columns through (c_p, c_v), which absorbs
// the difference between the float Δt and the summed time steps; r0 makes
// the factor equal `residual` at the input states.
void makeImuFactorLinearization(const ImuFactorInput& input, LinearImuFactor& out);

// Stages 2 and 3: the relative form, equal to `residual` at the input states.
void makeImuFactor(const ImuFactorInput& input, NonLinearRecoveredImuFactor& out);

// Two vectors [b1 b2] orthogonal to v: with e the axis of v's component of
// smallest magnitude (ties: x before y before z), b1 = v × e normalised
// (left as is when zero) and b2 = v × b1. Orthonormal for a unit v.
Eigen::Matrix<double, 3, 2> tangentBasis(const Eigen::Vector3d& v);

}  // namespace aft

#endif
