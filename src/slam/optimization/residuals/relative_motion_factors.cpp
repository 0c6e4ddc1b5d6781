// Evaluators of the two factors kept in relative form, r = M·h(x) + c over
// motion quantities h(x) of key frames i and j (blocks p_i, q_i, state_i,
// p_j, q_j, state_j; a state is velocity, gyroscope bias, accelerometer
// bias):
//   the recovered IMU factor (kind 11), 15 rows, 23 quantities
//     g 0-1, θ 2-4, p 5-7 (with dt), v 8-10, biases 11-22;
//   the VIO factor (kind 12), 26 rows, 26 quantities
//     g 0-1, p 2-4 (without dt), v 5-7, u 8-10, θ 11-13, biases 14-25;
// where, with R_i the rotation of q_i and d = (0, 0, −1) the down vector,
//   g = Bᵀ·R_iᵀ·d,   p = R_iᵀ·(p_j − p_i − dt·v_i),   v = R_iᵀ·(v_j − v_i),
//   u = R_iᵀ·v_i,    θ = ½·Log(δ), δ = conj(q_ref) ⊗ conj(q_i) ⊗ q_j,
//   biases bg_i, ba_i, bg_j, ba_j.
// Both are one template over the layout of h. Every Jacobian is M times the
// derivative of h, formed from column slices of M (chain rule, one term per
// quantity that depends on the block):
//   p_i   −M_p·R_iᵀ
//   q_i   M_g·Bᵀ·D(q_i, d) + M_θ·Λ(δ)·L(conj(q_ref))·Q(q_j)·Γ
//         + M_p·D(q_i, p_j − p_i − dt·v_i) + M_v·D(q_i, v_j − v_i) + M_u·D(q_i, v_i)
//   vb_i  [(M_u − M_v − dt·M_p)·R_iᵀ | M_bg_i | M_ba_i]
//   p_j   M_p·R_iᵀ
//   q_j   M_θ·Λ(δ)·L(conj(q_ref) ⊗ conj(q_i))
//   vb_j  [M_v·R_iᵀ | M_bg_j | M_ba_j]
// D(q, u) = d(R(q)ᵀ·u)/dq (quaternionRotateInverseJacobian), Λ = ½·dLog/dδ,
// L and Q the left and right product matrices, Γ = diag(−1, −1, −1, 1) the
// derivative of conj. Rotations are the homogeneous form (R(q)·u is the
// vector part of q ⊗ (u, 0) ⊗ conj(q)), never normalised.
#include <type_traits>

#include <Eigen/Core>

#include "slam/map/recovered_imu_factor.hpp"
#include "slam/optimization/problem/problem_adapter.hpp"
#include "slam/optimization/residuals/block_values.hpp"
#include "slam/optimization/residuals/jacobian_output.hpp"
#include "slam/optimization/residuals/quaternion_routines.hpp"

