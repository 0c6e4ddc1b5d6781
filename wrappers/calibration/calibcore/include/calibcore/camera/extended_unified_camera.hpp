// Extended unified camera model "eucm", parameters fx, fy, cx, cy, alpha, beta.
//
//   project:   rho = √(beta·(x² + y²) + z²), den = alpha·rho + (1 − alpha)·z,
//              (X, Y) = (x, y)/den, valid when z > −w(alpha)·rho
//   unproject: closed form, valid unless alpha > 0.5 and
//              r² ≥ 1/((2·alpha − 1)·beta)
#ifndef QUORVANE_CALIBCORE_CAMERA_EXTENDED_UNIFIED_CAMERA_HPP
#define QUORVANE_CALIBCORE_CAMERA_EXTENDED_UNIFIED_CAMERA_HPP

#include "calibcore/camera/camera_model_base.hpp"

namespace calibcore {

template <typename Scalar_>
class ExtendedUnifiedCamera : public CameraModelBase<ExtendedUnifiedCamera<Scalar_>, Scalar_, 6> {
    using Base = CameraModelBase<ExtendedUnifiedCamera<Scalar_>, Scalar_, 6>;
    friend Base;

public:
    using typename Base::Mat24;
    using typename Base::Mat2N;
    using typename Base::Scalar;
    using typename Base::Vec2;
    using typename Base::Vec4;
    using typename Base::VecN;

    ExtendedUnifiedCamera() = default;
    explicit ExtendedUnifiedCamera(const VecN& param) : Base(param) {}

    static const char* model_name() { return "eucm"; }

    // alpha = 0.5, beta = 1.
    void init_from_pinhole(const Vec4& focal_and_centre);
    // Adds delta, then clamps alpha to [0, 1] and raises beta to at least
    // 1e-5 (the square root of 1e-10).
    void apply_increment(const VecN& delta);

    bool unproject(const Vec2& proj, Vec4& p3d) const;

private:
    Scalar alpha() const { return this->param_[4]; }
    Scalar beta() const { return this->param_[5]; }
    bool project_impl(const Vec4& p3d, Vec2& proj, Mat24* d_proj_d_p3d, Mat2N* d_proj_d_param) const;
};

extern template class ExtendedUnifiedCamera<float>;
extern template class ExtendedUnifiedCamera<double>;

}  // namespace calibcore

#endif
