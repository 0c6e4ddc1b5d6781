// Four-coefficient Kannala-Brandt camera model "kb4", parameters fx, fy, cx,
// cy, k1, k2, k3, k4; with P(t) = t·(1 + k1·t² + k2·t⁴ + k3·t⁶ + k4·t⁸):
//
//   project:   r = |(x, y)|; for r > 1e-5, theta = atan2(r, z) and
//              (X, Y) = (x, y)·P(theta)/r, valid whatever z (also behind the
//              camera); for r ≤ 1e-5 the pinhole projection, valid when
//              z ≥ 1e-5
//   unproject: theta from three Newton steps on P(theta) = r, bearing
//              (sin(theta)·m/r, cos(theta)); for r ≤ 1e-5 (mx, my, 1), not
//              normalised (its length differs from 1 by less than 1e-10);
//              always valid
// The formula is the equidistant fisheye of OpenCV's fisheye module.
#ifndef QUORVANE_CALIBCORE_CAMERA_KANNALA_BRANDT_CAMERA4_HPP
#define QUORVANE_CALIBCORE_CAMERA_KANNALA_BRANDT_CAMERA4_HPP

#include "calibcore/camera/camera_model_base.hpp"

namespace calibcore {

template <typename Scalar_>
class KannalaBrandtCamera4 : public CameraModelBase<KannalaBrandtCamera4<Scalar_>, Scalar_, 8> {
    using Base = CameraModelBase<KannalaBrandtCamera4<Scalar_>, Scalar_, 8>;
    friend Base;

public:
    using typename Base::Mat24;
    using typename Base::Mat2N;
    using typename Base::Scalar;
    using typename Base::Vec2;
    using typename Base::Vec4;
    using typename Base::VecN;

    KannalaBrandtCamera4() = default;
    explicit KannalaBrandtCamera4(const VecN& param) : Base(param) {}

    static const char* model_name() { return "kb4"; }

    bool unproject(const Vec2& proj, Vec4& p3d) const;

    // The angle theta with P(theta) = r: starting at theta = r, exactly three
    // Newton steps theta ← theta + (r − P(theta))/P'(theta), no convergence
    // test. d_func_d_theta receives the P' of the last step.
    Scalar solve_theta(Scalar r, Scalar& d_func_d_theta) const;

private:
    // P(theta) and P'(theta).
    Scalar distorted_angle(Scalar theta, Scalar& derivative) const;
    bool project_impl(const Vec4& p3d, Vec2& proj, Mat24* d_proj_d_p3d, Mat2N* d_proj_d_param) const;
};

extern template class KannalaBrandtCamera4<float>;
extern template class KannalaBrandtCamera4<double>;

}  // namespace calibcore

#endif