namespace slam {
namespace {

// Where each group of motion quantities starts in h (and in M's columns);
// u < 0: no such group.
struct RecoveredImuLayout {
    static constexpr int size = 23, g = 0, theta = 2, p = 5, v = 8, u = -1, bias = 11;
};
struct VioLayout {
    static constexpr int size = 26, g = 0, p = 2, v = 5, u = 8, theta = 11, bias = 14;
};

// What the two factors share: q_ref, B, M (R x K), c.
template <int R, int K>
struct RelativeFactorView {
    const Eigen::Vector4d& referenceRotation;
    const Eigen::Matrix<double, 3, 2>& gravityBasis;
    const Eigen::Matrix<double, R, K>& motionJacobian;
    const Eigen::Matrix<double, R, 1>& residualOffset;
};

// M in T: the double matrix itself, or a single-precision copy.
template <typename T, typename Matrix>
decltype(auto) inPrecision(const Matrix& M) {
    if constexpr (std::is_same_v<T, typename Matrix::Scalar>) {
        return (M);
    } else {
        return M.template cast<T>().eval();
    }
}

template <typename T, int R, typename Layout>
void evaluateRelativeMotion(const RelativeFactorView<R, Layout::size>& factor, T dt, const double* const* values,
    T* residual, T* const* jacobians) {
    constexpr int K = Layout::size;
    using Q = aft::QuaternionCoefficients<T>;
    const Q q_i = Eigen::Map<const Eigen::Vector4d>(values[1]).cast<T>();
    const Q q_j = Eigen::Map<const Eigen::Vector4d>(values[4]).cast<T>();
    const Vector3<T> v_i = Eigen::Map<const Eigen::Vector3d>(values[2]).cast<T>();
    const Vector3<T> v_j = Eigen::Map<const Eigen::Vector3d>(values[5]).cast<T>();
    const Eigen::Matrix<T, 3, 2> B = factor.gravityBasis.template cast<T>();
    const Q qRefConjugate = aft::quaternionConjugate<T>(factor.referenceRotation.template cast<T>());
    const Q q_iConjugate = aft::quaternionConjugate<T>(q_i);
    const bool wantJacobians = jacobians != nullptr;

    Matrix3<T> R_i;
    aft::quaternionToRotationWithJacobian<T>(q_i, R_i);
    const Matrix3<T> R_iT = R_i.transpose();
    const Vector3<T> down(T(0), T(0), T(-1));

    // δ and θ = ½·Log(δ) with Λ = dθ/dδ.
    const Q qRefConjugate_qiConjugate = aft::quaternionProduct<T>(qRefConjugate, q_iConjugate);
    const Q delta = aft::quaternionProduct<T>(qRefConjugate_qiConjugate, q_j);
    Eigen::Matrix<T, 3, 4> dLog_ddelta;
    const Vector3<T> theta = T(0.5) * aft::quaternionLog<T>(delta, wantJacobians ? &dLog_ddelta : nullptr);

    // p_j − p_i in double, then T; dt·v_i in T.
    const Vector3<T> positionDifference =
        (Eigen::Map<const Eigen::Vector3d>(values[3]) - Eigen::Map<const Eigen::Vector3d>(values[0])).cast<T>();
    const Vector3<T> u_p = positionDifference - dt * v_i;
    const Vector3<T> u_v = v_j - v_i;

    Eigen::Matrix<T, K, 1> h;
    h.template segment<2>(Layout::g) = B.transpose() * (R_iT * down);
    h.template segment<3>(Layout::theta) = theta;
    h.template segment<3>(Layout::p) = R_iT * u_p;
    h.template segment<3>(Layout::v) = R_iT * u_v;
    if constexpr (Layout::u >= 0) h.template segment<3>(Layout::u) = R_iT * v_i;
    h.template segment<6>(Layout::bias) = Eigen::Map<const Eigen::Matrix<double, 6, 1>>(values[2] + 3).cast<T>();
    h.template segment<6>(Layout::bias + 6) = Eigen::Map<const Eigen::Matrix<double, 6, 1>>(values[5] + 3).cast<T>();

    const auto& M = inPrecision<T>(factor.motionJacobian);
    Eigen::Map<Eigen::Matrix<T, R, 1>> r(residual);
    r.noalias() = M * h;
    r += factor.residualOffset.template cast<T>();
    if (!wantJacobians) return;

    const auto M_g = M.template middleCols<2>(Layout::g);
    const auto M_theta = M.template middleCols<3>(Layout::theta);
    const auto M_p = M.template middleCols<3>(Layout::p);
    const auto M_v = M.template middleCols<3>(Layout::v);
    const Eigen::Matrix<T, 3, 4> Lambda = T(0.5) * dLog_ddelta;
    // M_p·R_iᵀ and M_v·R_iᵀ appear in several blocks.
    const Eigen::Matrix<T, R, 3> M_pRiT = M_p * R_iT;
    const Eigen::Matrix<T, R, 3> M_vRiT = M_v * R_iT;

    if (jacobians[0] != nullptr) {
        aft::rowMajor<R, 3>(jacobians[0]) = -M_pRiT;
    }
    if (jacobians[1] != nullptr) {
        // dδ/dq_i = L(conj(q_ref))·Q(q_j)·Γ.
        Eigen::Matrix<T, 4, 4> ddelta_dqi =
            aft::quaternionLeftMatrix<T>(qRefConjugate) * aft::quaternionRightMatrix<T>(q_j);
        ddelta_dqi.template leftCols<3>() *= T(-1);
        Eigen::Matrix<T, R, 4> J = M_g * (B.transpose() * aft::quaternionRotateInverseJacobian<T>(q_i, down));
        J.noalias() += M_theta * (Lambda * ddelta_dqi);
        J.noalias() += M_p * aft::quaternionRotateInverseJacobian<T>(q_i, u_p);
        J.noalias() += M_v * aft::quaternionRotateInverseJacobian<T>(q_i, u_v);
        if constexpr (Layout::u >= 0) {
            J.noalias() += M.template middleCols<3>(Layout::u) * aft::quaternionRotateInverseJacobian<T>(q_i, v_i);
        }
        aft::rowMajor<R, 4>(jacobians[1]) = J;
    }
    if (jacobians[2] != nullptr) {
        Eigen::Map<Eigen::Matrix<T, R, 9, Eigen::RowMajor>> J(jacobians[2]);
        Eigen::Matrix<T, R, 3> dv = -dt * M_pRiT - M_vRiT;
        if constexpr (Layout::u >= 0) dv.noalias() += M.template middleCols<3>(Layout::u) * R_iT;
        J.template leftCols<3>() = dv;
        J.template rightCols<6>() = M.template middleCols<6>(Layout::bias);
    }
    if (jacobians[3] != nullptr) {
        aft::rowMajor<R, 3>(jacobians[3]) = M_pRiT;
    }
    if (jacobians[4] != nullptr) {
        // dδ/dq_j = L(conj(q_ref) ⊗ conj(q_i)).
        aft::rowMajor<R, 4>(jacobians[4]) =
            M_theta * (Lambda * aft::quaternionLeftMatrix<T>(qRefConjugate_qiConjugate));
    }
    if (jacobians[5] != nullptr) {
        Eigen::Map<Eigen::Matrix<T, R, 9, Eigen::RowMajor>> J(jacobians[5]);
        J.template leftCols<3>() = M_vRiT;
        J.template rightCols<6>() = M.template middleCols<6>(Layout::bias + 6);
    }
}

}  // namespace

template <typename T>
bool ProblemAdapter::ResidualBlock::VioFactor::evaluate(
    const double* const* values, T* residual, T* const* jacobians) const {
    const RelativeFactorView<kSize, kSize> view{referenceRotation, gravityTangentBasis, motionJacobian, residualOffset};
    evaluateRelativeMotion<T, kSize, VioLayout>(view, T(0), values, residual, jacobians);
    return true;
}

template bool ProblemAdapter::ResidualBlock::VioFactor::evaluate<float>(
    const double* const*, float*, float* const*) const;
template bool ProblemAdapter::ResidualBlock::VioFactor::evaluate<double>(
    const double* const*, double*, double* const*) const;

}  // namespace slam

namespace aft {

template <typename T>
bool NonLinearRecoveredImuFactor::evaluate(const double* const* values, T* residual, T* const* jacobians) const {
    const slam::RelativeFactorView<kResidualSize, kMotionSize> view{
        deltaRotation, gravityBasis, jacobian, residualOffset};
    slam::evaluateRelativeMotion<T, kResidualSize, slam::RecoveredImuLayout>(
        view, static_cast<T>(deltaTime), values, residual, jacobians);
    return true;
}

template bool NonLinearRecoveredImuFactor::evaluate<float>(const double* const*, float*, float* const*) const;
template bool NonLinearRecoveredImuFactor::evaluate<double>(const double* const*, double*, double* const*) const;

}  // namespace aft
