// SO(3) and SE(3): exponential, logarithm and Jacobians on Eigen types.
//
// Conventions:
//  - A rotation vector φ is axis·angle (rad). expSO3 returns a unit Eigen
//    quaternion (stored x, y, z, w); logSO3 returns |φ| ≤ π and accepts
//    either sign of the quaternion.
//  - Jacobians are 3x3 and act on rotation vectors:
//      right: Exp(φ + δ) ≈ Exp(φ)·Exp(Jr(φ)·δ)
//      left:  Exp(φ + δ) ≈ Exp(Jl(φ)·δ)·Exp(φ)
//    with Jr(φ) = Jl(−φ) = Jl(φ)ᵀ.
//  - An SE(3) tangent vector ξ is 6 values, translation part υ first, then
//    the rotation part φ. expSE3(ξ) = (Exp(φ), Jl(φ)·υ), the exponential of
//    the twist [hat(φ), υ; 0, 0]; logSE3 is its inverse.
//  - The decoupled form treats a pose as the pair (t, R): its 6-value
//    increment δ = (δp, δφ), translation first, acts on the right as
//    T ⊞ δ = T·(Exp(δφ), δp) = (R·Exp(δφ), t + R·δp), and its coordinates are
//    (t, Log(R)).
// Instantiated for float and double; small-angle branches switch to Taylor
// series by a per-scalar threshold so both keep full precision near 0.
#ifndef QUORVANE_UTIL_LIE_GROUP_HPP
#define QUORVANE_UTIL_LIE_GROUP_HPP

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "util/rigid_transform.hpp"

namespace util {

template <typename T>
using Vector3 = Eigen::Matrix<T, 3, 1>;
template <typename T>
using Vector6 = Eigen::Matrix<T, 6, 1>;
template <typename T>
using Matrix3 = Eigen::Matrix<T, 3, 3>;
template <typename T>
using Matrix6 = Eigen::Matrix<T, 6, 6>;

// Skew-symmetric matrix with hat(a)·b = a × b, and its inverse.
template <typename T>
Matrix3<T> hat(const Vector3<T>& v);
template <typename T>
Vector3<T> vee(const Matrix3<T>& K);

template <typename T>
Eigen::Quaternion<T> expSO3(const Vector3<T>& phi);
template <typename T>
Vector3<T> logSO3(const Eigen::Quaternion<T>& q);

template <typename T>
Matrix3<T> leftJacobianSO3(const Vector3<T>& phi);
template <typename T>
Matrix3<T> rightJacobianSO3(const Vector3<T>& phi);
template <typename T>
Matrix3<T> leftJacobianInverseSO3(const Vector3<T>& phi);
template <typename T>
Matrix3<T> rightJacobianInverseSO3(const Vector3<T>& phi);

template <typename T>
SE3T<T, T> expSE3(const Vector6<T>& xi);
template <typename T>
Vector6<T> logSE3(const SE3T<T, T>& pose);

// Adjoint for tangents ordered translation first, [R, hat(t)·R; 0, R]:
// T·expSE3(ξ)·T⁻¹ = expSE3(adjointSE3(T)·ξ).
template <typename T>
Matrix6<T> adjointSE3(const SE3T<T, T>& pose);

// T ⊞ δ of the decoupled form: (R·Exp(δφ), t + R·δp).
template <typename T>
SE3T<T, T> plusRightDecoupledSE3(const SE3T<T, T>& pose, const Vector6<T>& delta);

// Derivative of the decoupled coordinates (t, Log(R)) of T ⊞ δ by δ at δ = 0,
// for the pose with coordinates xi = (t, φ): the block diagonal
// [R(Exp(φ)), 0; 0, Jr⁻¹(φ)].
template <typename T>
Matrix6<T> rightJacobianInverseDecoupledSE3(const Vector6<T>& xi);

#define QUORVANE_LIE_GROUP_DECLARE(T) \
    extern template Matrix3<T> hat<T>(const Vector3<T>&); \
    extern template Vector3<T> vee<T>(const Matrix3<T>&); \
    extern template Eigen::Quaternion<T> expSO3<T>(const Vector3<T>&); \
    extern template Vector3<T> logSO3<T>(const Eigen::Quaternion<T>&); \
    extern template Matrix3<T> leftJacobianSO3<T>(const Vector3<T>&); \
    extern template Matrix3<T> rightJacobianSO3<T>(const Vector3<T>&); \
    extern template Matrix3<T> leftJacobianInverseSO3<T>(const Vector3<T>&); \
    extern template Matrix3<T> rightJacobianInverseSO3<T>(const Vector3<T>&); \
    extern template SE3T<T, T> expSE3<T>(const Vector6<T>&); \
    extern template Vector6<T> logSE3<T>(const SE3T<T, T>&); \
    extern template Matrix6<T> adjointSE3<T>(const SE3T<T, T>&); \
    extern template SE3T<T, T> plusRightDecoupledSE3<T>(const SE3T<T, T>&, const Vector6<T>&); \
    extern template Matrix6<T> rightJacobianInverseDecoupledSE3<T>(const Vector6<T>&);
QUORVANE_LIE_GROUP_DECLARE(float)
QUORVANE_LIE_GROUP_DECLARE(double)
#undef QUORVANE_LIE_GROUP_DECLARE

}  // namespace util

#endif
