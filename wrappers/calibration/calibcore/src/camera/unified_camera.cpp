#include "calibcore/camera/unified_camera.hpp"

#include <algorithm>

namespace calibcore {

template <typename Scalar>
void UnifiedCamera<Scalar>::init_from_pinhole(const Vec4& focal_and_centre) {
    this->set_pinhole(focal_and_centre, Scalar(0));
    this->param_[4] = Scalar(0.5);
}

template <typename Scalar>
void UnifiedCamera<Scalar>::apply_increment(const VecN& delta) {
    Base::apply_increment(delta);
    this->param_[4] = std::clamp(this->param_[4], Scalar(0), Scalar(1));
}

template <typename Scalar>
bool UnifiedCamera<Scalar>::project_impl(
    const Vec4& p3d, Vec2& proj, Mat24* d_proj_d_p3d, Mat2N* d_proj_d_param) const {
    const Scalar x = p3d[0], y = p3d[1], z = p3d[2];
    const Scalar a = alpha();
    const Scalar d = std::sqrt(x * x + y * y + z * z);
    const Scalar den = a * d + (Scalar(1) - a) * z;
    const Scalar X = x / den, Y = y / den;
    proj = this->pixel(X, Y);
    if (d_proj_d_p3d != nullptr) {
        // d(den)/dp = alpha·p/d + (0, 0, 1 − alpha); u = fx·x/den.
        const Scalar D = den * den * d;
        const Scalar dz = (Scalar(1) - a) * d + a * z;
        *d_proj_d_p3d << this->fx() * (den * d - a * x * x) / D, -this->fx() * a * x * y / D, -this->fx() * x * dz / D,
            Scalar(0),  //
            -this->fy() * a * x * y / D, this->fy() * (den * d - a * y * y) / D, -this->fy() * y * dz / D, Scalar(0);
        this->set_intrinsic_columns(*d_proj_d_param, X, Y);
        const Scalar den2 = den * den;
        (*d_proj_d_param)(0, 4) = -this->fx() * x * (d - z) / den2;
        (*d_proj_d_param)(1, 4) = -this->fy() * y * (d - z) / den2;
    }
    return this->finite_and(z > -this->alpha_weight(a) * d, proj);
}

// With xi = alpha/(1 − alpha) and the normalised pixel scaled by
// (1 − alpha), m, of squared radius r²: k = (xi + √(1 + (1 − xi²)·r²))/(1 + r²),
// bearing (k·m, k − xi), of unit length. The root is real for
// r² ≤ (1 − alpha)²/(2·alpha − 1) when alpha > 0.5: the bound 1/(2·alpha − 1)
// holds for the radius before scaling.
template <typename Scalar>
bool UnifiedCamera<Scalar>::unproject(const Vec2& proj, Vec4& p3d) const {
    const Scalar a = alpha();
    const Scalar xi = a / (Scalar(1) - a);
    const Vec2 unscaled = this->normalised(proj);
    const bool valid = !(a > Scalar(0.5) && unscaled.squaredNorm() >= Scalar(1) / (Scalar(2) * a - Scalar(1)));
    const Vec2 m = (Scalar(1) - a) * unscaled;
    const Scalar r2 = m.squaredNorm();
    const Scalar k = (xi + std::sqrt(Scalar(1) + (Scalar(1) - xi * xi) * r2)) / (Scalar(1) + r2);
    p3d << k * m[0], k * m[1], k - xi, Scalar(0);
    return this->finite_and(valid, p3d);
}

template class UnifiedCamera<float>;
template class UnifiedCamera<double>;

}  // namespace calibcore
