// Quaternion routines of the optimiser: the residual evaluators, the own
// solver and the IMU factors share this one set.
//
// Conventions of every routine here:
//  - A quaternion is a 4-vector stored x, y, z, w (w the scalar part) and
//    multiplies by the Hamilton product; conj(q) negates x, y, z. No routine
//    normalises its input: formulas that assume a unit quaternion say so.
//  - Matrices are Eigen's fixed-size types, column-major. A derivative with
//    respect to a quaternion has one column per stored coordinate, in the
//    order x, y, z, w. The 9 rows of dR/dq follow R's column-major storage
//    R00, R10, R20, R01, R11, R21, R02, R12, R22.
//  - Arguments: inputs first, then outputs; an optional derivative output is
//    a pointer, null when not wanted.
//      quaternionProduct(a, b)                  a ⊗ b
//      quaternionConjugate(q)                   conj(q)
//      quaternionLeftMatrix(q)                  L(q) with q ⊗ p = L(q)·p
//      quaternionRightMatrix(q)                 Q(q) with p ⊗ q = Q(q)·p
//      quaternionToRotationWithJacobian(q, R, dR_dq)
//      quaternionLog(q, dLog_dq)                rotation vector of q
//      quaternionBoxMinus(a, b, dDelta_da)      ½·Log(conj(b) ⊗ a)
//      quaternionPlusJacobian(q)                L(q)·[I3; 0]
//      quaternionExp(v)                         unit quaternion of a rotation vector
//      quaternionBoxPlus(q, τ)                  q ⊗ Exp(2τ), the own solver's update
//      quaternionRotate(q, v), quaternionRotateInverse(q, v)
//      quaternionRotateJacobian(q, u)           d(R(q)·u)/dq
//      quaternionRotateInverseJacobian(q, u)    d(R(q)ᵀ·u)/dq
//  - The own solver updates a quaternion block by q ⊗ Exp(2τ), τ the block's
//    3 tangent values (half the rotation vector of a right-side
//    perturbation). Its derivative at τ = 0 is quaternionPlusJacobian(q);
//    quaternionBoxMinus inverts the update.
// Every routine is one template over the scalar; float and double are the
// two instances in use.
#ifndef QUORVANE_SLAM_OPTIMIZATION_RESIDUALS_QUATERNION_ROUTINES_HPP
#define QUORVANE_SLAM_OPTIMIZATION_RESIDUALS_QUATERNION_ROUTINES_HPP

#include <cmath>

#include <Eigen/Core>

namespace aft {

template <typename T>
using QuaternionCoefficients = Eigen::Matrix<T, 4, 1>;  // x, y, z, w

template <typename T>
QuaternionCoefficients<T> quaternionProduct(const QuaternionCoefficients<T>& a, const QuaternionCoefficients<T>& b) {
    QuaternionCoefficients<T> c;
    c[0] = a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1];
    c[1] = a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0];
    c[2] = a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3];
    c[3] = a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2];
    return c;
}

template <typename T>
QuaternionCoefficients<T> quaternionConjugate(const QuaternionCoefficients<T>& q) {
    return QuaternionCoefficients<T>(-q[0], -q[1], -q[2], q[3]);
}

// L(q), rows in the order x, y, z, w of the product q ⊗ p.
template <typename T>
Eigen::Matrix<T, 4, 4> quaternionLeftMatrix(const QuaternionCoefficients<T>& q) {
    const T x = q[0], y = q[1], z = q[2], w = q[3];
    Eigen::Matrix<T, 4, 4> L;
    L << w, -z, y, x,  //
        z, w, -x, y,   //
        -y, x, w, z,   //
        -x, -y, -z, w;
    return L;
}

// Q(q), rows in the order x, y, z, w of the product p ⊗ q.
template <typename T>
Eigen::Matrix<T, 4, 4> quaternionRightMatrix(const QuaternionCoefficients<T>& q) {
    const T x = q[0], y = q[1], z = q[2], w = q[3];
    Eigen::Matrix<T, 4, 4> Q;
    Q << w, z, -y, x,  //
        -z, w, x, y,   //
        y, -x, w, z,   //
        -x, -y, -z, w;
    return Q;
}

