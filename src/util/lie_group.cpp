#include "util/lie_group.hpp"

#include <cmath>
#include <limits>

namespace util {
namespace {

// Below θ² = √ε the Taylor series truncated after the θ² term is exact to
// rounding (the θ⁴ term is under ε), and the closed forms would divide by
// powers of a vanishing θ.
template <typename T>
bool isSmallAngle(T theta2) {
    return theta2 < std::sqrt(std::numeric_limits<T>::epsilon());
}

// Coefficients of Jl(φ) = I + a(θ)·K + b(θ)·K², K = hat(φ):
//   a = (1 − cos θ)/θ² = 2 sin²(θ/2)/θ²  ≈ 1/2 − θ²/24
//   b = (θ − sin θ)/θ³                   ≈ 1/6 − θ²/120
template <typename T>
void leftJacobianCoefficients(T theta2, T& a, T& b) {
    if (isSmallAngle(theta2)) {
        a = T(0.5) - theta2 / T(24);
        b = T(1) / T(6) - theta2 / T(120);
        return;
    }
    const T theta = std::sqrt(theta2);
    const T h = std::sin(theta / 2);
    a = T(2) * h * h / theta2;
    b = (theta - std::sin(theta)) / (theta2 * theta);
}

// Jl⁻¹(φ) = I − K/2 + e(θ)·K² with
//   e = 1/θ² − (1 + cos θ)/(2θ sin θ) = 1/θ² − cot(θ/2)/(2θ) ≈ 1/12 + θ²/720.
// The cot form stays finite at θ = π, where Jl is still invertible.
template <typename T>
T leftJacobianInverseCoefficient(T theta2) {
    if (isSmallAngle(theta2)) return T(1) / T(12) + theta2 / T(720);
    const T theta = std::sqrt(theta2);
    const T half = theta / 2;
    return T(1) / theta2 - std::cos(half) / (std::sin(half) * T(2) * theta);
}

}  // namespace

template <typename T>
Matrix3<T> hat(const Vector3<T>& v) {
    Matrix3<T> K;
    K << T(0), -v[2], v[1],  //
        v[2], T(0), -v[0],   //
        -v[1], v[0], T(0);
    return K;
}

template <typename T>
Vector3<T> vee(const Matrix3<T>& K) {
    return Vector3<T>(K(2, 1), K(0, 2), K(1, 0));
}

// Exp(φ) = (cos(θ/2), sin(θ/2)/θ · φ); sin(θ/2)/θ ≈ 1/2 − θ²/48.
template <typename T>
Eigen::Quaternion<T> expSO3(const Vector3<T>& phi) {
    const T theta2 = phi.squaredNorm();
    T real, imag;
    if (isSmallAngle(theta2)) {
        real = T(1) - theta2 / T(8);
        imag = T(0.5) - theta2 / T(48);
    } else {
        const T theta = std::sqrt(theta2);
        real = std::cos(theta / 2);
        imag = std::sin(theta / 2) / theta;
    }
    return Eigen::Quaternion<T>(real, imag * phi[0], imag * phi[1], imag * phi[2]);
}

// With the sign chosen so that w ≥ 0, θ = 2·atan2(|v|, w) ∈ [0, π] and
// φ = θ/|v| · v; 2·atan(n/w)/n ≈ 2/w − 2n²/(3w³) for a small vector part n.
// atan2 keeps full precision near π, where acos(w) would not.
template <typename T>
Vector3<T> logSO3(const Eigen::Quaternion<T>& q) {
    const T sign = q.w() < T(0) ? T(-1) : T(1);
    const Vector3<T> v = sign * q.vec();
    const T w = sign * q.w();
    const T n2 = v.squaredNorm();
    T factor;
    if (isSmallAngle(n2)) {
        factor = T(2) / w - T(2) * n2 / (T(3) * w * w * w);
    } else {
        const T n = std::sqrt(n2);
        factor = T(2) * std::atan2(n, w) / n;
    }
    return factor * v;
}

template <typename T>
Matrix3<T> leftJacobianSO3(const Vector3<T>& phi) {
    T a, b;
    leftJacobianCoefficients(phi.squaredNorm(), a, b);
    const Matrix3<T> K = hat(phi);
    return Matrix3<T>::Identity() + a * K + b * K * K;
}

template <typename T>
Matrix3<T> rightJacobianSO3(const Vector3<T>& phi) {
    return leftJacobianSO3<T>(-phi);
}

template <typename T>
Matrix3<T> leftJacobianInverseSO3(const Vector3<T>& phi) {
    const Matrix3<T> K = hat(phi);
    return Matrix3<T>::Identity() - T(0.5) * K + leftJacobianInverseCoefficient(phi.squaredNorm()) * K * K;
}

template <typename T>
Matrix3<T> rightJacobianInverseSO3(const Vector3<T>& phi) {
    return leftJacobianInverseSO3<T>(-phi);
}

template <typename T>
SE3T<T, T> expSE3(const Vector6<T>& xi) {
    const Vector3<T> upsilon = xi.template head<3>();
    const Vector3<T> phi = xi.template tail<3>();
    return SE3T<T, T>(leftJacobianSO3<T>(phi) * upsilon, expSO3<T>(phi));
}

template <typename T>
Vector6<T> logSE3(const SE3T<T, T>& pose) {
    const Vector3<T> phi = logSO3<T>(pose.rotation);
    Vector6<T> xi;
    xi << leftJacobianInverseSO3<T>(phi) * pose.translation, phi;
    return xi;
}

template <typename T>
Matrix6<T> adjointSE3(const SE3T<T, T>& pose) {
    const Matrix3<T> R = pose.rotationMatrix();
    Matrix6<T> adjoint = Matrix6<T>::Zero();
    adjoint.template topLeftCorner<3, 3>() = R;
    adjoint.template topRightCorner<3, 3>() = hat<T>(pose.translation) * R;
    adjoint.template bottomRightCorner<3, 3>() = R;
    return adjoint;
}

template <typename T>
SE3T<T, T> plusRightDecoupledSE3(const SE3T<T, T>& pose, const Vector6<T>& delta) {
    const Vector3<T> dp = delta.template head<3>();
    return SE3T<T, T>(pose.transformPoint(dp), pose.rotation * expSO3<T>(delta.template tail<3>()));
}

template <typename T>
Matrix6<T> rightJacobianInverseDecoupledSE3(const Vector6<T>& xi) {
    const Vector3<T> phi = xi.template tail<3>();
    Matrix6<T> J = Matrix6<T>::Zero();
    J.template topLeftCorner<3, 3>() = expSO3<T>(phi).toRotationMatrix();
    J.template bottomRightCorner<3, 3>() = rightJacobianInverseSO3<T>(phi);
    return J;
}

#define QUORVANE_LIE_GROUP_INSTANTIATE(T) \
    template Matrix3<T> hat<T>(const Vector3<T>&); \
    template Vector3<T> vee<T>(const Matrix3<T>&); \
    template Eigen::Quaternion<T> expSO3<T>(const Vector3<T>&); \
    template Vector3<T> logSO3<T>(const Eigen::Quaternion<T>&); \
    template Matrix3<T> leftJacobianSO3<T>(const Vector3<T>&); \
    template Matrix3<T> rightJacobianSO3<T>(const Vector3<T>&); \
    template Matrix3<T> leftJacobianInverseSO3<T>(const Vector3<T>&); \
    template Matrix3<T> rightJacobianInverseSO3<T>(const Vector3<T>&); \
    template SE3T<T, T> expSE3<T>(const Vector6<T>&); \
    template Vector6<T> logSE3<T>(const SE3T<T, T>&); \
    template Matrix6<T> adjointSE3<T>(const SE3T<T, T>&); \
    template SE3T<T, T> plusRightDecoupledSE3<T>(const SE3T<T, T>&, const Vector6<T>&); \
    template Matrix6<T> rightJacobianInverseDecoupledSE3<T>(const Vector6<T>&);
QUORVANE_LIE_GROUP_INSTANTIATE(float)
QUORVANE_LIE_GROUP_INSTANTIATE(double)
#undef QUORVANE_LIE_GROUP_INSTANTIATE

}  // namespace util
