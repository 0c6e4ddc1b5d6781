/*
 * Implements the double sphere camera, whose parameters are four pinhole values, then xi at index
 * 4 and alpha at index 5. project_impl maps a 3D point to a pixel and, on request, computes
 * Jacobians with respect to the point and the parameters. unproject turns a pixel into a bearing
 * in closed form. init_from_pinhole sets the starting values, and apply_increment clamps the
 * parameters after each update.
 */
#include "calibcore/camera/double_sphere_camera.hpp"

#include <algorithm>

namespace calibcore {

template <typename Scalar>
void DoubleSphereCamera<Scalar>::init_from_pinhole(const Vec4& focal_and_centre) {
    // Starts with xi 0 and alpha 0.5.
    this->set_pinhole(focal_and_centre, Scalar(0));
    this->param_[5] = Scalar(0.5);
}

template <typename Scalar>
void DoubleSphereCamera<Scalar>::apply_increment(const VecN& delta) {
    Base::apply_increment(delta);
    // After each update, xi stays in [−1, 1] and alpha stays in [0, 1].
    this->param_[4] = std::clamp(this->param_[4], Scalar(-1), Scalar(1));
    this->param_[5] = std::clamp(this->param_[5], Scalar(0), Scalar(1));
}

template <typename Scalar>
bool DoubleSphereCamera<Scalar>::project_impl(
    const Vec4& p3d, Vec2& proj, Mat24* d_proj_d_p3d, Mat2N* d_proj_d_param) const {
    const Scalar x = p3d[0], y = p3d[1], z = p3d[2];
    const Scalar a = alpha(), e = xi();
    const Scalar r2 = x * x + y * y;
    const Scalar d = std::sqrt(r2 + z * z);
    const Scalar k = e * d + z;
    const Scalar d2 = std::sqrt(r2 + k * k);
    // With d = |p|, k = xi·d + z and d2 = |(x, y, k)|, the denominator is alpha·d2 + (1 −
    // alpha)·k.
    const Scalar den = a * d2 + (Scalar(1) - a) * k;
    const Scalar X = x / den, Y = y / den;
    proj = this->pixel(X, Y);
    // When d_proj_d_p3d is given, d_proj_d_param must also be non-null, because this branch writes
    // both.
    if (d_proj_d_p3d != nullptr) {
        // d(den)/dx = x·B·den², d(den)/dz = W·den², through dk/dp = xi·p/d + (0, 0, 1)
        // and d(d2)/dp = ((x, y, 0) + k·dk/dp)/d2.
        const Scalar den2 = den * den;
        const Scalar B = (a * (e * k / d + Scalar(1)) / d2 + e * (Scalar(1) - a) / d) / den2;
        const Scalar s = e * z / d + Scalar(1);
        const Scalar W = (a * k * s / d2 + (Scalar(1) - a) * s) / den2;
        *d_proj_d_p3d << this->fx() * (Scalar(1) / den - x * x * B), -this->fx() * x * y * B, -this->fx() * x * W,
            Scalar(0),  //
            -this->fy() * x * y * B, this->fy() * (Scalar(1) / den - y * y * B), -this->fy() * y * W, Scalar(0);
        this->set_intrinsic_columns(*d_proj_d_param, X, Y);
        // Differentiating through k gives dk/dxi = d; column 4 is for xi and column 5 for alpha,
        // whose derivative of the denominator is d2 − k.
        const Scalar G = (a - Scalar(1) - a * k / d2) * d / den2;
        (*d_proj_d_param)(0, 4) = this->fx() * x * G;
        (*d_proj_d_param)(1, 4) = this->fy() * y * G;
        (*d_proj_d_param)(0, 5) = this->fx() * x * (k - d2) / den2;
        (*d_proj_d_param)(1, 5) = this->fy() * y * (k - d2) / den2;
    }
    const Scalar w1 = this->alpha_weight(a);
    // A point is accepted only when z > −w2·d, with w2 built from alpha_weight and xi.
    const Scalar w2 = (w1 + e) / std::sqrt(Scalar(2) * w1 * e + e * e + Scalar(1));
    return this->finite_and(z > -w2 * d, proj);
}

// mz = (1 − alpha²·r²)/(alpha·√(1 − (2·alpha − 1)·r²) + 1 − alpha),
// k = (mz·xi + √(mz² + (1 − xi²)·r²))/(mz² + r²), bearing (k·m, k·mz − xi).
template <typename Scalar>
bool DoubleSphereCamera<Scalar>::unproject(const Vec2& proj, Vec4& p3d) const {
    const Scalar a = alpha(), e = xi();
    const Vec2 m = this->normalised(proj);
    const Scalar r2 = m.squaredNorm();
    const Scalar c = Scalar(2) * a - Scalar(1);
    // For alpha above 0.5, the square root goes negative once r² ≥ 1/(2·alpha − 1); with alpha
    // 0.6, that means r² ≥ 5.
    const bool valid = !(a > Scalar(0.5) && r2 >= Scalar(1) / c);
    const Scalar mz = (Scalar(1) - a * a * r2) / (a * std::sqrt(Scalar(1) - c * r2) + Scalar(1) - a);
    const Scalar mz2 = mz * mz;
    const Scalar k = (mz * e + std::sqrt(mz2 + (Scalar(1) - e * e) * r2)) / (mz2 + r2);
    p3d << k * m[0], k * m[1], k * mz - e, Scalar(0);
    return this->finite_and(valid, p3d);
}

// The explicit instantiations make the float and double versions defined here available to other
// translation units.
template class DoubleSphereCamera<float>;
template class DoubleSphereCamera<double>;

}  // namespace calibcore
