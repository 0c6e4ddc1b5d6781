/*
 * Pinhole projection with a rational radial factor, k1..k3 over k4..k6 at parameters 4, 5, 8 and
 * 9, 10, 11, plus tangential p1, p2 at 6 and 7. distort_impl maps a normalised point to its
 * distorted position with an optional 2×2 Jacobian; project_impl chains it with the perspective
 * division, and undistort inverts it by Newton steps. rpmax_ is a radius bound that compute_rpmax
 * finds by searching where the distorted radius stops growing; set_parameters and apply_increment
 * recompute it, and both project_impl and unproject pass r² to within_rpmax for their validity.
 */
#include "calibcore/camera/pinhole_radtan8_camera.hpp"

#include <algorithm>

namespace calibcore {
namespace {

// Numerator and denominator of the rational radial factor, and their
// derivatives by r².
template <typename Scalar>
struct RationalFactor {
    Scalar num, den, d_num, d_den;

    RationalFactor(const Eigen::Matrix<Scalar, 12, 1>& p, Scalar r2) {
        const Scalar k1 = p[4], k2 = p[5], k3 = p[8], k4 = p[9], k5 = p[10], k6 = p[11];
        num = Scalar(1) + r2 * (k1 + r2 * (k2 + r2 * k3));
        den = Scalar(1) + r2 * (k4 + r2 * (k5 + r2 * k6));
        d_num = k1 + r2 * (Scalar(2) * k2 + r2 * Scalar(3) * k3);
        d_den = k4 + r2 * (Scalar(2) * k5 + r2 * Scalar(3) * k6);
    }
};

}  // namespace

template <typename Scalar>
PinholeRadtan8Camera<Scalar>::PinholeRadtan8Camera(const VecN& param, Scalar rpmax) : Base(param), rpmax_(rpmax) {
    if (rpmax_ < Scalar(0)) rpmax_ = compute_rpmax();
}

template <typename Scalar>
void PinholeRadtan8Camera<Scalar>::set_parameters(const VecN& param) {
    // The base stores the parameters first, so compute_rpmax reads the new ones.
    Base::set_parameters(param);
    rpmax_ = compute_rpmax();
}

template <typename Scalar>
void PinholeRadtan8Camera<Scalar>::init_from_pinhole(const Vec4& focal_and_centre) {
    Base::init_from_pinhole(focal_and_centre);
    // Zero is stored here instead of a computed bound.
    rpmax_ = Scalar(0);
}

template <typename Scalar>
void PinholeRadtan8Camera<Scalar>::apply_increment(const VecN& delta) {
    Base::apply_increment(delta);
    // Recomputed after every increment, since any distortion coefficient can move the bound.
    rpmax_ = compute_rpmax();
}

template <typename Scalar>
typename PinholeRadtan8Camera<Scalar>::Vec2 PinholeRadtan8Camera<Scalar>::distort_impl(
    const Vec2& undist, Mat22* d_dist_d_undist) const {
    const Scalar x = undist[0], y = undist[1];
    const Scalar p1 = this->param_[6], p2 = this->param_[7];
    const Scalar xx = x * x, yy = y * y, xy = x * y, r2 = xx + yy;
    const RationalFactor<Scalar> f(this->param_, r2);
    // rad = num/den; the tangential terms follow with p1 and p2.
    const Scalar rad = f.num / f.den;
    const Vec2 dist(x * rad + Scalar(2) * p1 * xy + p2 * (r2 + Scalar(2) * xx),
        y * rad + p1 * (r2 + Scalar(2) * yy) + Scalar(2) * p2 * xy);
    if (d_dist_d_undist != nullptr) {
        // q = d(rad)/d(r²); d(r²)/dx = 2x.
        const Scalar q = (f.d_num * f.den - f.num * f.d_den) / (f.den * f.den);
        // Both off-diagonals are equal: d(xd)/dy = 2xy·q + 2p1·x + 2p2·y, which is also d(yd)/dx.
        const Scalar cross = Scalar(2) * xy * q + Scalar(2) * p1 * x + Scalar(2) * p2 * y;
        *d_dist_d_undist << rad + Scalar(2) * xx * q + Scalar(2) * p1 * y + Scalar(6) * p2 * x, cross,  //
            cross, rad + Scalar(2) * yy * q + Scalar(6) * p1 * y + Scalar(2) * p2 * x;
    }
    return dist;
}

template <typename Scalar>
void PinholeRadtan8Camera<Scalar>::distort(const Vec2& undist, Vec2& dist, Mat22& d_dist_d_undist) const {
    dist = distort_impl(undist, &d_dist_d_undist);
}

template <typename Scalar>
auto PinholeRadtan8Camera<Scalar>::distorted_radius_squared(const Vec2& undist) const -> Scalar {
    // Squared norm of the distorted point, with no Jacobian; compute_rpmax maximises this.
    return distort_impl(undist, nullptr).squaredNorm();
}

template <typename Scalar>
bool PinholeRadtan8Camera<Scalar>::project_impl(
    const Vec4& p3d, Vec2& proj, Mat24* d_proj_d_p3d, Mat2N* d_proj_d_param) const {
    const Scalar x = p3d[0], y = p3d[1], z = p3d[2];
    // z is not checked before dividing; the validity at the end rejects z below eps.
    const Vec2 n(x / z, y / z);
    const Scalar r2 = n.squaredNorm();
    Mat22 d_dist_d_undist;
    const Vec2 dist = distort_impl(n, d_proj_d_p3d != nullptr ? &d_dist_d_undist : nullptr);
    proj = this->pixel(dist[0], dist[1]);
    if (d_proj_d_p3d != nullptr) {
        // diag(fx, fy) · d_dist_d_undist · d(x/z, y/z)/d(x, y, z, w).
        Eigen::Matrix<Scalar, 2, 4> d_undist_d_p3d;
        d_undist_d_p3d << Scalar(1) / z, Scalar(0), -x / (z * z), Scalar(0),  //
            Scalar(0), Scalar(1) / z, -y / (z * z), Scalar(0);
        *d_proj_d_p3d =
            Eigen::Matrix<Scalar, 2, 1>(this->fx(), this->fy()).asDiagonal() * d_dist_d_undist * d_undist_d_p3d;

        Mat2N& J = *d_proj_d_param;
        // Columns 0..3 come from the distorted point; the distortion columns follow.
        this->set_intrinsic_columns(J, dist[0], dist[1]);
        const RationalFactor<Scalar> f(this->param_, r2);
        const Scalar fu = this->fx() * n[0], fv = this->fy() * n[1];
        // Radial numerator coefficients k1, k2, k3 (columns 4, 5, 8) scale by
        // r^(2i)/den, denominator coefficients k4, k5, k6 (columns 9, 10, 11)
        // by −r^(2i)·num/den².
        const Scalar by_num = Scalar(1) / f.den, by_den = -f.num / (f.den * f.den);
        // power runs r², r⁴, r⁶ for i = 0, 1, 2, so k1 (column 4) gets fx·x·r²/den.
        Scalar power = Scalar(1);
        const int num_columns[3] = {4, 5, 8};
        for (int i = 0; i < 3; ++i) {
            power *= r2;
            J(0, num_columns[i]) = fu * power * by_num;
            J(1, num_columns[i]) = fv * power * by_num;
            J(0, 9 + i) = fu * power * by_den;
            J(1, 9 + i) = fv * power * by_den;
        }
        // From the distortion formula: d(xd)/dp1 = 2xy, d(yd)/dp1 = r² + 2y², d(xd)/dp2 = r² +
        // 2x², d(yd)/dp2 = 2xy.
        J(0, 6) = Scalar(2) * this->fx() * n[0] * n[1];
        J(1, 6) = this->fy() * (r2 + Scalar(2) * n[1] * n[1]);
        J(0, 7) = this->fx() * (r2 + Scalar(2) * n[0] * n[0]);
        J(1, 7) = Scalar(2) * this->fy() * n[0] * n[1];
    }
    // r2 here is the undistorted squared radius, the same quantity unproject tests.
    return this->finite_and(z >= this->eps() && within_rpmax(r2), proj);
}

// Newton steps x ← x − J⁻¹·(d(x) − m) from x = m, stopping once |d(x) − m|,
// measured before the step, is below 1e-5, or after 5 steps; the step of
// the last iteration is always taken. J⁻¹ by the determinant formula.
template <typename Scalar>
typename PinholeRadtan8Camera<Scalar>::Vec2 PinholeRadtan8Camera<Scalar>::undistort(const Vec2& m) const {
    Vec2 x = m;
    for (int iteration = 0; iteration < 5; ++iteration) {
        Mat22 J;
        const Vec2 e = distort_impl(x, &J) - m;
        const Scalar det = J(0, 0) * J(1, 1) - J(0, 1) * J(1, 0);
        x -= Vec2(J(1, 1) * e[0] - J(0, 1) * e[1], J(0, 0) * e[1] - J(1, 0) * e[0]) / det;
        if (e.norm() < this->eps()) break;
    }
    return x;
}

template <typename Scalar>
bool PinholeRadtan8Camera<Scalar>::unproject(const Vec2& proj, Vec4& p3d) const {
    // Undistort first, then lift to a unit bearing as the pinhole does; validity rests on the
    // undistorted squared radius.
    const Vec2 x = undistort(this->normalised(proj));
    const Scalar r2 = x.squaredNorm();
    const Scalar n = std::sqrt(r2 + Scalar(1));
    p3d << x[0] / n, x[1] / n, Scalar(1) / n, Scalar(0);
    return this->finite_and(within_rpmax(r2), p3d);
}

template <typename Scalar>
auto PinholeRadtan8Camera<Scalar>::compute_rpmax() const -> Scalar {
    const Scalar fx = this->fx(), fy = this->fy(), cx = this->cx(), cy = this->cy();
    const auto undistorted = [this](Scalar u, Scalar v) { return undistort(this->normalised(Vec2(u, v))); };

    // Start point: the undistorted normalised point of pixel (cx + 0.1·fx, cy + 0.1·fy).
    Vec2 m = undistorted(cx + Scalar(0.1) * fx, cy + Scalar(0.1) * fy);
    // Search limit: 1.5 times the largest squared radius of the four image
    // corners, undistorted whether or not their iterations converged.
    Scalar corner_r2 = Scalar(-1);
    // The corners span (0, 0) to (2cx, 2cy), so the image is taken to extend twice the principal
    // point in each axis.
    for (const Vec2& corner : {Vec2(0, 0), Vec2(2 * cx, 0), Vec2(0, 2 * cy), Vec2(2 * cx, 2 * cy)}) {
        corner_r2 = std::max(corner_r2, undistorted(corner[0], corner[1]).squaredNorm());
    }
    const Scalar limit = Scalar(1.5) * corner_r2;
    // Any non-finite start or limit gives a bound of zero.
    if (!m.allFinite() || !std::isfinite(limit)) return Scalar(0);

    // Gradient ascent with forward differences, steps h = ±1e-5·max(c, 1)
    // signed like the coordinate c.
    Scalar previous = distorted_radius_squared(m);
    // Gradient ascent on the distorted squared radius looks for where it stops growing with the
    // undistorted point, at most 999 steps.
    for (int step = 0; step < 999; ++step) {
        const Scalar f0 = distorted_radius_squared(m);
        Vec2 gradient;
        for (int c = 0; c < 2; ++c) {
            const Scalar h = (m[c] < Scalar(0) ? Scalar(-1) : Scalar(1)) * this->eps() * std::max(m[c], Scalar(1));
            Vec2 moved = m;
            moved[c] += h;
            gradient[c] = (distorted_radius_squared(moved) - f0) / h;
        }
        // A fixed step of 0.1 times the gradient, with no line search.
        m += Scalar(0.1) * gradient;
        // Leaving 1.5 times the corner radius squared ends the search with zero.
        if (m.squaredNorm() > limit) return Scalar(0);
        const Scalar current = distorted_radius_squared(m);
        if (!std::isfinite(current)) return Scalar(0);
        // Converged when the value changes by less than 1e-4 of its previous value; exhausting the
        // steps also falls through to the return.
        const bool converged = std::abs(current - previous) < Scalar(1e-4) * previous;
        previous = current;
        if (converged) break;
    }
    // A 0.85 margin on the radius reached: a maximum at |m| = 1.2 gives 1.02.
    return Scalar(0.85) * m.norm();
}

template class PinholeRadtan8Camera<float>;
template class PinholeRadtan8Camera<double>;

}  // namespace calibcore
