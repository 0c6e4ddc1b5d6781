/*
 * Represents a pose trajectory as two splines with the same spacing and start, one for position
 * and one for rotation. It evaluates poses, body velocities, and accelerometer, gyroscope and
 * rotation residuals, with their Jacobians with respect to the knots and the IMU biases. Knot k is
 * the pair of the k-th position and rotation knots, and the time accessors and accelResidual check
 * that the two splines still agree. A knot increment adds to the position and left-multiplies the
 * rotation, the convention every Jacobian here assumes.
 */
#include "calibcore/spline/se3_spline.hpp"

#include <iostream>

#include "util/lie_group.hpp"
#include "util/tool_error.hpp"

namespace calibcore {

template <int N, typename Scalar>
Se3Spline<N, Scalar>::Se3Spline(std::int64_t spacing_ns, std::int64_t start_t_ns)
    : pos_spline_(spacing_ns, start_t_ns), so3_spline_(spacing_ns, start_t_ns), spacing_ns_(spacing_ns) {}

template <int N, typename Scalar>
std::int64_t Se3Spline<N, Scalar>::minTimeNs() const {
    const std::int64_t a = so3_spline_.minTimeNs();
    const std::int64_t b = pos_spline_.minTimeNs();
    // Both splines are built and shifted together, so a mismatch is logged before the check fails.
    if (a != b) {
        std::cerr << "so3_spline.minTimeNs() " << a << " pos_spline.minTimeNs() " << b << std::endl;
        QUORVANE_TOOL_CHECK(so3_spline_.minTimeNs() == pos_spline_.minTimeNs());
    }
    return a;
}

template <int N, typename Scalar>
std::int64_t Se3Spline<N, Scalar>::maxTimeNs() const {
    const std::int64_t a = so3_spline_.maxTimeNs();
    const std::int64_t b = pos_spline_.maxTimeNs();
    if (a != b) {
        std::cerr << "so3_spline.maxTimeNs() " << a << " pos_spline.maxTimeNs() " << b << std::endl;
        QUORVANE_TOOL_CHECK(so3_spline_.maxTimeNs() == pos_spline_.maxTimeNs());
    }
    return a;
}

template <int N, typename Scalar>
void Se3Spline<N, Scalar>::set_start_time_ns(std::int64_t start_t_ns) {
    pos_spline_.set_start_time_ns(start_t_ns);
    so3_spline_.set_start_time_ns(start_t_ns);
}

template <int N, typename Scalar>
void Se3Spline<N, Scalar>::resetKnots(const SE3& pose, std::size_t n) {
    auto& rotations = so3_spline_.getKnots();
    auto& positions = pos_spline_.getKnots();
    // Both knot lists end up with n entries, each set to the given pose; the rotation is
    // normalised once and then copied.
    rotations.resize(n, Eigen::Quaternion<Scalar>::Identity());
    positions.resize(n);
    const Eigen::Quaternion<Scalar> rotation = pose.rotation.normalized();
    for (std::size_t i = 0; i < n; ++i) {
        rotations[i] = rotation;
        positions[i] = pose.translation;
    }
}

template <int N, typename Scalar>
void Se3Spline<N, Scalar>::applyKnotIncrement(std::size_t i, const Vec6& inc) {
    pos_spline_.getKnots()[i] += inc.template head<3>();
    auto& rotation = so3_spline_.getKnots()[i];
    // Renormalising after each update keeps rounding from pulling the quaternion away from unit
    // length.
    rotation = (util::expSO3<Scalar>(inc.template tail<3>()) * rotation).normalized();
}

template <int N, typename Scalar>
typename Se3Spline<N, Scalar>::SE3 Se3Spline<N, Scalar>::getKnot(std::size_t i) const {
    return SE3(pos_spline_.getKnots()[i], so3_spline_.getKnots()[i]);
}

template <int N, typename Scalar>
void Se3Spline<N, Scalar>::reset_knot_at(std::size_t i, const SE3& pose) {
    pos_spline_.getKnots()[i] = pose.translation;
    so3_spline_.getKnots()[i] = pose.rotation.normalized();
}

template <int N, typename Scalar>
typename Se3Spline<N, Scalar>::SE3 Se3Spline<N, Scalar>::poseAt(std::int64_t time_ns) const {
    return SE3(pos_spline_.template evaluate<0>(time_ns), so3_spline_.evaluate(time_ns));
}

// Right increment of T(t): δp = Rᵀ·Δp (position knots move p by b_i·Δ) and
// δr = Rᵀ·ε (a left increment ε of R(t) by a rotation knot).
template <int N, typename Scalar>
typename Se3Spline<N, Scalar>::SE3 Se3Spline<N, Scalar>::poseAtWithJacobians(
    std::int64_t time_ns, PoseKnotJacobianStruct* J) const {
    typename SO3Spline::JacobianStruct Jr;
    typename PosSpline::JacobianStruct Jp;
    const Eigen::Quaternion<Scalar> rotation = so3_spline_.evaluate(time_ns, &Jr);
    const Vec3 position = pos_spline_.template evaluate<0>(time_ns, &Jp);
    if (J) {
        // Each knot's 6×6 block holds the position part top left and the rotation part bottom
        // right; the cross blocks stay zero.
        const Mat3 RT = rotation.toRotationMatrix().transpose();
        J->start_idx = Jr.start_idx;
        for (std::size_t i = 0; i < std::size_t(N); ++i) {
            J->knot_jacobians[i].setZero();
            J->knot_jacobians[i].template topLeftCorner<3, 3>() = Jp.knot_weights[i] * RT;
            J->knot_jacobians[i].template bottomRightCorner<3, 3>() = RT * Jr.knot_jacobians[i];
        }
    }
    return SE3(position, rotation);
}

template <int N, typename Scalar>
typename Se3Spline<N, Scalar>::Vec6 Se3Spline<N, Scalar>::bodyVelocitiesAt(std::int64_t time_ns) const {
    const Mat3 RT = so3_spline_.evaluate(time_ns).toRotationMatrix().transpose();
    Vec6 velocities;
    // The linear velocity is the position derivative rotated into the body frame by Rᵀ; the
    // angular velocity comes from the rotation spline already in the body frame.
    velocities << RT * pos_spline_.template evaluate<1>(time_ns), so3_spline_.velocityBody(time_ns);
    return velocities;
}

// r = Rᵀ(a + g) − c_a(a_m). A left increment ε of R turns Rᵀv into
// Rᵀ(v + hat(v)·ε), hence the rotation columns Rᵀ·hat(a + g)·J_R.
// calibrate(a) = a + M·a − b with M lower triangular from values 3..8
// filled column by column, so ∂r/∂b = I and ∂r/∂M(i, j) = −a_j.
template <int N, typename Scalar>
typename Se3Spline<N, Scalar>::Vec3 Se3Spline<N, Scalar>::accelResidual(std::int64_t time_ns, const Vec3& a_meas,
    const CalibAccelBias<Scalar>& accel_bias, const Vec3& g, AccelPosSO3JacobianStruct& J,
    Eigen::Matrix<Scalar, 3, 9>* Jba, Mat3* Jg) const {
    typename SO3Spline::JacobianStruct Jr;
    typename PosSpline::JacobianStruct Jp;
    const Eigen::Quaternion<Scalar> rotation = so3_spline_.evaluate(time_ns, &Jr);
    const Vec3 acceleration = pos_spline_.template evaluate<2>(time_ns, &Jp);
    const Mat3 RT = rotation.toRotationMatrix().transpose();
    // Both splines must pick the same first knot, so that one start index serves the combined
    // 6-column blocks.
    if (Jr.start_idx != Jp.start_idx) {
        std::cerr << "Jr.start_idx " << Jr.start_idx << " Jp.start_idx " << Jp.start_idx << std::endl;
        QUORVANE_TOOL_CHECK(Jr.start_idx == Jp.start_idx);
    }
    const std::size_t rotation_count = so3_spline_.getKnots().size();
    const std::size_t position_count = pos_spline_.getKnots().size();
    if (rotation_count != position_count) {
        std::cerr << "so3_spline.getKnots().size() " << rotation_count << " pos_spline.getKnots().size() "
                  << position_count << std::endl;
        QUORVANE_TOOL_CHECK(so3_spline_.getKnots().size() == pos_spline_.getKnots().size());
    }

    const Vec3 specific_force = acceleration + g;
    const Mat3 dr_dR = RT * util::hat<Scalar>(specific_force);
    J.start_idx = Jp.start_idx;
    for (std::size_t i = 0; i < std::size_t(N); ++i) {
        // The position columns are the second-derivative weight times Rᵀ; e.g. a weight of 0.5
        // gives 0.5·Rᵀ.
        J.knot_jacobians[i].template leftCols<3>() = Jp.knot_weights[i] * RT;
        J.knot_jacobians[i].template rightCols<3>() = dr_dR * Jr.knot_jacobians[i];
    }
    if (Jba) {
        Jba->setZero();
        Jba->template block<3, 3>(0, 0).setIdentity();
        // Columns 3 to 5 hold p3, p4 and p5, the first column of M, each multiplied by a_0; p6
        // sits in row 1, and p7 and p8 in row 2.
        Jba->template block<3, 3>(0, 3) = -a_meas[0] * Mat3::Identity();
        (*Jba)(1, 6) = -a_meas[1];
        (*Jba)(2, 7) = -a_meas[1];
        (*Jba)(2, 8) = -a_meas[2];
    }
    // Gravity enters only through Rᵀ(a + g), so its Jacobian is Rᵀ.
    if (Jg) *Jg = RT;
    return RT * specific_force - accel_bias.calibrate(a_meas);
}

// calibrate(w) = w + M·w − b with M filled column by column from values
// 3..11, so ∂r/∂b = I and the block of column j of M is −w_j·I.
template <int N, typename Scalar>
typename Se3Spline<N, Scalar>::Vec3 Se3Spline<N, Scalar>::gyroscopeResidual(std::int64_t time_ns, const Vec3& w_meas,
    const CalibGyroscopeBias<Scalar>& gyro_bias, typename SO3Spline::JacobianStruct* J,
    Eigen::Matrix<Scalar, 3, 12>* Jbg) const {
    if (Jbg) {
        // All 12 columns are written, so Jbg needs no zeroing beforehand.
        Jbg->template block<3, 3>(0, 0).setIdentity();
        for (int j = 0; j < 3; ++j) Jbg->template block<3, 3>(0, 3 + 3 * j) = -w_meas[j] * Mat3::Identity();
    }
    // The body angular velocity and its knot Jacobians come from the rotation spline; J may be
    // null.
    return so3_spline_.velocityBody(time_ns, J) - gyro_bias.calibrate(w_meas);
}

// r = Log(Exp(ε)·R·R_m⁻¹) ≈ r + Jl⁻¹(r)·ε for a left increment ε of R(t).
template <int N, typename Scalar>
typename Se3Spline<N, Scalar>::Vec3 Se3Spline<N, Scalar>::rotationResidual(
    std::int64_t time_ns, const Eigen::Quaternion<Scalar>& R_m, typename SO3Spline::JacobianStruct* J) const {
    const Vec3 r = util::logSO3<Scalar>(so3_spline_.evaluate(time_ns, J) * R_m.inverse());
    if (J) {
        // Scaling each knot block by Jl⁻¹(r) turns a left increment of R(t) into the matching
        // change of the logged residual.
        const Mat3 L = util::leftJacobianInverseSO3<Scalar>(r);
        for (Mat3& block : J->knot_jacobians) block = L * block;
    }
    return r;
}

template class Se3Spline<5, double>;

}  // namespace calibcore
