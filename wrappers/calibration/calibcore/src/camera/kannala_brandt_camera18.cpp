#include "calibcore/camera/kannala_brandt_camera18.hpp"

#include <array>
#include <cmath>

#include <ceres/jet.h>

namespace calibcore {
namespace {

// The model's arithmetic, written once over the number type T: the scalar
// itself, or Ceres' dual numbers for the Jacobians. Comparisons of dual
// numbers compare their values, so every branch follows the value.
template <typename T>
using Parameters = std::array<T, 22>;

template <typename T>
T extraTerm(const T& c1, const T& c2, const T& c3, const T& a1, const T& a2, const T& a3, const T& a4, const T& theta,
    const T& cos_phi, const T& sin_phi, T* derivatives) {
    const T t2 = theta * theta;
    const T polynomial = theta * (c1 + t2 * (c2 + t2 * c3));
    const T azimuth =
        a1 * cos_phi + a2 * sin_phi + a3 * (T(1) - T(2) * sin_phi * sin_phi) + a4 * T(2) * sin_phi * cos_phi;
    if (derivatives != nullptr) {
        derivatives[0] = (c1 + t2 * (T(3) * c2 + t2 * T(5) * c3)) * azimuth;
        derivatives[1] = polynomial * (a1 + T(2) * a4 * sin_phi);
        derivatives[2] = polynomial * (a2 - T(4) * a3 * sin_phi + T(2) * a4 * cos_phi);
    }
    return polynomial * azimuth;
}

template <typename T>
T radialTerm(const Parameters<T>& p, const T& theta, const T& cos_phi, const T& sin_phi, T* derivatives) {
    const T t2 = theta * theta;
    const T value = theta * (T(1) + t2 * (p[4] + t2 * (p[5] + t2 * (p[6] + t2 * p[7])))) +
        extraTerm(p[8], p[9], p[10], p[14], p[15], p[16], p[17], theta, cos_phi, sin_phi, derivatives);
    if (derivatives != nullptr) {
        derivatives[0] += T(1) + t2 * (T(3) * p[4] + t2 * (T(5) * p[5] + t2 * (T(7) * p[6] + t2 * T(9) * p[7])));
    }
    return value;
}

template <typename T>
T tangentialTerm(const Parameters<T>& p, const T& theta, const T& cos_phi, const T& sin_phi, T* derivatives) {
    return extraTerm(p[11], p[12], p[13], p[18], p[19], p[20], p[21], theta, cos_phi, sin_phi, derivatives);
}

// distort_unit_plane over T; the Jacobian (row-major xd/da, xd/db, yd/da,
// yd/db) only when `jacobian` is set.
template <typename T>
bool distortUnitPlane(const Parameters<T>& p, const T& a, const T& b, T& xd, T& yd, T* jacobian) {
    using std::acos;
    using std::sqrt;
    const T c = a * a + b * b;
    if (c > T(1)) return false;
    const T zc = sqrt(T(1) - c);
    const T theta = acos(zc);
    if (theta > T(1.5707963267948966) || zc <= T(0)) return false;
    const T s = sqrt(c);
    if (s < T(1e-6)) {
        xd = a;
        yd = b;
        if (jacobian != nullptr) {
            jacobian[0] = jacobian[3] = T(1);
            jacobian[1] = jacobian[2] = T(0);
        }
        return true;
    }
    const T cos_phi = a / s, sin_phi = b / s;
    T dR[3], dT[3];
    const T R = radialTerm(p, theta, cos_phi, sin_phi, jacobian != nullptr ? dR : nullptr);
    const T Tt = tangentialTerm(p, theta, cos_phi, sin_phi, jacobian != nullptr ? dT : nullptr);
    xd = cos_phi * R - sin_phi * Tt;
    yd = sin_phi * R + cos_phi * Tt;
    if (jacobian != nullptr) {
        // Through theta, cos phi and sin phi: dtheta/d(a, b) = (a, b)/(zc·s),
        // dcos/d(a, b) = (sin², −cos·sin)/s, dsin/d(a, b) = (−cos·sin, cos²)/s.
        const T d_theta[2] = {a / (zc * s), b / (zc * s)};
        const T d_cos[2] = {sin_phi * sin_phi / s, -cos_phi * sin_phi / s};
        const T d_sin[2] = {-cos_phi * sin_phi / s, cos_phi * cos_phi / s};
        for (int k = 0; k < 2; ++k) {
            const T dRk = dR[0] * d_theta[k] + dR[1] * d_cos[k] + dR[2] * d_sin[k];
            const T dTk = dT[0] * d_theta[k] + dT[1] * d_cos[k] + dT[2] * d_sin[k];
            jacobian[k] = cos_phi * dRk - sin_phi * dTk + R * d_cos[k] - Tt * d_sin[k];
            jacobian[2 + k] = sin_phi * dRk + cos_phi * dTk + R * d_sin[k] + Tt * d_cos[k];
        }
    }
    return true;
}

// The pixel of (x, y, z); false, with nothing written, for z ≤ 0, the origin
// or a rejected bearing.
template <typename T>
bool projectPoint(const Parameters<T>& p, const T& x, const T& y, const T& z, T& u, T& v) {
    using std::sqrt;
    const T q2 = x * x + y * y + z * z;
    if (q2 <= T(0) || z <= T(0)) return false;
    const T norm = sqrt(q2);
    T xd, yd;
    if (!distortUnitPlane(p, T(x / norm), T(y / norm), xd, yd, static_cast<T*>(nullptr))) return false;
    u = p[0] * xd + p[2];
    v = p[1] * yd + p[3];
    return true;
}

template <typename T, typename Scalar>
Parameters<T> constants(const Eigen::Matrix<Scalar, 22, 1>& param) {
    Parameters<T> p;
    for (int j = 0; j < 22; ++j) p[j] = T(param[j]);
    return p;
}

}  // namespace

template <typename Scalar>
void KannalaBrandtCamera18<Scalar>::init_from_pinhole(const Vec4& focal_and_centre) {
    this->set_pinhole(focal_and_centre, Scalar(0.01));
}

template <typename Scalar>
auto KannalaBrandtCamera18<Scalar>::extra_term(Scalar c1, Scalar c2, Scalar c3, Scalar a1, Scalar a2, Scalar a3,
    Scalar a4, Scalar theta, Scalar cos_phi, Scalar sin_phi, Vec3* derivatives) -> Scalar {
    return extraTerm(c1, c2, c3, a1, a2, a3, a4, theta, cos_phi, sin_phi,
        derivatives != nullptr ? derivatives->data() : static_cast<Scalar*>(nullptr));
}

template <typename Scalar>
auto KannalaBrandtCamera18<Scalar>::radial_term(Scalar theta, Scalar cos_phi, Scalar sin_phi, Vec3* derivatives) const
    -> Scalar {
    return radialTerm(constants<Scalar>(this->param_), theta, cos_phi, sin_phi,
        derivatives != nullptr ? derivatives->data() : static_cast<Scalar*>(nullptr));
}

template <typename Scalar>
bool KannalaBrandtCamera18<Scalar>::distort_unit_plane(
    Scalar a, Scalar b, Scalar& xd, Scalar& yd, Mat22* d_dist_d_ab) const {
    Scalar jacobian[4];
    if (!distortUnitPlane(constants<Scalar>(this->param_), a, b, xd, yd, d_dist_d_ab != nullptr ? jacobian : nullptr)) {
        return false;
    }
    if (d_dist_d_ab != nullptr) *d_dist_d_ab << jacobian[0], jacobian[1], jacobian[2], jacobian[3];
    return true;
}

template <typename Scalar>
bool KannalaBrandtCamera18<Scalar>::project_impl(
    const Vec4& p3d, Vec2& proj, Mat24* d_proj_d_p3d, Mat2N* d_proj_d_param) const {
    Scalar u, v;
    if (!projectPoint(constants<Scalar>(this->param_), p3d[0], p3d[1], p3d[2], u, v)) return false;
    proj = Vec2(u, v);
    if (d_proj_d_p3d != nullptr) {
        // The same chain on dual numbers (whose quotients round differently,
        // so the pixel keeps the plain evaluation). By the point: x, y, z
        // seeded with unit derivatives, the parameters constant.
        using PointJet = ceres::Jet<Scalar, 3>;
        PointJet pu, pv;
        projectPoint(
            constants<PointJet>(this->param_), PointJet(p3d[0], 0), PointJet(p3d[1], 1), PointJet(p3d[2], 2), pu, pv);
        d_proj_d_p3d->setZero();
        d_proj_d_p3d->template leftCols<3>() << pu.v.transpose(), pv.v.transpose();

        // By the parameters: parameter j seeded with the j-th unit vector, the point constant.
        using ParameterJet = ceres::Jet<Scalar, 22>;
        Parameters<ParameterJet> p;
        for (int j = 0; j < 22; ++j) p[j] = ParameterJet(this->param_[j], j);
        ParameterJet qu, qv;
        projectPoint(p, ParameterJet(p3d[0]), ParameterJet(p3d[1]), ParameterJet(p3d[2]), qu, qv);
        *d_proj_d_param << qu.v.transpose(), qv.v.transpose();
    }
    return this->finite_and(p3d[2] >= this->eps(), proj);
}

// Newton steps (a, b) ← (a, b) + J⁻¹·(m − d(a, b)) from (a, b) = m while
// |m − d|², measured before the step, exceeds 1e-10 (1e-5 squared), at most
// 100 steps; running out of steps is not a failure.
template <typename Scalar>
bool KannalaBrandtCamera18<Scalar>::unproject(const Vec2& proj, Vec4& p3d) const {
    const Vec2 m = this->normalised(proj);
    Vec2 ab = m;
    for (int iteration = 1;; ++iteration) {
        Vec2 dist;
        Mat22 J;
        if (!distort_unit_plane(ab[0], ab[1], dist[0], dist[1], &J)) return false;
        const Scalar det = J(0, 0) * J(1, 1) - J(0, 1) * J(1, 0);
        if (std::abs(det) < this->eps()) return false;
        const Vec2 e = m - dist;
        ab += Vec2(J(1, 1) * e[0] - J(0, 1) * e[1], J(0, 0) * e[1] - J(1, 0) * e[0]) / det;
        if (!(e.squaredNorm() > this->eps() * this->eps() && iteration < 100)) break;
    }
    const Scalar r2 = ab.squaredNorm();
    if (!(r2 <= Scalar(1))) return false;
    p3d << ab[0], ab[1], std::sqrt(Scalar(1) - r2), Scalar(0);
    return true;
}

template class KannalaBrandtCamera18<float>;
template class KannalaBrandtCamera18<double>;

}  // namespace calibcore
