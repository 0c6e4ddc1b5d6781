// What the seven camera models of the calibration engine share.
//
// A model is a small value type over the scalar (float and double twins of
// one template) that holds exactly its N parameters: fx, fy (focal lengths)
// and cx, cy (principal point), in pixels, then the model's own. Conventions
// every model keeps:
//  - A point is a 4-vector (x, y, z, w) in the camera frame; w takes no part,
//    so the fourth column of d_proj_d_p3d is always zero.
//  - A pixel is (u, v) = (fx·X + cx, fy·Y + cy), (X, Y) the model's
//    normalised image point. d_proj_d_p3d is 2x4 (rows u, v; columns x, y, z,
//    w) and d_proj_d_param 2xN (columns in parameter order); both are exact
//    derivatives of the pixel and are written for invalid points too.
//  - unproject maps a pixel to a bearing (bx, by, bz, 0) in the camera frame,
//    of unit length unless the model says otherwise.
//  - project and unproject return the model's validity flag and never throw.
//    A pixel or a bearing that is not finite is never valid: degenerate
//    parameters can zero the denominators of every model.
//  - Nothing allocates; models are read-only in project and unproject, so
//    any number of threads may use one model while nobody changes it.
#ifndef QUORVANE_CALIBCORE_CAMERA_CAMERA_MODEL_BASE_HPP
#define QUORVANE_CALIBCORE_CAMERA_CAMERA_MODEL_BASE_HPP

#include <cmath>

#include <Eigen/Core>

namespace calibcore {

// Base of model Derived, which provides
//   bool project_impl(const Vec4& p3d, Vec2& proj, Mat24* d_proj_d_p3d, Mat2N* d_proj_d_param) const
// (both Jacobian pointers null, or both set) and befriends this base.
template <typename Derived, typename Scalar_, int N_>
class CameraModelBase {
public:
    using Scalar = Scalar_;
    static constexpr int N = N_;
    using VecN = Eigen::Matrix<Scalar, N, 1>;
    using Vec2 = Eigen::Matrix<Scalar, 2, 1>;
    using Vec4 = Eigen::Matrix<Scalar, 4, 1>;
    using Mat24 = Eigen::Matrix<Scalar, 2, 4>;
    using Mat2N = Eigen::Matrix<Scalar, 2, N>;

    // The pixel of p3d and the model's validity flag.
    bool project(const Vec4& p3d, Vec2& proj) const { return derived().project_impl(p3d, proj, nullptr, nullptr); }
    // The same, with both Jacobians.
    bool project(const Vec4& p3d, Vec2& proj, Mat24& d_proj_d_p3d, Mat2N& d_proj_d_param) const {
        return derived().project_impl(p3d, proj, &d_proj_d_p3d, &d_proj_d_param);
    }

    const VecN& parameters() const { return param_; }
    void set_parameters(const VecN& param) { param_ = param; }

    // Sets fx, fy, cx, cy and the model's default distortion: all zero here;
    // models with other defaults hide this.
    void init_from_pinhole(const Vec4& focal_and_centre) { set_pinhole(focal_and_centre, Scalar(0)); }
    // Adds an optimisation increment; models with a parameter domain hide
    // this and clamp after the addition.
    void apply_increment(const VecN& delta) { param_ += delta; }

    // The least depth and radius the models accept: 1e-5, computed as the
    // square root of 1e-10.
    static Scalar eps() { return std::sqrt(Scalar(1e-10)); }

protected:
    const Derived& derived() const { return static_cast<const Derived&>(*this); }

    CameraModelBase() : param_(VecN::Zero()) {}
    explicit CameraModelBase(const VecN& param) : param_(param) {}

    Scalar fx() const { return param_[0]; }
    Scalar fy() const { return param_[1]; }
    Scalar cx() const { return param_[2]; }
    Scalar cy() const { return param_[3]; }

    // Sets fx, fy, cx, cy and every other parameter to `rest`.
    void set_pinhole(const Vec4& focal_and_centre, Scalar rest) {
        param_.setConstant(rest);
        param_.template head<4>() = focal_and_centre;
    }

    // (fx·X + cx, fy·Y + cy).
    Vec2 pixel(Scalar X, Scalar Y) const { return Vec2(fx() * X + cx(), fy() * Y + cy()); }

    // ((u − cx)/fx, (v − cy)/fy), the normalised pixel of unprojection.
    Vec2 normalised(const Vec2& proj) const { return Vec2((proj[0] - cx()) / fx(), (proj[1] - cy()) / fy()); }

    // d_proj_d_param zeroed but for the columns every model shares:
    // du/dfx = X, dv/dfy = Y, du/dcx = dv/dcy = 1.
    static void set_intrinsic_columns(Mat2N& d_proj_d_param, Scalar X, Scalar Y) {
        d_proj_d_param.setZero();
        d_proj_d_param(0, 0) = X;
        d_proj_d_param(1, 1) = Y;
        d_proj_d_param(0, 2) = Scalar(1);
        d_proj_d_param(1, 3) = Scalar(1);
    }

    // The weight of the unified, extended unified and double-sphere validity
    // tests: alpha/(1 − alpha) for alpha ≤ 0.5, else (1 − alpha)/alpha.
    static Scalar alpha_weight(Scalar alpha) {
        return alpha <= Scalar(0.5) ? alpha / (Scalar(1) - alpha) : (Scalar(1) - alpha) / alpha;
    }

    // `valid` and `value` finite: the gate every result passes.
    template <typename Value>
    static bool finite_and(bool valid, const Eigen::MatrixBase<Value>& value) {
        return valid && value.allFinite();
    }

    VecN param_;
};

}  // namespace calibcore

#endif
