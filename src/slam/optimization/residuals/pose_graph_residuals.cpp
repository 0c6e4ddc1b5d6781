// Evaluators of the pose-graph constraint (kind 4), the switchable
// pose-graph constraint (kind 5) and the pose prior (kind 8).
//
// A pose (p, q) maps its frame into the world. Residual rows: translation
// error x, y, z, then rotation error x, y, z, weighted by the record's
// square-root information S. Vectors are rotated with the unit-quaternion
// formula; Jacobians use the homogeneous rotation form R(q) and its
// derivative D(q, u) = d(R(q)ᵀ·u)/dq, exact along the unit sphere. The
// rotation error is twice the vector part of the error quaternion, without
// logarithm or sign choice (q and −q give opposite errors).
#include <Eigen/Core>

#include "slam/optimization/problem/problem_adapter.hpp"
#include "slam/optimization/residuals/block_values.hpp"
#include "slam/optimization/residuals/jacobian_output.hpp"
#include "slam/optimization/residuals/quaternion_routines.hpp"

namespace slam {
namespace {

template <typename T>
Matrix3<T> rotationMatrix(const Quaternion<T>& q) {
    Matrix3<T> R;
    aft::quaternionToRotationWithJacobian<T>(q, R);
    return R;
}

// 2·Pv·L(a): the derivative of 2·vec(a ⊗ b) with respect to b.
template <typename T>
Eigen::Matrix<T, 3, 4> twiceVectorPartOfLeftProduct(const Quaternion<T>& a) {
    return T(2) * aft::quaternionLeftMatrix<T>(a).template topRows<3>();
}

// Kind 4 into 6 residual rows and, per wanted block, a row-major 6 x n
// Jacobian (the first 6 rows of a larger row-major output work as well).
//   Δp = p_1 − p_2 (double), t_12 = R(q_2)ᵀ·Δp, q_12 = conj(q_2) ⊗ q_1,
//   e_t = R(q_m)ᵀ·(t_12 − t_m), e_r = 2·vec(conj(q_m) ⊗ q_12).
template <typename T>
void evaluatePoseGraph(const ProblemAdapter::ResidualBlock::PoseMeasurement& measurement, const double* const* values,
    T* residual, T* const* jacobians) {
    const Vector3<T> deltaP = blockDifference<T>(values[0], values[2]);
    const Quaternion<T> q_1 = readQuaternion<T>(values[1]);
    const Quaternion<T> q_2 = readQuaternion<T>(values[3]);
    const Quaternion<T> q_m = measurement.rotation.cast<T>();
    const Quaternion<T> q_mConjugate = aft::quaternionConjugate<T>(q_m);
    const Eigen::Matrix<T, 6, 6> S = measurement.sqrtInformation.cast<T>();

    const Vector3<T> t_12 = aft::quaternionRotateInverse<T>(q_2, deltaP);
    const Vector3<T> e_t = aft::quaternionRotateInverse<T>(q_m, t_12 - measurement.translation.cast<T>());
    const Quaternion<T> q_12 = aft::quaternionProduct<T>(aft::quaternionConjugate<T>(q_2), q_1);
    const Vector3<T> e_r = T(2) * aft::quaternionProduct<T>(q_mConjugate, q_12).template head<3>();
    Eigen::Map<Eigen::Matrix<T, 6, 1>> r(residual);
    r.noalias() = S.template leftCols<3>() * e_t + S.template rightCols<3>() * e_r;
    if (jacobians == nullptr) return;

    const Matrix3<T> RmT = rotationMatrix<T>(q_m).transpose();
    // de_t/dp_1 = R(q_m)ᵀ·R(q_2)ᵀ = −de_t/dp_2.
    const Eigen::Matrix<T, 6, 3> dr_dp1 = S.template leftCols<3>() * (RmT * rotationMatrix<T>(q_2).transpose());
    if (jacobians[0] != nullptr) aft::rowMajor<6, 3>(jacobians[0]) = dr_dp1;
    if (jacobians[2] != nullptr) aft::rowMajor<6, 3>(jacobians[2]) = -dr_dp1;
    if (jacobians[1] != nullptr) {
        // de_r/dq_1 = 2·Pv·L(conj(q_m) ⊗ conj(q_2)).
        const Quaternion<T> left = aft::quaternionProduct<T>(q_mConjugate, aft::quaternionConjugate<T>(q_2));
        aft::rowMajor<6, 4>(jacobians[1]) = S.template rightCols<3>() * twiceVectorPartOfLeftProduct<T>(left);
    }
    if (jacobians[3] != nullptr) {
        // de_t/dq_2 = R(q_m)ᵀ·D(q_2, Δp);
        // de_r/dq_2 = 2·Pv·L(conj(q_m))·Q(q_1)·N, N = diag(−1, −1, −1, 1) the derivative of conj.
        Eigen::Matrix<T, 4, 4> dProduct_dq2 =
            aft::quaternionLeftMatrix<T>(q_mConjugate) * aft::quaternionRightMatrix<T>(q_1);
        dProduct_dq2.template leftCols<3>() *= T(-1);
        aft::rowMajor<6, 4>(jacobians[3]) =
            S.template leftCols<3>() * (RmT * aft::quaternionRotateInverseJacobian<T>(q_2, deltaP)) +
            S.template rightCols<3>() * (T(2) * dProduct_dq2.template topRows<3>());
    }
}

}  // namespace

template <typename T>
bool ProblemAdapter::ResidualBlock::PoseGraphConstraint::evaluate(
    const double* const* values, T* residual, T* const* jacobians) const {
    evaluatePoseGraph<T>(*this, values, residual, jacobians);
    return true;
}

// r = (s·r_4, (1 − s)·w); pose Jacobians s·J_4 with a zero last row; the
// switch Jacobian (r_4, −w). s is not clamped.
template <typename T>
bool ProblemAdapter::ResidualBlock::RobustPoseGraphConstraint::evaluate(
    const double* const* values, T* residual, T* const* jacobians) const {
    evaluatePoseGraph<T>(*this, values, residual, jacobians);
    const T s = static_cast<T>(values[4][0]);
    const T w = static_cast<T>(switchPriorWeight);
    if (jacobians != nullptr && jacobians[4] != nullptr) {
        for (int i = 0; i < 6; ++i) jacobians[4][i] = residual[i];
        jacobians[4][6] = -w;
    }
    for (int i = 0; i < 6; ++i) residual[i] *= s;
    residual[6] = (T(1) - s) * w;
    if (jacobians == nullptr) return true;
    constexpr int kWidths[4] = {3, 4, 3, 4};
    for (int b = 0; b < 4; ++b) {
        if (jacobians[b] == nullptr) continue;
        T* J = jacobians[b];
        for (int i = 0; i < 6 * kWidths[b]; ++i) J[i] *= s;
        for (int c = 0; c < kWidths[b]; ++c) J[6 * kWidths[b] + c] = T(0);
    }
    return true;
}

// e_t = R(q_0)ᵀ·(p − t_0), e_r = 2·vec(conj(q_0) ⊗ q).
template <typename T>
bool ProblemAdapter::ResidualBlock::PosePrior::evaluate(
    const double* const* values, T* residual, T* const* jacobians) const {
    const Vector3<T> deltaP = (Eigen::Map<const Eigen::Vector3d>(values[0]) - translation).cast<T>();
    const Quaternion<T> q = readQuaternion<T>(values[1]);
    const Quaternion<T> q_0Conjugate = aft::quaternionConjugate<T>(rotation.cast<T>());
    const Eigen::Matrix<T, 6, 6> S = sqrtInformation.cast<T>();

    const Vector3<T> e_t = aft::quaternionRotateInverse<T>(rotation.cast<T>(), deltaP);
    const Vector3<T> e_r = T(2) * aft::quaternionProduct<T>(q_0Conjugate, q).template head<3>();
    Eigen::Map<Eigen::Matrix<T, 6, 1>> r(residual);
    r.noalias() = S.template leftCols<3>() * e_t + S.template rightCols<3>() * e_r;
    if (jacobians == nullptr) return true;
    if (jacobians[0] != nullptr) {
        aft::rowMajor<6, 3>(jacobians[0]) =
            S.template leftCols<3>() * rotationMatrix<T>(rotation.cast<T>()).transpose();
    }
    if (jacobians[1] != nullptr) {
        aft::rowMajor<6, 4>(jacobians[1]) = S.template rightCols<3>() * twiceVectorPartOfLeftProduct<T>(q_0Conjugate);
    }
    return true;
}

#define QUORVANE_INSTANTIATE_EVALUATE(Record) \
    template bool ProblemAdapter::ResidualBlock::Record::evaluate<float>(const double* const*, float*, float* const*) \
        const; \
    template bool ProblemAdapter::ResidualBlock::Record::evaluate<double>( \
        const double* const*, double*, double* const*) const;

QUORVANE_INSTANTIATE_EVALUATE(PoseGraphConstraint)
QUORVANE_INSTANTIATE_EVALUATE(RobustPoseGraphConstraint)
QUORVANE_INSTANTIATE_EVALUATE(PosePrior)

#undef QUORVANE_INSTANTIATE_EVALUATE

}  // namespace slam
