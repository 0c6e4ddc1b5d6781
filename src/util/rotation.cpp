#include "util/rotation.hpp"

#include <cmath>
#include <limits>

#include <unsupported/Eigen/MatrixFunctions>

#include "util/rigid_transform.hpp"

namespace util {

Eigen::Vector4d conjugate(const Eigen::Vector4d& q) { return Eigen::Vector4d(q[0], -q[1], -q[2], -q[3]); }

void normalizeQuaternion(Eigen::Ref<Eigen::Vector4d> q) {
    const double s = q.squaredNorm();
    if (s > 0) q /= std::sqrt(s);
}

Eigen::Vector4d quaternionProduct(const Eigen::Vector4d& a, const Eigen::Vector4d& b) {
    const double aw = a[0], ax = a[1], ay = a[2], az = a[3];
    const double bw = b[0], bx = b[1], by = b[2], bz = b[3];
    return Eigen::Vector4d(aw * bw - ax * bx - ay * by - az * bz,  //
        aw * bx + ax * bw + ay * bz - az * by,                     //
        aw * by - ax * bz + ay * bw + az * bx,                     //
        aw * bz + ax * by - ay * bx + az * bw);
}

Eigen::Matrix3d rotationMatrix(const Eigen::Vector4d& q) {
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    Eigen::Matrix3d R;
    R << w * w + x * x - y * y - z * z, 2 * x * y - 2 * w * z, 2 * w * y + 2 * x * z,  //
        2 * x * y + 2 * w * z, w * w - x * x + y * y - z * z, 2 * y * z - 2 * w * x,   //
        2 * x * z - 2 * w * y, 2 * y * z + 2 * w * x, w * w - x * x - y * y + z * z;
    return R;
}

Eigen::Matrix3d rotationMatrixWithDerivatives(const Eigen::Vector4d& q, std::array<Eigen::Matrix3d, 4>& dR_dq) {
    const double w = 2 * q[0], x = 2 * q[1], y = 2 * q[2], z = 2 * q[3];
    // Entry by entry derivatives of the quadratic form in rotationMatrix().
    dR_dq[0] << w, -z, y,  //
        z, w, -x,          //
        -y, x, w;
    dR_dq[1] << x, y, z,  //
        y, -x, -w,        //
        z, w, -x;
    dR_dq[2] << -y, x, w,  //
        x, y, z,           //
        -w, z, -y;
    dR_dq[3] << -z, -w, x,  //
        w, -z, y,           //
        x, y, z;
    return rotationMatrix(q);
}

Eigen::Vector4d quaternionFromRotationMatrix(const Eigen::Matrix3d& R) {
    const Eigen::Quaterniond q = quaternionFromMatrix(R);
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

Eigen::Vector3d angularVelocity(const Eigen::Vector4d& qa, const Eigen::Vector4d& qb, double dt) {
    if (dt <= 0) return Eigen::Vector3d::Zero();
    Eigen::Vector4d r = quaternionProduct(conjugate(qb), qa);
    if (r[0] < 0) r = -r;  // q and −q are the same rotation: take the shorter one
    const double theta = 2 * std::acos(r[0]);
    // θ / sin(θ/2) tends to 2 at 0; the branch also catches r.w > 1 by
    // rounding, where acos is NaN and the comparison false.
    const double k = theta > 1e-6 ? theta / std::sin(theta / 2) : 2.0;
    return k * r.tail<3>() / dt;
}

Eigen::Matrix4d rateMatrix(const Eigen::Vector3d& omega) {
    const double a = omega[0], b = omega[1], c = omega[2];
    Eigen::Matrix4d Omega;
    Omega << 0, -a, -b, -c,  //
        a, 0, -c, b,         //
        b, c, 0, -a,         //
        c, -b, a, 0;
    return Omega;
}

Eigen::Matrix4d integrateRotation(const Eigen::Vector3d& omega, double dt, Eigen::Matrix<double, 4, 12>* dA_domega) {
    const Eigen::Matrix4d M = -(dt / 2) * rateMatrix(omega);
    const Eigen::Matrix4d A = M.exp();  // Padé approximant with scaling and squaring
    if (!dA_domega) return A;

    // M is left multiplication by the pure quaternion m = −(dt/2)·ω, so
    // M² = −θ²·I with θ = |m| and A = cos θ·I + s(θ)·M, s(θ) = sin θ / θ.
    // With ∂θ/∂ωi = (dt²/4)·ωi/θ and Di = ∂M/∂ωi = −(dt/2)·Ω(e_i):
    //   ∂A/∂ωi = (dt²/4)·ωi·(c(θ)·M − s(θ)·I) + s(θ)·Di,
    //   c(θ) = s'(θ)/θ = (θ cos θ − sin θ)/θ³.
    // Below θ = 1e-3 both factors come from their Taylor series (the next
    // terms are under 1e-19), avoiding the cancellation in c(θ).
    const double theta = std::abs(dt / 2) * omega.norm();
    const double theta2 = theta * theta;
    double s, c;
    if (theta < 1e-3) {
        s = 1 - theta2 / 6 + theta2 * theta2 / 120;
        c = -1.0 / 3 + theta2 / 30 - theta2 * theta2 / 840;
    } else {
        s = std::sin(theta) / theta;
        c = (theta * std::cos(theta) - std::sin(theta)) / (theta2 * theta);
    }
    const Eigen::Matrix4d common = (dt * dt / 4) * (c * M - s * Eigen::Matrix4d::Identity());
    for (int i = 0; i < 3; ++i) {
        const Eigen::Matrix4d Di = -(dt / 2) * rateMatrix(Eigen::Vector3d::Unit(i));
        dA_domega->block<4, 4>(0, 4 * i) = omega[i] * common + s * Di;
    }
    return A;
}

Eigen::Vector3d toInverseDepth(
    const Eigen::Vector3d& p, Eigen::Matrix3d& dr_dp, std::array<Eigen::Matrix3d, 3>* d2r_dp2) {
    const double x = p[0], y = p[1], z = p[2];
    const double iz = 1 / z, iz2 = iz * iz, iz3 = iz2 * iz;
    dr_dp << iz, 0, -x * iz2,  //
        0, iz, -y * iz2,       //
        0, 0, -iz2;
    if (d2r_dp2) {
        auto& H = *d2r_dp2;
        H[0].setZero();
        H[0](0, 2) = -iz2;
        H[1].setZero();
        H[1](1, 2) = -iz2;
        H[2] << -iz2, 0, 2 * x * iz3,  //
            0, -iz2, 2 * y * iz3,      //
            0, 0, 2 * iz3;
    }
    return Eigen::Vector3d(x * iz, y * iz, iz);
}

double headingToYaw(double headingDegrees) { return 1.5707963267948966 - headingDegrees * 0.017453292519943295; }

Eigen::Matrix3d yawRotation(const Eigen::Matrix3d& R) {
    const double psi = std::atan2(R(1, 0) - R(0, 1), R(0, 0) + R(1, 1));
    const double c = std::cos(psi), s = std::sin(psi);
    Eigen::Matrix3d Y;
    Y << c, -s, 0,  //
        s, c, 0,    //
        0, 0, 1;
    return Y;
}

Eigen::Vector4d relativeYawRotation(const Eigen::Vector4d& q1, const Eigen::Vector4d& q2) {
    const Eigen::Matrix3d R2 = rotationMatrix(q2);
    const Eigen::Matrix3d Y = yawRotation(rotationMatrix(q1).transpose() * R2);
    return quaternionFromRotationMatrix(R2 * Y.transpose());
}

Eigen::Vector4d slerp(const Eigen::Vector4d& q0, const Eigen::Vector4d& q1, double fraction) {
    const double d = q0.dot(q1);
    const double absD = std::abs(d);
    double w0 = 1 - fraction;
    double w1 = fraction;
    if (absD < 1 - std::numeric_limits<double>::epsilon()) {
        const double angle = std::acos(absD);
        const double sinAngle = std::sin(angle);
        w0 = std::sin((1 - fraction) * angle) / sinAngle;
        w1 = std::sin(fraction * angle) / sinAngle;
    }
    if (d < 0) w1 = -w1;  // the shorter arc goes to −q1
    return w0 * q0 + w1 * q1;
}

}  // namespace util
