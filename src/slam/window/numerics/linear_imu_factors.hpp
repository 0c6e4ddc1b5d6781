// The two linearised forms of an IMU factor between key frames i and j that
// the sliding-window back end keeps beside the relative form
// (NonLinearRecoveredImuFactor), and their evaluation.
//
// Both are r = J·x + c, 15 rows, over a stacked vector x of the key frames'
// values. Orientations enter through their offset from the record's
// linearisation orientation, δθ = quaternionBoxMinus(q, q̄) = ½·Log(conj(q̄) ⊗ q),
// the solver's orientation tangent (q = q̄ ⊗ Exp(2δθ)), zero at q̄.
//
// Evaluation takes the six parameter blocks of the pair, as every IMU factor
// kind: position i (3), orientation i (4, x, y, z, w), velocity and biases i
// (9: velocity, gyroscope bias, accelerometer bias), then the same for j.
// `jacobians` is null for none, else six pointers (each null when not
// wanted) to row-major 15 x block-size outputs; an orientation's columns are
// x, y, z, w. Matrices of the records are column-major.
#ifndef QUORVANE_SLAM_WINDOW_NUMERICS_LINEAR_IMU_FACTORS_HPP
#define QUORVANE_SLAM_WINDOW_NUMERICS_LINEAR_IMU_FACTORS_HPP

#include <cmath>

#include <Eigen/Core>

#include "slam/optimization/imu/imu_factor.hpp"

namespace aft {

// The relative form: x = (δθ_i, bg_i, ba_i, δθ_j, bg_j, ba_j, Δp, Δv) with
// Δp = p_j − p_i − Δt·v_i and Δv = v_j − v_i, 3 values each; the fields are
// those of LinearImuFactor (q̄_i, q̄_j, the 15 x 24 J, c, Δt), which
// makeImuFactorLinearization fills.
struct RelativeLinearImuFactor : LinearImuFactor {
    // Always true.
    bool evaluate(const double* const* values, double* residual, double* const* jacobians) const;
};

// The absolute form the IMU-factor merger produces: x = (p_i, δθ_i, vb_i,
// p_j, δθ_j, vb_j), 15 values per key frame.
struct AbsoluteLinearImuFactor {
    Eigen::Vector4d startOrientation = Eigen::Vector4d(0, 0, 0, 1);  // q̄_i
    Eigen::Vector4d endOrientation = Eigen::Vector4d(0, 0, 0, 1);    // q̄_j
    // Columns 0-14 act on key frame i, 15-29 on key frame j.
    Eigen::Matrix<double, 15, 30> jacobian = Eigen::Matrix<double, 15, 30>::Zero();
    Vector15 residualOffset = Vector15::Zero();  // c

    // Always true.
    bool evaluate(const double* const* values, double* residual, double* const* jacobians) const;
};

// 1 / (a·√b), the noise weight of a standard deviation a (b = 1); a negative
// b gives NaN.
inline double inverseScaledSqrt(double a, double b) { return 1.0 / (a * std::sqrt(b)); }

}  // namespace aft

#endif
