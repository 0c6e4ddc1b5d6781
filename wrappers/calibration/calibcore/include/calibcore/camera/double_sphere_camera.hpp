// Double-sphere camera model "ds", parameters fx, fy, cx, cy, xi, alpha.
//
//   project:   d = |(x, y, z)|, k = xi·d + z, d2 = |(x, y, k)|,
//              den = alpha·d2 + (1 − alpha)·k, (X, Y) = (x, y)/den,
//              valid when z > −w2·d, w2 = (w1 + xi)/√(2·w1·xi + xi² + 1),
//              w1 = w(alpha)
//   unproject: closed form, valid unless alpha > 0.5 and r² ≥ 1/(2·alpha − 1)
#ifndef QUORVANE_CALIBCORE_CAMERA_DOUBLE_SPHERE_CAMERA_HPP
#define QUORVANE_CALIBCORE_CAMERA_DOUBLE_SPHERE_CAMERA_HPP

#include "calibcore/camera/camera_model_base.hpp"

namespace calibcore {

template <typename Scalar_>
class DoubleSphereCamera : public CameraModelBase<DoubleSphereCamera<Scalar_>, Scalar_, 6> {
    using Base = CameraModelBase<DoubleSphereCamera<Scalar_>, Scalar_, 6>;
    friend Base;

public:
    using typename Base::Mat24;
    using typename Base::Mat2N;
    using typename Base::Scalar;
    using typename Base::Vec2;
    using typename Base::Vec4;
    using typename Base::VecN;

    DoubleSphereCamera() = default;
    explicit DoubleSphereCamera(const VecN& param) : Base(param) {}

    static const char* model_name() { return "ds"; }

    // xi = 0, alpha = 0.5.
    void init_from_pinhole(const Vec4& focal_and_centre);
    // Adds delta, then clamps xi to [−1, 1] and alpha to [0, 1].
    void apply_increment(const VecN& delta);

    bool unproject(const Vec2& proj, Vec4& p3d) const;

private:
    Scalar xi() const { return this->param_[4]; }
    Scalar alpha() const { return this->param_[5]; }
    bool project_impl(const Vec4& p3d, Vec2& proj, Mat24* d_proj_d_p3d, Mat2N* d_proj_d_param) const;
};

extern template class DoubleSphereCamera<float>;
extern template class DoubleSphereCamera<double>;

}  // namespace calibcore

#endif
