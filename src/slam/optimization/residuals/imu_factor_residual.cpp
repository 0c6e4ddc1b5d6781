// Evaluator of the IMU factor of one raw sample (kind 10): one explicit
// integration step from key frame i to key frame j with the reading held
// over the interval (record comment in problem_adapter.hpp).
//
// Blocks p_i, q_i, vb_i, p_j, q_j, vb_j; vb = (v, bg, ba). Residual rows:
// position 0-2, velocity 3-5, rotation 6-8, accelerometer-bias change 9-11,
// gyroscope-bias change 12-14. The accelerometer reading is rotated with the
// later orientation q_j and corrected with the earlier bias ba_i; the biases
// of j enter only through the bias-change rows.
//
// Jacobians are the exact derivatives with respect to the stored values
// (quaternion components independent, the homogeneous rotation form):
//   rows 0-2:   p_i −(w_p/dt)·I, v_i −w_p·I, p_j (w_p/dt)·I
//   rows 3-5:   v_i −(w_v/dt)·I, ba_i w_v·R(q_j), v_j (w_v/dt)·I,
//               q_j −w_v·E(q_j, acc − ba_i)        E(q, u) = d(R(q)·u)/dq
//   rows 6-8:   q_i (w_R/dt)·J_Log·Q(q_j)·Γ, q_j (w_R/dt)·J_Log·L(conj(q_i)),
//               bg_i w_R·I                         Γ = diag(−1, −1, −1, 1)
//   rows 9-11:  ba_i −(1/s_a)·I, ba_j (1/s_a)·I
//   rows 12-14: bg_i −(1/s_g)·I, bg_j (1/s_g)·I
// with J_Log = dLog/dq at conj(q_i) ⊗ q_j.
#include <algorithm>

#include <Eigen/Core>

#include "slam/optimization/problem/noise_parameters.hpp"
#include "slam/optimization/problem/problem_adapter.hpp"
#include "slam/optimization/residuals/jacobian_output.hpp"
#include "slam/optimization/residuals/quaternion_routines.hpp"