// R = (w² − |v|²)·I + 2·v·vᵀ + 2w·[v]×, v = (x, y, z): the rotation matrix of a
// unit quaternion written as a homogeneous quadratic form, so that dR/dq below
// is its exact derivative at any q (not only on the unit sphere):
//   dR/dv_k = 2(e_k·vᵀ + v·e_kᵀ) − 2v_k·I + 2w·[e_k]×,   dR/dw = 2w·I + 2[v]×.
template <typename T>
void quaternionToRotationWithJacobian(
    const QuaternionCoefficients<T>& q, Eigen::Matrix<T, 3, 3>& R, Eigen::Matrix<T, 9, 4>* dR_dq = nullptr) {
    const T x = q[0], y = q[1], z = q[2], w = q[3];
    const T xx = x * x, yy = y * y, zz = z * z, ww = w * w;
    R(0, 0) = ww + xx - yy - zz;
    R(1, 1) = ww - xx + yy - zz;
    R(2, 2) = ww - xx - yy + zz;
    R(0, 1) = T(2) * (x * y - w * z);
    R(1, 0) = T(2) * (x * y + w * z);
    R(0, 2) = T(2) * (x * z + w * y);
    R(2, 0) = T(2) * (x * z - w * y);
    R(1, 2) = T(2) * (y * z - w * x);
    R(2, 1) = T(2) * (y * z + w * x);
    if (dR_dq == nullptr) return;
    const T x2 = T(2) * x, y2 = T(2) * y, z2 = T(2) * z, w2 = T(2) * w;
    Eigen::Matrix<T, 9, 4>& D = *dR_dq;
    // Each column is one 3x3 matrix in R's storage order R00, R10, R20, R01, ...
    D.col(0) << x2, y2, z2, y2, -x2, w2, z2, -w2, -x2;
    D.col(1) << -y2, x2, -w2, x2, y2, z2, w2, z2, -y2;
    D.col(2) << -z2, w2, x2, -w2, -z2, y2, x2, y2, z2;
    D.col(3) << w2, z2, -y2, -z2, w2, x2, y2, -x2, w2;
}

// Rotation vector of a unit quaternion, the shorter of the two rotations
// (length at most π): f·(x, y, z) with s = sign(w) (+1 at w = 0) and
//   f = 2s·acos(s·w)/√(1 − w²)   while s·w < 0.99999,
//   f = 2s                       above (the first term of the series; the
//                                branches meet at s·w = 0.99999).
// √(1 − w²) stands for |v|, so q must have unit norm. The derivative is
// [f·I3 | e·v] with e = df/dw = 2s·(w·acos(s·w)·(1 − w²)^(−3/2) − s/(1 − w²))
// in the main branch and 0 in the series branch.
template <typename T>
Eigen::Matrix<T, 3, 1> quaternionLog(const QuaternionCoefficients<T>& q, Eigen::Matrix<T, 3, 4>* dLog_dq = nullptr) {
    const T w = q[3];
    const T s = w < T(0) ? T(-1) : T(1);
    T f = T(2) * s;
    T e = T(0);
    if (s * w < T(0.99999)) {
        const T theta = std::acos(s * w);
        const T oneMinusW2 = T(1) - w * w;
        f = T(2) * s * theta / std::sqrt(oneMinusW2);
        if (dLog_dq != nullptr) {
            e = T(2) * s * (w * theta * std::pow(oneMinusW2, T(-1.5)) - s / oneMinusW2);
        }
    }
    const Eigen::Matrix<T, 3, 1> v = q.template head<3>();
    if (dLog_dq != nullptr) {
        dLog_dq->template leftCols<3>() = f * Eigen::Matrix<T, 3, 3>::Identity();
        dLog_dq->col(3) = e * v;
    }
    return f * v;
}

// δ = ½·Log(conj(b) ⊗ a): the half rotation vector from b to a in b's frame,
// so that a = b ⊗ Exp(2δ) for |δ| < π/2. The derivative with respect to a is
// ½·(dLog/dc)·L(conj(b)), c = conj(b) ⊗ a.
template <typename T>
Eigen::Matrix<T, 3, 1> quaternionBoxMinus(const QuaternionCoefficients<T>& a, const QuaternionCoefficients<T>& b,
    Eigen::Matrix<T, 3, 4>* dDelta_da = nullptr) {
    const QuaternionCoefficients<T> bConjugate = quaternionConjugate(b);
    const QuaternionCoefficients<T> c = quaternionProduct(bConjugate, a);
    if (dDelta_da == nullptr) return T(0.5) * quaternionLog<T>(c);
    Eigen::Matrix<T, 3, 4> dLog_dc;
    const Eigen::Matrix<T, 3, 1> delta = T(0.5) * quaternionLog<T>(c, &dLog_dc);
    *dDelta_da = T(0.5) * dLog_dc * quaternionLeftMatrix(bConjugate);
    return delta;
}

// d(q ⊗ (τ, 1))/dτ at τ = 0, the 4x3 matrix L(q)·[I3; 0]: the derivative of the
// own solver's update q ⊗ Exp(2τ) at τ = 0.
template <typename T>
Eigen::Matrix<T, 4, 3> quaternionPlusJacobian(const QuaternionCoefficients<T>& q) {
    return quaternionLeftMatrix(q).template leftCols<3>();
}

