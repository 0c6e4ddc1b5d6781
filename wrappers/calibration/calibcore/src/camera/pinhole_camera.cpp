/*
 * Plain pinhole model: project divides by depth before pixel, and unproject lifts a normalised
 * pixel to the unit bearing (m, 1)/|(m, 1)|.
 */
#include "calibcore/camera/pinhole_camera.hpp"

namespace calibcore {

template <typename Scalar>
bool PinholeCamera<Scalar>::project_impl(
    const Vec4& p3d, Vec2& proj, Mat24* d_proj_d_p3d, Mat2N* d_proj_d_param) const {
    const Scalar x = p3d[0], y = p3d[1], z = p3d[2];
    const Scalar X = x / z, Y = y / z;
    proj = this->pixel(X, Y);
    if (d_proj_d_p3d != nullptr) {
        *d_proj_d_p3d << this->fx() / z, Scalar(0), -this->fx() * x / (z * z), Scalar(0),  //
            Scalar(0), this->fy() / z, -this->fy() * y / (z * z), Scalar(0);
        this->set_intrinsic_columns(*d_proj_d_param, X, Y);
    }
    // A point nearer than eps in depth is reported invalid even when its pixel is finite.
    return this->finite_and(z >= this->eps(), proj);
}

template <typename Scalar>
bool PinholeCamera<Scalar>::unproject(const Vec2& proj, Vec4& p3d) const {
    const Vec2 m = this->normalised(proj);
    const Scalar n = std::sqrt(m.squaredNorm() + Scalar(1));
    p3d << m[0] / n, m[1] / n, Scalar(1) / n, Scalar(0);
    return this->finite_and(true, p3d);
}

template class PinholeCamera<float>;
template class PinholeCamera<double>;

}  // namespace calibcore