namespace slam {

template <typename T>
bool ProblemAdapter::ResidualBlock::ImuFactor::evaluate(
    const optimization::NoiseParameters& noise, const double* const* values, T* residual, T* const* jacobians) const {
    using Vector3 = Eigen::Matrix<T, 3, 1>;
    using Matrix3 = Eigen::Matrix<T, 3, 3>;
    using Quaternion = aft::QuaternionCoefficients<T>;

    const T dtT = static_cast<T>(dt);
    const T w_p = static_cast<T>(noise.imuPositionWeight);
    const T w_v = static_cast<T>(noise.accWeight);
    const T w_R = static_cast<T>(noise.gyroWeight);
    const T s_a = static_cast<T>(noise.accBiasRandomWalk);
    const T s_g = static_cast<T>(noise.gyroBiasRandomWalk);
    const Vector3 gravity(T(0), T(0), -static_cast<T>(noise.gravity));

    const Quaternion q_i = Eigen::Map<const Eigen::Vector4d>(values[1]).cast<T>();
    const Quaternion q_j = Eigen::Map<const Eigen::Vector4d>(values[4]).cast<T>();
    const auto state = [](const double* block, int offset) {
        return Eigen::Map<const Eigen::Vector3d>(block + offset).cast<T>().eval();
    };
    const Vector3 v_i = state(values[2], 0), bg_i = state(values[2], 3), ba_i = state(values[2], 6);
    const Vector3 v_j = state(values[5], 0), bg_j = state(values[5], 3), ba_j = state(values[5], 6);
    const Vector3 deltaP =
        (Eigen::Map<const Eigen::Vector3d>(values[3]) - Eigen::Map<const Eigen::Vector3d>(values[0])).cast<T>();

    const Vector3 correctedAcc = acc.cast<T>() - ba_i;
    const Vector3 worldAcc = aft::quaternionRotate<T>(q_j, correctedAcc) + gravity;
    const Quaternion q_iConjugate = aft::quaternionConjugate<T>(q_i);
    const Quaternion relative = aft::quaternionProduct<T>(q_iConjugate, q_j);
    Eigen::Matrix<T, 3, 4> dLog;
    const Vector3 rotation = aft::quaternionLog<T>(relative, jacobians != nullptr ? &dLog : nullptr);

    Eigen::Map<Eigen::Matrix<T, 15, 1>> r(residual);
    r.template segment<3>(0) = (w_p / dtT) * (deltaP - dtT * v_i);
    r.template segment<3>(3) = w_v * ((v_j - v_i) / dtT - worldAcc);
    r.template segment<3>(6) = (w_R / dtT) * (rotation - (gyro.cast<T>() - bg_i) * dtT);
    r.template segment<3>(9) = (ba_j - ba_i) / s_a;
    r.template segment<3>(12) = (bg_j - bg_i) / s_g;
    if (jacobians == nullptr) return true;

    const Matrix3 I = Matrix3::Identity();
    constexpr int kWidths[6] = {3, 4, 9, 3, 4, 9};
    for (int b = 0; b < 6; ++b) {
        if (jacobians[b] != nullptr) std::fill(jacobians[b], jacobians[b] + 15 * kWidths[b], T(0));
    }
    if (jacobians[0] != nullptr) {
        aft::rowMajor<15, 3>(jacobians[0]).template topRows<3>() = -(w_p / dtT) * I;
    }
    if (jacobians[1] != nullptr) {
        Eigen::Matrix<T, 4, 4> dRelative_dqi = aft::quaternionRightMatrix<T>(q_j);
        dRelative_dqi.template leftCols<3>() *= T(-1);
        aft::rowMajor<15, 4>(jacobians[1]).template middleRows<3>(6) = (w_R / dtT) * (dLog * dRelative_dqi);
    }
    if (jacobians[2] != nullptr) {
        Eigen::Map<Eigen::Matrix<T, 15, 9, Eigen::RowMajor>> J(jacobians[2]);
        Matrix3 R_j;
        aft::quaternionToRotationWithJacobian<T>(q_j, R_j);
        J.template block<3, 3>(0, 0) = -w_p * I;
        J.template block<3, 3>(3, 0) = -(w_v / dtT) * I;
        J.template block<3, 3>(3, 6) = w_v * R_j;
        J.template block<3, 3>(6, 3) = w_R * I;
        J.template block<3, 3>(9, 6) = -(T(1) / s_a) * I;
        J.template block<3, 3>(12, 3) = -(T(1) / s_g) * I;
    }
    if (jacobians[3] != nullptr) {
        aft::rowMajor<15, 3>(jacobians[3]).template topRows<3>() = (w_p / dtT) * I;
    }
    if (jacobians[4] != nullptr) {
        Eigen::Map<Eigen::Matrix<T, 15, 4, Eigen::RowMajor>> J(jacobians[4]);
        J.template middleRows<3>(3) = -w_v * aft::quaternionRotateJacobian<T>(q_j, correctedAcc);
        J.template middleRows<3>(6) = (w_R / dtT) * (dLog * aft::quaternionLeftMatrix<T>(q_iConjugate));
    }
    if (jacobians[5] != nullptr) {
        Eigen::Map<Eigen::Matrix<T, 15, 9, Eigen::RowMajor>> J(jacobians[5]);
        J.template block<3, 3>(3, 0) = (w_v / dtT) * I;
        J.template block<3, 3>(9, 6) = (T(1) / s_a) * I;
        J.template block<3, 3>(12, 3) = (T(1) / s_g) * I;
    }
    return true;
}

template bool ProblemAdapter::ResidualBlock::ImuFactor::evaluate<float>(
    const optimization::NoiseParameters&, const double* const*, float*, float* const*) const;
template bool ProblemAdapter::ResidualBlock::ImuFactor::evaluate<double>(
    const optimization::NoiseParameters&, const double* const*, double*, double* const*) const;

}  // namespace slam
