// 18-coefficient Kannala-Brandt camera model "kb18": the generic fisheye with
// a symmetric radial polynomial of the incidence angle plus an asymmetric
// radial and a tangential term, each an odd polynomial of the angle times a
// first- and second-order Fourier series of the azimuth. Parameters, 22:
//   0-3   fx, fy, cx, cy
//   4-7   k1..k4  radial polynomial theta·(1 + k1·theta² + ... + k4·theta⁸)
//   8-10  l1..l3  asymmetric radial term's polynomial l1·theta + l2·theta³ + l3·theta⁵
//   11-13 m1..m3  tangential term's polynomial
//   14-17 i1..i4  asymmetric radial term's azimuth series
//                 i1·cos(phi) + i2·sin(phi) + i3·cos(2phi) + i4·sin(2phi)
//   18-21 j1..j4  tangential term's azimuth series
// theta is the angle of the bearing from the optical axis, phi its azimuth.
//
//   project:   the point is normalised to a unit bearing (a, b, c) and (a, b)
//              distorted (distort_unit_plane); fails, writing nothing, for
//              z ≤ 0, the origin, or a bearing the distortion rejects; valid
//              when z ≥ 1e-5. Jacobians by forward-mode automatic
//              differentiation (Ceres' dual numbers) of the whole chain, the
//              normalisation included.
//   unproject: at most 100 Newton iterations on the distortion from the
//              normalised pixel (so a pixel with mx² + my² > 1 fails at once);
//              fails on a rejected distortion, a nearly singular Jacobian
//              (|det| < 1e-5) or a result outside the unit disc, writing
//              nothing; the bearing is of unit length.
#ifndef QUORVANE_CALIBCORE_CAMERA_KANNALA_BRANDT_CAMERA18_HPP
#define QUORVANE_CALIBCORE_CAMERA_KANNALA_BRANDT_CAMERA18_HPP

#include "calibcore/camera/camera_model_base.hpp"

namespace calibcore {

template <typename Scalar_>
class KannalaBrandtCamera18 : public CameraModelBase<KannalaBrandtCamera18<Scalar_>, Scalar_, 22> {
    using Base = CameraModelBase<KannalaBrandtCamera18<Scalar_>, Scalar_, 22>;
    friend Base;

public:
    using typename Base::Mat24;
    using typename Base::Mat2N;
    using typename Base::Scalar;
    using typename Base::Vec2;
    using typename Base::Vec4;
    using typename Base::VecN;
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
    using Mat22 = Eigen::Matrix<Scalar, 2, 2>;

    KannalaBrandtCamera18() = default;
    explicit KannalaBrandtCamera18(const VecN& param) : Base(param) {}

    static const char* model_name() { return "kb18"; }

    // fx, fy, cx, cy; all 18 distortion coefficients 0.01.
    void init_from_pinhole(const Vec4& focal_and_centre);

    bool unproject(const Vec2& proj, Vec4& p3d) const;

    // (c1·theta + c2·theta³ + c3·theta⁵)·(a1·cos(phi) + a2·sin(phi) +
    // a3·(1 − 2·sin²(phi)) + a4·2·sin(phi)·cos(phi)). `derivatives`, when
    // set, receives the partial derivatives by theta, cos(phi) and sin(phi),
    // the last two taken as independent variables.
    static Scalar extra_term(Scalar c1, Scalar c2, Scalar c3, Scalar a1, Scalar a2, Scalar a3, Scalar a4, Scalar theta,
        Scalar cos_phi, Scalar sin_phi, Vec3* derivatives = nullptr);

    // The radial polynomial plus the asymmetric radial term, with partial
    // derivatives as extra_term.
    Scalar radial_term(Scalar theta, Scalar cos_phi, Scalar sin_phi, Vec3* derivatives = nullptr) const;

    // Distortion of the x, y components (a, b) of a unit bearing:
    // (xd, yd) = R·(cos phi, sin phi) + T·(−sin phi, cos phi), R the radial
    // and T the tangential term; (a, b) itself within 1e-6 of the axis. False
    // for a² + b² > 1 or an angle beyond 90 degrees. `d_dist_d_ab`, when set,
    // receives the exact 2x2 Jacobian (rows xd, yd; columns a, b).
    bool distort_unit_plane(Scalar a, Scalar b, Scalar& xd, Scalar& yd, Mat22* d_dist_d_ab = nullptr) const;

private:
    bool project_impl(const Vec4& p3d, Vec2& proj, Mat24* d_proj_d_p3d, Mat2N* d_proj_d_param) const;
};

extern template class KannalaBrandtCamera18<float>;
extern template class KannalaBrandtCamera18<double>;

}  // namespace calibcore

#endif
