/*
 * Implements the extended unified camera, whose parameters are four pinhole values, then alpha at
 * index 4 and beta at index 5. project_impl divides x and y by alpha·rho + (1 − alpha)·z, with rho
 * = √(beta·r² + z²), and on request fills the point and parameter Jacobians. unproject inverts
 * this in closed form and returns a unit bearing. init_from_pinhole and apply_increment set and
 * bound the parameters.
 */
#include "calibcore/camera/extended_unified_camera.hpp"

#include <algorithm>

namespace calibcore {

template <typename Scalar>
void ExtendedUnifiedCamera<Scalar>::init_from_pinhole(const Vec4& focal_and_centre) {
    // Starts with alpha 0.5 and beta 1.
    this->set_pinhole(focal_and_centre, Scalar(0));
    this->param_[4] = Scalar(0.5);
    this->param_[5] = Scalar(1);
}

template <typename Scalar>
void ExtendedUnifiedCamera<Scalar>::apply_increment(const VecN& delta) {
    Base::apply_increment(delta);
    this->param_[4] = std::clamp(this->param_[4], Scalar(0), Scalar(1));
    // Alpha stays in [0, 1], and beta stays at least eps, so beta·r² is never negative under the
    // square root.
    this->param_[5] = std::max(this->param_[5], this->eps());
}

template <typename Scalar>
bool ExtendedUnifiedCamera<Scalar>::project_impl(
    const Vec4& p3d, Vec2& proj, Mat24* d_proj_d_p3d, Mat2N* d_proj_d_param) const {
    const Scalar x = p3d[0], y = p3d[1], z = p3d[2];
    const Scalar a = alpha(), b = beta();
    const Scalar r2 = x * x + y * y;
    const Scalar rho = std::sqrt(b * r2 + z * z);
    const Scalar den = a * rho + (Scalar(1) - a) * z;
    const Scalar X = x / den, Y = y / den;
    proj = this->pixel(X, Y);
    // When d_proj_d_p3d is given, d_proj_d_param must also be non-null, because this branch writes
    // both.
    if (d_proj_d_p3d != nullptr) {
        // d(rho)/d(x, y, z) = (beta·x, beta·y, z)/rho; u = fx·x/den.
        const Scalar D = den * den * rho;
        const Scalar dz = a * z + (Scalar(1) - a) * rho;
        const Scalar ab = a * b;
        *d_proj_d_p3d << this->fx() * (den * rho - ab * x * x) / D, -this->fx() * ab * x * y / D,
            -this->fx() * x * dz / D, Scalar(0),  //
            -this->fy() * ab * x * y / D, this->fy() * (den * rho - ab * y * y) / D, -this->fy() * y * dz / D,
            Scalar(0);
        this->set_intrinsic_columns(*d_proj_d_param, X, Y);
        const Scalar den2 = den * den;
        // The derivative of the denominator with respect to beta is alpha·r²/(2·rho); column 4
        // uses rho − z, its derivative with respect to alpha.
        const Scalar d_beta = a * r2 / (Scalar(2) * rho * den2);
        (*d_proj_d_param)(0, 4) = -this->fx() * x * (rho - z) / den2;
        (*d_proj_d_param)(1, 4) = -this->fy() * y * (rho - z) / den2;
        (*d_proj_d_param)(0, 5) = -this->fx() * x * d_beta;
        (*d_proj_d_param)(1, 5) = -this->fy() * y * d_beta;
    }
    // A point is accepted only when z > −w·rho, with w from alpha_weight.
    return this->finite_and(z > -this->alpha_weight(a) * rho, proj);
}

// mz = (1 − beta·alpha²·r²)/(alpha·√(1 − (2·alpha − 1)·beta·r²) + 1 − alpha),
// bearing (mx, my, mz) normalised.
template <typename Scalar>
bool ExtendedUnifiedCamera<Scalar>::unproject(const Vec2& proj, Vec4& p3d) const {
    const Scalar a = alpha(), b = beta();
    const Vec2 m = this->normalised(proj);
    const Scalar r2 = m.squaredNorm();
    const Scalar c = (Scalar(2) * a - Scalar(1)) * b;
    // For alpha above 0.5, a pixel is invalid once r² ≥ 1/((2·alpha − 1)·beta); with alpha 0.6 and
    // beta 1, that means r² ≥ 5.
    const bool valid = !(a > Scalar(0.5) && r2 >= Scalar(1) / c);
    const Scalar mz = (Scalar(1) - b * a * a * r2) / (a * std::sqrt(Scalar(1) - c * r2) + Scalar(1) - a);
    const Scalar n = std::sqrt(r2 + mz * mz);
    // Dividing by n makes the bearing unit length.
    p3d << m[0] / n, m[1] / n, mz / n, Scalar(0);
    return this->finite_and(valid, p3d);
}

// The explicit instantiations make the float and double versions defined here available to other
// translation units.
template class ExtendedUnifiedCamera<float>;
template class ExtendedUnifiedCamera<double>;

}  // namespace calibcore
