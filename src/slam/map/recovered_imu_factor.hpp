// The IMU factor between two consecutive key frames in the relative form the
// optimiser keeps: a whitened linear relation r = M·z + r0 over quantities
// that do not change under a rotation about the vertical or a translation of
// the whole map. A plain value record: the IMU factor construction fills it,
// the SLAM map keeps it in an IMU-factor odometry link and the problem
// description adds it as a recovered-IMU-factor residual.
//
// Conventions: quaternions are stored x, y, z, w (Hamilton product); i and j
// are the start and end key frames; d = (0, 0, -1) is the world's down
// direction (z up); matrices are column-major.
//
// z, in the column order of `jacobian`:
//   0-1    gravity-direction coordinates B^T·g_i, g_i = R(q_i)^T·d
//   2-4    relative rotation tangent φ, conj(q_i) ⊗ q_j = Δq ⊗ (φ, 1) to first order
//   5-7    relative position R(q_i)^T·(p_j − p_i − Δt·v_i)
//   8-10   relative velocity R(q_i)^T·(v_j − v_i)
//   11-13  start gyroscope bias     14-16  start accelerometer bias
//   17-19  end gyroscope bias       20-22  end accelerometer bias
//
// Names: the residual evaluator's description calls the fields
// referenceRotation (deltaRotation), gravityTangentBasis (gravityBasis),
// motionJacobian (jacobian), residualOffset and dt (deltaTime), and z the
// motion quantities h(x); they are the same record.
#ifndef QUORVANE_SLAM_MAP_RECOVERED_IMU_FACTOR_HPP
#define QUORVANE_SLAM_MAP_RECOVERED_IMU_FACTOR_HPP

#include <Eigen/Core>

namespace aft {

struct NonLinearRecoveredImuFactor {
    static constexpr int kResidualSize = 15;
    static constexpr int kMotionSize = 23;

    // Δq = conj(q_i) ⊗ q_j at the states the factor was formed at, x, y, z, w.
    Eigen::Vector4d deltaRotation = Eigen::Vector4d(0, 0, 0, 1);
    // B = tangentBasis(g_i): columns b1, b2, orthonormal and orthogonal to g_i.
    Eigen::Matrix<double, 3, 2> gravityBasis = Eigen::Matrix<double, 3, 2>::Zero();
    // M: the whitened residual's derivative with respect to z.
    Eigen::Matrix<double, kResidualSize, kMotionSize> jacobian =
        Eigen::Matrix<double, kResidualSize, kMotionSize>::Zero();
    // r0.
    Eigen::Matrix<double, kResidualSize, 1> residualOffset = Eigen::Matrix<double, kResidualSize, 1>::Zero();
    // Time between the two key frames, seconds.
    float deltaTime = 0;

    // The residual r = M·z(x) + residualOffset (15 rows) at the blocks p_i,
    // q_i, state_i, p_j, q_j, state_j (3, 4, 9, 3, 4, 9 doubles; a state is
    // velocity, gyroscope bias, accelerometer bias), z(x) as above with the
    // rotation tangent φ = ½·Log(conj(Δq) ⊗ conj(q_i) ⊗ q_j). jacobians: null,
    // or one row-major 15 x block-size output per block (an orientation's
    // columns x, y, z, w; derivatives of the homogeneous rotation form, exact
    // along the unit sphere), null for a block not wanted. Always true.
    // Float and double instances live in the optimisation library, which
    // every caller links (the float one reads the same double record and
    // values, p_j − p_i formed in double).
    template <typename T>
    bool evaluate(const double* const* values, T* residual, T* const* jacobians) const;
};

}  // namespace aft

#endif
