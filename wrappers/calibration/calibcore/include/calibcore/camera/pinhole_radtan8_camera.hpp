// Pinhole camera with rational radial and tangential distortion,
// "pinhole-radtan8", parameters fx, fy, cx, cy, k1, k2, p1, p2, k3, k4, k5,
// k6 (the coefficient order of OpenCV's rational model, whose projection this
// is). On normalised coordinates (x, y), r² = x² + y²:
//
//   rad = (1 + k1·r² + k2·r⁴ + k3·r⁶)/(1 + k4·r² + k5·r⁴ + k6·r⁶)
//   xd  = x·rad + 2·p1·x·y + p2·(r² + 2·x²)
//   yd  = y·rad + p1·(r² + 2·y²) + 2·p2·x·y
//
// The model also carries rpmax, the largest valid normalised radius (0: no
// limit). It is derived from the parameters (compute_rpmax, a search for the
// radius at which the distorted radius stops growing), not one of them: it has
// no column in d_proj_d_param and is recomputed whenever the parameters are
// incremented or replaced.
//   project:   (xd, yd) of (x/z, y/z), valid when z ≥ 1e-5 and the
//              undistorted radius is within rpmax
//   unproject: at most 5 Newton iterations on the distortion, valid when the
//              result is within rpmax (convergence is not tested)
#ifndef QUORVANE_CALIBCORE_CAMERA_PINHOLE_RADTAN8_CAMERA_HPP
#define QUORVANE_CALIBCORE_CAMERA_PINHOLE_RADTAN8_CAMERA_HPP

#include "calibcore/camera/camera_model_base.hpp"

namespace calibcore {

template <typename Scalar_>
class PinholeRadtan8Camera : public CameraModelBase<PinholeRadtan8Camera<Scalar_>, Scalar_, 12> {
    using Base = CameraModelBase<PinholeRadtan8Camera<Scalar_>, Scalar_, 12>;
    friend Base;

public:
    using typename Base::Mat24;
    using typename Base::Mat2N;
    using typename Base::Scalar;
    using typename Base::Vec2;
    using typename Base::Vec4;
    using typename Base::VecN;
    using Mat22 = Eigen::Matrix<Scalar, 2, 2>;

    PinholeRadtan8Camera() = default;
    // A negative rpmax (−1 when a stored calibration is read) is computed
    // from the parameters.
    explicit PinholeRadtan8Camera(const VecN& param, Scalar rpmax = Scalar(0));

    static const char* model_name() { return "pinhole-radtan8"; }

    Scalar rpmax() const { return rpmax_; }
    // The parameters, with rpmax recomputed for them.
    void set_parameters(const VecN& param);
    // fx, fy, cx, cy; all eight coefficients and rpmax 0.
    void init_from_pinhole(const Vec4& focal_and_centre);
    // Adds delta, then recomputes rpmax.
    void apply_increment(const VecN& delta);

    bool unproject(const Vec2& proj, Vec4& p3d) const;

    // The distortion of a normalised point and its exact 2x2 Jacobian (rows
    // xd, yd; columns x, y).
    void distort(const Vec2& undist, Vec2& dist, Mat22& d_dist_d_undist) const;

    // xd² + yd², the objective of the rpmax search.
    Scalar distorted_radius_squared(const Vec2& undist) const;

    // The largest valid normalised radius for the current parameters, found
    // by gradient ascent of distorted_radius_squared from the normalised
    // point of pixel (cx + 0.1·fx, cy + 0.1·fy): 0.85 times the radius where
    // the ascent levels off (relative change below 1e-4, or 999 steps), or 0
    // (no limit) when the ascent leaves 1.5 times the largest squared radius
    // of the undistorted image corners (the image taken as twice the
    // principal point). Works on an unlimited copy: the model itself, and so
    // its rpmax, is left alone. A search that turns non-finite (degenerate
    // parameters) also gives 0.
    Scalar compute_rpmax() const;

private:
    // (xd, yd) and, when the pointer is set, d_dist_d_undist.
    Vec2 distort_impl(const Vec2& undist, Mat22* d_dist_d_undist) const;
    // The undistorted normalised point of a normalised distorted one.
    Vec2 undistort(const Vec2& m) const;
    bool within_rpmax(Scalar r2) const { return rpmax_ == Scalar(0) || r2 <= rpmax_ * rpmax_; }
    bool project_impl(const Vec4& p3d, Vec2& proj, Mat24* d_proj_d_p3d, Mat2N* d_proj_d_param) const;

    Scalar rpmax_ = Scalar(0);
};

extern template class PinholeRadtan8Camera<float>;
extern template class PinholeRadtan8Camera<double>;

}  // namespace calibcore

#endif