// Exp(v): the unit quaternion of the rotation vector v, (sin(θ/2)·v/θ,
// cos(θ/2)) with θ = |v|. Below θ² = 1e-10 the series sin(θ/2)/θ ≈ 1/2 − θ²/48,
// cos(θ/2) ≈ 1 − θ²/8 avoids the division; Exp(0) is exactly (0, 0, 0, 1).
template <typename T>
QuaternionCoefficients<T> quaternionExp(const Eigen::Matrix<T, 3, 1>& v) {
    const T c = v.squaredNorm();
    T s, w;
    if (c < T(1e-10)) {
        s = T(0.5) - c / T(48);
        w = T(1) - c / T(8);
    } else {
        const T theta = std::sqrt(c);
        s = std::sin(theta / T(2)) / theta;
        w = std::cos(theta / T(2));
    }
    return QuaternionCoefficients<T>(s * v[0], s * v[1], s * v[2], w);
}

// The own solver's update of a quaternion block, q ⊗ Exp(2τ), not normalised.
// A zero τ gives back q exactly.
template <typename T>
QuaternionCoefficients<T> quaternionBoxPlus(const QuaternionCoefficients<T>& q, const Eigen::Matrix<T, 3, 1>& tau) {
    return quaternionProduct<T>(q, quaternionExp<T>(T(2) * tau));
}

// R(q)·v by the unit-quaternion formula u = 2·(q_v × v), v' = v + w·u + q_v × u.
template <typename T>
Eigen::Matrix<T, 3, 1> quaternionRotate(const QuaternionCoefficients<T>& q, const Eigen::Matrix<T, 3, 1>& v) {
    // Written out in scalars: the evaluators' inner loop calls it.
    const T x = q[0], y = q[1], z = q[2], w = q[3];
    const T u0 = T(2) * (y * v[2] - z * v[1]);
    const T u1 = T(2) * (z * v[0] - x * v[2]);
    const T u2 = T(2) * (x * v[1] - y * v[0]);
    return Eigen::Matrix<T, 3, 1>(
        v[0] + w * u0 + (y * u2 - z * u1), v[1] + w * u1 + (z * u0 - x * u2), v[2] + w * u2 + (x * u1 - y * u0));
}

// R(q)ᵀ·v: the same formula with conj(q).
template <typename T>
Eigen::Matrix<T, 3, 1> quaternionRotateInverse(const QuaternionCoefficients<T>& q, const Eigen::Matrix<T, 3, 1>& v) {
    return quaternionRotate<T>(quaternionConjugate(q), v);
}

// d(R(q)·u)/dq, 3x4, of the homogeneous form R(q)·u = (w² − |v|²)·u +
// 2·v·(v·u) + 2w·(v × u), v = (x, y, z): columns x, y, z
// 2·((v·u)·I + v·uᵀ − u·vᵀ − w·[u]×), column w 2·(w·u + v × u).
template <typename T>
Eigen::Matrix<T, 3, 4> quaternionRotateJacobian(const QuaternionCoefficients<T>& q, const Eigen::Matrix<T, 3, 1>& u) {
    const Eigen::Matrix<T, 3, 1> v = q.template head<3>();
    const T w = q[3];
    Eigen::Matrix<T, 3, 3> cross;  // [u]×
    cross << T(0), -u[2], u[1], u[2], T(0), -u[0], -u[1], u[0], T(0);
    Eigen::Matrix<T, 3, 4> out;
    out.template leftCols<3>() =
        T(2) * (v.dot(u) * Eigen::Matrix<T, 3, 3>::Identity() + v * u.transpose() - u * v.transpose() - w * cross);
    out.col(3) = T(2) * (w * u - cross * v);  // v × u = −[u]×·v
    return out;
}

// d(R(q)ᵀ·u)/dq, 3x4, of the same form with conj(q): columns x, y, z
// 2·((v·u)·I + v·uᵀ − u·vᵀ + w·[u]×), column w 2·(w·u − v × u).
template <typename T>
Eigen::Matrix<T, 3, 4> quaternionRotateInverseJacobian(
    const QuaternionCoefficients<T>& q, const Eigen::Matrix<T, 3, 1>& u) {
    const Eigen::Matrix<T, 3, 1> v = q.template head<3>();
    const T w = q[3];
    Eigen::Matrix<T, 3, 3> cross;
    cross << T(0), -u[2], u[1], u[2], T(0), -u[0], -u[1], u[0], T(0);
    Eigen::Matrix<T, 3, 4> out;
    out.template leftCols<3>() =
        T(2) * (v.dot(u) * Eigen::Matrix<T, 3, 3>::Identity() + v * u.transpose() - u * v.transpose() + w * cross);
    out.col(3) = T(2) * (w * u + cross * v);
    return out;
}

}  // namespace aft

#endif
