// Unified camera model "ucm", parameters fx, fy, cx, cy, alpha.
//
//   project:   d = |(x, y, z)|, den = alpha·d + (1 − alpha)·z,
//              (X, Y) = (x, y)/den, valid when z > −w(alpha)·d
//   unproject: closed form on the normalised pixel scaled by (1 − alpha),
//              valid unless alpha > 0.5 and r² ≥ 1/(2·alpha − 1), r² the
//              squared radius of the normalised pixel before scaling
#ifndef QUORVANE_CALIBCORE_CAMERA_UNIFIED_CAMERA_HPP
#define QUORVANE_CALIBCORE_CAMERA_UNIFIED_CAMERA_HPP

#include "calibcore/camera/camera_model_base.hpp"

namespace calibcore {

template <typename Scalar_>
class UnifiedCamera : public CameraModelBase<UnifiedCamera<Scalar_>, Scalar_, 5> {
    using Base = CameraModelBase<UnifiedCamera<Scalar_>, Scalar_, 5>;
    friend Base;

public:
    using typename Base::Mat24;
    using typename Base::Mat2N;
    using typename Base::Scalar;
    using typename Base::Vec2;
    using typename Base::Vec4;
    using typename Base::VecN;

    UnifiedCamera() = default;
    explicit UnifiedCamera(const VecN& param) : Base(param) {}

    static const char* model_name() { return "ucm"; }

    // alpha = 0.5.
    void init_from_pinhole(const Vec4& focal_and_centre);
    // Adds delta, then clamps alpha to [0, 1].
    void apply_increment(const VecN& delta);

    bool unproject(const Vec2& proj, Vec4& p3d) const;

private:
    Scalar alpha() const { return this->param_[4]; }
    bool project_impl(const Vec4& p3d, Vec2& proj, Mat24* d_proj_d_p3d, Mat2N* d_proj_d_param) const;
};

extern template class UnifiedCamera<float>;
extern template class UnifiedCamera<double>;

}  // namespace calibcore

#endif
