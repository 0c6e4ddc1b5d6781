/*
 * Evaluates both linearised IMU factors the same way: build the stacked vector x from the six
 * parameter blocks, write r = J·x + c, then fill each requested Jacobian block from the column
 * groups of J by the chain rule. OrientationOffsets supplies both δθ values and, whenever a
 * Jacobian array is passed, their derivatives with respect to the quaternion components. Those
 * derivatives turn J's 3-column orientation groups into the 4-column quaternion blocks.
 */
#include "slam/window/numerics/linear_imu_factors.hpp"

#include "slam/optimization/residuals/quaternion_routines.hpp"

namespace aft {
namespace {

using RowMajor15x3 = Eigen::Map<Eigen::Matrix<double, 15, 3, Eigen::RowMajor>>;
using RowMajor15x4 = Eigen::Map<Eigen::Matrix<double, 15, 4, Eigen::RowMajor>>;
using RowMajor15x9 = Eigen::Map<Eigen::Matrix<double, 15, 9, Eigen::RowMajor>>;

// δθ of both orientations against the linearisation orientations, with
// B = dδθ/dq when Jacobians are wanted.
struct OrientationOffsets {
    Eigen::Vector3d start, end;
    Eigen::Matrix<double, 3, 4> dStart_dq, dEnd_dq;

    OrientationOffsets(const double* const* values, const Eigen::Vector4d& startLinearization,
        const Eigen::Vector4d& endLinearization, bool withJacobians) {
        const Eigen::Vector4d qi = Eigen::Map<const Eigen::Vector4d>(values[1]);
        const Eigen::Vector4d qj = Eigen::Map<const Eigen::Vector4d>(values[4]);
        // The derivative is computed only when a Jacobian array is passed, the only case in which
        // the evaluators read it.
        start = quaternionBoxMinus<double>(qi, startLinearization, withJacobians ? &dStart_dq : nullptr);
        end = quaternionBoxMinus<double>(qj, endLinearization, withJacobians ? &dEnd_dq : nullptr);
    }
};

// True only when the array exists and that block's output pointer is non-null.
bool wants(double* const* jacobians, int block) { return jacobians != nullptr && jacobians[block] != nullptr; }

}  // namespace

bool RelativeLinearImuFactor::evaluate(const double* const* values, double* residual, double* const* jacobians) const {
    const OrientationOffsets offsets(values, startOrientation, endOrientation, jacobians != nullptr);
    const Eigen::Map<const Eigen::Vector3d> pi(values[0]), pj(values[3]);
    // Each 9-value block is (v, bg, ba): head<3> is the velocity and segment<6>(3) the two biases.
    const Eigen::Map<const Eigen::Matrix<double, 9, 1>> vbi(values[2]), vbj(values[5]);
    const double dt = deltaTime;

    Eigen::Matrix<double, 24, 1> x;
    // Example of Δp: p_i = 0, p_j = (1, 0, 0), v_i = (2, 0, 0) and Δt = 0.5 give Δp = 0.
    x << offsets.start, vbi.segment<6>(3), offsets.end, vbj.segment<6>(3), pj - pi - dt * vbi.head<3>(),
        vbj.head<3>() - vbi.head<3>();
    Eigen::Map<Vector15>{residual} = jacobian * x + residualOffset;

    // Column groups of J: δθ_i 0, bg_i 3, ba_i 6, δθ_j 9, bg_j 12, ba_j 15, Δp 18, Δv 21.
    const auto J = [this](int column) { return jacobian.middleCols<3>(column); };
    // p_i enters x only through Δp, with sign −1.
    if (wants(jacobians, 0)) RowMajor15x3{jacobians[0]} = -J(18);
    // A 15 x 3 group times the 3 x 4 dδθ/dq gives the 15 x 4 quaternion block.
    if (wants(jacobians, 1)) RowMajor15x4{jacobians[1]} = J(0) * offsets.dStart_dq;
    if (wants(jacobians, 2)) {
        RowMajor15x9 out{jacobians[2]};
        out.leftCols<3>() = -J(21) - dt * J(18);  // Δp and Δv both move with v_i
        out.middleCols<3>(3) = J(3);
        out.rightCols<3>() = J(6);
    }
    if (wants(jacobians, 3)) RowMajor15x3{jacobians[3]} = J(18);
    if (wants(jacobians, 4)) RowMajor15x4{jacobians[4]} = J(9) * offsets.dEnd_dq;
    if (wants(jacobians, 5)) {
        RowMajor15x9 out{jacobians[5]};
        // v_j enters only through Δv; its biases map straight to their own columns.
        out.leftCols<3>() = J(21);
        out.middleCols<3>(3) = J(12);
        out.rightCols<3>() = J(15);
    }
    return true;
}

bool AbsoluteLinearImuFactor::evaluate(const double* const* values, double* residual, double* const* jacobians) const {
    const OrientationOffsets offsets(values, startOrientation, endOrientation, jacobians != nullptr);
    Eigen::Matrix<double, 30, 1> x;
    // Columns of J in this order: p_i 0, δθ_i 3, vb_i 6, p_j 15, δθ_j 18, vb_j 21.
    x << Eigen::Map<const Eigen::Vector3d>(values[0]), offsets.start,
        Eigen::Map<const Eigen::Matrix<double, 9, 1>>(values[2]), Eigen::Map<const Eigen::Vector3d>(values[3]),
        offsets.end, Eigen::Map<const Eigen::Matrix<double, 9, 1>>(values[5]);
    Eigen::Map<Vector15>{residual} = jacobian * x + residualOffset;

    if (wants(jacobians, 0)) RowMajor15x3{jacobians[0]} = jacobian.middleCols<3>(0);
    if (wants(jacobians, 1)) RowMajor15x4{jacobians[1]} = jacobian.middleCols<3>(3) * offsets.dStart_dq;
    if (wants(jacobians, 2)) RowMajor15x9{jacobians[2]} = jacobian.middleCols<9>(6);
    if (wants(jacobians, 3)) RowMajor15x3{jacobians[3]} = jacobian.middleCols<3>(15);
    if (wants(jacobians, 4)) RowMajor15x4{jacobians[4]} = jacobian.middleCols<3>(18) * offsets.dEnd_dq;
    if (wants(jacobians, 5)) RowMajor15x9{jacobians[5]} = jacobian.middleCols<9>(21);
    return true;
}

}  // namespace aft
