/*
 * Projects 3D points through the four-coefficient polynomial P(theta) = theta·(1 + k1·theta² +
 * k2·theta⁴ + k3·theta⁶ + k4·theta⁸), with parameters 0..3 handed to a pinhole camera and 4..7
 * read as k1..k4. project_impl takes the point's angle from the z axis, bends it through
 * distorted_angle and places the point at radius P along its own direction; unproject inverts P
 * with solve_theta's Newton steps. Both switch to the pinhole form near the optical axis, where
 * the radius would be divided by almost zero.
 */
#include "calibcore/camera/kannala_brandt_camera4.hpp"

#include "calibcore/camera/pinhole_camera.hpp"

namespace calibcore {

template <typename Scalar>
auto KannalaBrandtCamera4<Scalar>::distorted_angle(Scalar theta, Scalar& derivative) const -> Scalar {
    const Scalar k1 = this->param_[4], k2 = this->param_[5], k3 = this->param_[6], k4 = this->param_[7];
    const Scalar t2 = theta * theta;
    // dP/dtheta: each odd power 2i+1 of theta brings its factor 3, 5, 7 or 9, kept in the same
    // Horner form as the value below.
    derivative =
        Scalar(1) + t2 * (Scalar(3) * k1 + t2 * (Scalar(5) * k2 + t2 * (Scalar(7) * k3 + t2 * Scalar(9) * k4)));
    return theta * (Scalar(1) + t2 * (k1 + t2 * (k2 + t2 * (k3 + t2 * k4))));
}

template <typename Scalar>
auto KannalaBrandtCamera4<Scalar>::solve_theta(Scalar r, Scalar& d_func_d_theta) const -> Scalar {
    // Newton on P(theta) = r from theta = r, which is exact when all four k are zero; exactly
    // three steps with no convergence test, and d_func_d_theta ends holding the derivative at the
    // theta before the last step.
    Scalar theta = r;
    for (int step = 0; step < 3; ++step) {
        const Scalar value = distorted_angle(theta, d_func_d_theta);
        theta += (r - value) / d_func_d_theta;
    }
    return theta;
}

template <typename Scalar>
bool KannalaBrandtCamera4<Scalar>::project_impl(
    const Vec4& p3d, Vec2& proj, Mat24* d_proj_d_p3d, Mat2N* d_proj_d_param) const {
    const Scalar x = p3d[0], y = p3d[1], z = p3d[2];
    const Scalar r = std::sqrt(x * x + y * y);
    if (r <= this->eps()) {
        // Near the axis: the pinhole projection, with zero columns for k1..k4.
        const PinholeCamera<Scalar> pinhole(this->param_.template head<4>());
        // Both Jacobian pointers travel together: d_proj_d_param is written whenever d_proj_d_p3d
        // is set.
        if (d_proj_d_p3d == nullptr) return pinhole.project(p3d, proj);
        typename PinholeCamera<Scalar>::Mat2N d_pinhole;
        const bool valid = pinhole.project(p3d, proj, *d_proj_d_p3d, d_pinhole);
        d_proj_d_param->setZero();
        d_proj_d_param->template leftCols<4>() = d_pinhole;
        return valid;
    }
    // atan2 gives theta in [0, π], so a point with z < 0 still gets an angle, past π/2, and no
    // depth test follows.
    const Scalar theta = std::atan2(r, z);
    Scalar dP;
    const Scalar P = distorted_angle(theta, dP);
    // The direction (x/r, y/r) scaled to radius P; with all k zero, (1, 0, 1) gives theta = π/4
    // and X ≈ 0.785 where a pinhole gives 1.
    const Scalar X = x * P / r, Y = y * P / r;
    proj = this->pixel(X, Y);
    if (d_proj_d_p3d != nullptr) {
        // dtheta/dp = (x·z/(r·A), y·z/(r·A), −r/A), A = |p|²; u = fx·x·P(theta)/r.
        const Scalar A = x * x + y * y + z * z;
        const Scalar dtheta_dx = x * z / (r * A), dtheta_dy = y * z / (r * A), dtheta_dz = -r / A;
        const Scalar r3 = r * r * r;
        *d_proj_d_p3d << this->fx() * (P / r + x * dP * dtheta_dx / r - x * x * P / r3),
            this->fx() * x * (dP * dtheta_dy / r - y * P / r3), this->fx() * x * dP * dtheta_dz / r, Scalar(0),  //
            this->fy() * y * (dP * dtheta_dx / r - x * P / r3),
            this->fy() * (P / r + y * dP * dtheta_dy / r - y * y * P / r3), this->fy() * y * dP * dtheta_dz / r,
            Scalar(0);
        this->set_intrinsic_columns(*d_proj_d_param, X, Y);
        // du/dkj = fx·x·theta^(2j+1)/r: each column the previous one times theta².
        const Scalar t2 = theta * theta;
        // power goes theta³, theta⁵, theta⁷, theta⁹ for columns 4..7.
        Scalar power = theta;
        for (int j = 4; j < 8; ++j) {
            power *= t2;
            (*d_proj_d_param)(0, j) = this->fx() * x * power / r;
            (*d_proj_d_param)(1, j) = this->fy() * y * power / r;
        }
    }
    return this->finite_and(true, proj);
}

template <typename Scalar>
bool KannalaBrandtCamera4<Scalar>::unproject(const Vec2& proj, Vec4& p3d) const {
    const Vec2 m = this->normalised(proj);
    const Scalar r = m.norm();
    if (r > this->eps()) {
        Scalar derivative;
        const Scalar theta = solve_theta(r, derivative);
        // sin(theta)/r turns m into a unit-length bearing whose z is cos(theta).
        const Scalar s = std::sin(theta) / r;
        p3d << s * m[0], s * m[1], std::cos(theta), Scalar(0);
    } else {
        // (m, 1) is left unnormalised here, unlike the bearing above.
        p3d << m[0], m[1], Scalar(1), Scalar(0);
    }
    return this->finite_and(true, p3d);
}

template class KannalaBrandtCamera4<float>;
template class KannalaBrandtCamera4<double>;

}  // namespace calibcore
