// Evaluators of the priors on single blocks: position (kind 6), orientation
// (kind 7), absolute position of a point on a pose (kind 9), IMU state
// (kind 13), gravity direction (kind 14) and gauge fix (kind 16).
//
// Square-root information matrices S are used as stored (column-major
// floats): r = S·e, never Sᵀ·e. Differences of block values and means are
// formed in double before the float instances convert them. Quaternions are
// not normalised; D(q, u) = d(R(q)ᵀ·u)/dq and E(q, u) = d(R(q)·u)/dq are the
// derivatives of the homogeneous rotation form.
#include <Eigen/Core>

#include "slam/optimization/problem/noise_parameters.hpp"
#include "slam/optimization/problem/problem_adapter.hpp"
#include "slam/optimization/residuals/block_values.hpp"
#include "slam/optimization/residuals/jacobian_output.hpp"
#include "slam/optimization/residuals/quaternion_routines.hpp"

namespace slam {
namespace {

// r = S·(x − mean) over N values, J = S.
template <typename T, int N>
void evaluateLinearPrior(const Eigen::Matrix<float, N, N>& S, const Eigen::Matrix<double, N, 1>& mean,
    const double* value, T* residual, T* const* jacobians) {
    const Eigen::Matrix<T, N, N> St = S.template cast<T>();
    const Eigen::Matrix<T, N, 1> e = (Eigen::Map<const Eigen::Matrix<double, N, 1>>(value) - mean).template cast<T>();
    Eigen::Map<Eigen::Matrix<T, N, 1>>(residual).noalias() = St * e;
    if (jacobians != nullptr && jacobians[0] != nullptr) {
        aft::rowMajor<N, N>(jacobians[0]) = St;
    }
}

}  // namespace

template <typename T>
bool ProblemAdapter::ResidualBlock::PositionPrior::evaluate(
    const double* const* values, T* residual, T* const* jacobians) const {
    evaluateLinearPrior<T, 3>(sqrtInformation, mean, values[0], residual, jacobians);
    return true;
}

template <typename T>
bool ProblemAdapter::ResidualBlock::OrientationPrior::evaluate(
    const double* const* values, T* residual, T* const* jacobians) const {
    evaluateLinearPrior<T, 4>(sqrtInformation, mean, values[0], residual, jacobians);
    return true;
}

// r = W·x with W = imuStatePriorInformation() or velocityPriorInformation(),
// the mean zeroPriorMean() (zero).
template <typename T>
bool ProblemAdapter::ResidualBlock::ImuStatePrior::evaluate(
    const optimization::NoiseParameters& noise, const double* const* values, T* residual, T* const* jacobians) const {
    const Eigen::Matrix<float, 9, 9> W =
        velocityOnly != 0 ? noise.velocityPriorInformation() : noise.imuStatePriorInformation();
    const Eigen::Matrix<double, 9, 1> mean = optimization::NoiseParameters::zeroPriorMean().cast<double>();
    evaluateLinearPrior<T, 9>(W, mean, values[0], residual, jacobians);
    return true;
}

// l_w = R(q)·leverArm in T; r = S·(p + l_w − position), the sum in double.
// Jacobians: position S, orientation S·E(q, leverArm).
template <typename T>
bool ProblemAdapter::ResidualBlock::AbsolutePositionPrior::evaluate(
    const double* const* values, T* residual, T* const* jacobians) const {
    const Quaternion<T> q = readQuaternion<T>(values[1]);
    const Vector3<T> l = leverArm.cast<T>();
    const Eigen::Matrix<T, 3, 3> S = sqrtInformation.cast<T>();
    const Vector3<T> l_w = aft::quaternionRotate<T>(q, l);
    const Vector3<T> e =
        (Eigen::Map<const Eigen::Vector3d>(values[0]) + l_w.template cast<double>() - position).template cast<T>();
    Eigen::Map<Vector3<T>>(residual).noalias() = S * e;
    if (jacobians == nullptr) return true;
    if (jacobians[0] != nullptr) aft::rowMajor<3, 3>(jacobians[0]) = S;
    if (jacobians[1] != nullptr) {
        aft::rowMajor<3, 4>(jacobians[1]) = S * aft::quaternionRotateJacobian<T>(q, l);
    }
    return true;
}

// v = R(q)ᵀ·direction, r = S·Bᵀ·v; Jacobian S·Bᵀ·D(q, direction).
template <typename T>
bool ProblemAdapter::ResidualBlock::GravityPrior::evaluate(
    const double* const* values, T* residual, T* const* jacobians) const {
    const Quaternion<T> q = readQuaternion<T>(values[0]);
    const Vector3<T> g = direction.cast<T>();
    const Eigen::Matrix<T, 2, 3> SBt = sqrtInformation.cast<T>() * basis.transpose().cast<T>();
    Eigen::Map<Eigen::Matrix<T, 2, 1>>(residual).noalias() = SBt * aft::quaternionRotateInverse<T>(q, g);
    if (jacobians != nullptr && jacobians[0] != nullptr) {
        aft::rowMajor<2, 4>(jacobians[0]) = SBt * aft::quaternionRotateInverseJacobian<T>(q, g);
    }
    return true;
}

// r = w_g·(q ⊗ conj(q_ref)).z = w_g·(−w·r_z − x·r_y + y·r_x + z·r_w), linear in q:
// Jacobian w_g·(−r_y, r_x, r_w, −r_z).
template <typename T>
bool ProblemAdapter::ResidualBlock::GaugeFixConstraint::evaluate(
    const optimization::NoiseParameters& noise, const double* const* values, T* residual, T* const* jacobians) const {
    const Quaternion<T> q = readQuaternion<T>(values[0]);
    const Quaternion<T> r = reference.cast<T>();
    const T w = static_cast<T>(noise.gaugeFixWeight);
    residual[0] = w * aft::quaternionProduct<T>(q, aft::quaternionConjugate<T>(r))[2];
    if (jacobians != nullptr && jacobians[0] != nullptr) {
        T* J = jacobians[0];
        J[0] = -w * r[1];
        J[1] = w * r[0];
        J[2] = w * r[3];
        J[3] = -w * r[2];
    }
    return true;
}

#define QUORVANE_INSTANTIATE_EVALUATE(Record) \
    template bool ProblemAdapter::ResidualBlock::Record::evaluate<float>(const double* const*, float*, float* const*) \
        const; \
    template bool ProblemAdapter::ResidualBlock::Record::evaluate<double>( \
        const double* const*, double*, double* const*) const;
#define QUORVANE_INSTANTIATE_NOISE_EVALUATE(Record) \
    template bool ProblemAdapter::ResidualBlock::Record::evaluate<float>( \
        const optimization::NoiseParameters&, const double* const*, float*, float* const*) const; \
    template bool ProblemAdapter::ResidualBlock::Record::evaluate<double>( \
        const optimization::NoiseParameters&, const double* const*, double*, double* const*) const;

QUORVANE_INSTANTIATE_EVALUATE(PositionPrior)
QUORVANE_INSTANTIATE_EVALUATE(OrientationPrior)
QUORVANE_INSTANTIATE_EVALUATE(AbsolutePositionPrior)
QUORVANE_INSTANTIATE_EVALUATE(GravityPrior)
QUORVANE_INSTANTIATE_NOISE_EVALUATE(ImuStatePrior)
QUORVANE_INSTANTIATE_NOISE_EVALUATE(GaugeFixConstraint)

#undef QUORVANE_INSTANTIATE_EVALUATE
#undef QUORVANE_INSTANTIATE_NOISE_EVALUATE

}  // namespace slam
