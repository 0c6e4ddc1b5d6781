// Pinhole camera model "pinhole", parameters fx, fy, cx, cy.
//
//   project:   (X, Y) = (x/z, y/z), valid when z ≥ 1e-5
//   unproject: (mx, my, 1)/|(mx, my, 1)|, always valid
#ifndef QUORVANE_CALIBCORE_CAMERA_PINHOLE_CAMERA_HPP
#define QUORVANE_CALIBCORE_CAMERA_PINHOLE_CAMERA_HPP

#include "calibcore/camera/camera_model_base.hpp"

namespace calibcore {

template <typename Scalar_>
class PinholeCamera : public CameraModelBase<PinholeCamera<Scalar_>, Scalar_, 4> {
    using Base = CameraModelBase<PinholeCamera<Scalar_>, Scalar_, 4>;
    friend Base;

public:
    using typename Base::Mat24;
    using typename Base::Mat2N;
    using typename Base::Scalar;
    using typename Base::Vec2;
    using typename Base::Vec4;
    using typename Base::VecN;

    PinholeCamera() = default;
    explicit PinholeCamera(const VecN& param) : Base(param) {}

    static const char* model_name() { return "pinhole"; }

    bool unproject(const Vec2& proj, Vec4& p3d) const;

private:
    bool project_impl(const Vec4& p3d, Vec2& proj, Mat24* d_proj_d_p3d, Mat2N* d_proj_d_param) const;
};

extern template class PinholeCamera<float>;
extern template class PinholeCamera<double>;

}  // namespace calibcore

#endif
