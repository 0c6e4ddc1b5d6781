#include "triangulation/two_view_triangulation.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>

#include "util/lie_group.hpp"
#include "util/rotation.hpp"

namespace odometry {
namespace {

using Matrix34 = Eigen::Matrix<double, 3, 4>;
using Row4 = Eigen::Matrix<double, 1, 4>;

// Unit bearing f = (x, 1) / |(x, 1)| and df/dx (3x2).
Eigen::Vector3d bearing(const Eigen::Vector2d& x, Eigen::Matrix<double, 3, 2>* df_dx) {
    const Eigen::Vector3d h(x.x(), x.y(), 1);
    const double norm = h.norm();
    const Eigen::Vector3d f = h / norm;
    if (df_dx) *df_dx = ((Eigen::Matrix3d::Identity() - f * f.transpose()) / norm).leftCols<2>();
    return f;
}

}  // namespace

bool rayMidpoint(const Eigen::Vector3d& f0, const Eigen::Vector3d& g, const Eigen::Vector3d& t, RayMidpoint& out) {
    out.c = g.cross(f0);
    out.s = out.c.norm();
    if (out.s == 0) return false;  // parallel rays

    out.a = g.cross(t);
    out.b = f0.cross(t);
    out.A = out.a.norm();
    out.B = out.b.norm();
    out.lambda0 = out.A / out.s;  // depth along f0
    out.lambda1 = out.B / out.s;  // depth along g, from t
    out.beta = out.A / (out.A + out.B);
    out.point = (1 - out.beta) * out.lambda0 * f0 + out.beta * (t + out.lambda1 * g);

    // Cheirality: the sign pair (+, +) of the ray depths must fit best; an
    // exact intersection in front of both cameras makes e(-1, +1) zero.
    const auto e = [&](double s0, double s1) {
        return (t + s0 * out.lambda0 * f0 + s1 * out.lambda1 * g).squaredNorm();
    };
    return !(e(-1, 1) > std::min({e(1, 1), e(1, -1), e(-1, -1)}));
}

bool triangulateUnitRays(const Eigen::Vector3d& f0, const Eigen::Vector3d& f1, const Eigen::Matrix4d& target_T_other,
    double minDepth, double maxDepth, Eigen::Vector3d& point) {
    const Eigen::Vector3d t = target_T_other.block<3, 1>(0, 3);
    const Eigen::Vector3d g = target_T_other.topLeftCorner<3, 3>() * f1;  // other ray in the target; starts at t
    RayMidpoint m;
    if (!rayMidpoint(f0, g, t, m)) return false;
    const double d2 = m.point.squaredNorm();
    if (!(d2 > minDepth * minDepth && d2 <= maxDepth * maxDepth)) return false;
    point = m.point;
    return true;
}

bool triangulateTwoBearings(const Eigen::Vector2d& x0, const Eigen::Vector2d& x1,
    const Eigen::Matrix4d& cameraA_T_cameraB, Eigen::Vector3d& point, Eigen::Matrix3d* covariance,
    Eigen::Matrix<double, 3, 4>* jacobian) {
    const Eigen::Matrix3d R = cameraA_T_cameraB.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = cameraA_T_cameraB.block<3, 1>(0, 3);
    if (t.squaredNorm() < 1e-6) return false;  // baseline below 1 mm

    const bool withDerivatives = covariance != nullptr;
    Eigen::Matrix<double, 3, 2> df0_dx0, df1_dx1;
    const Eigen::Vector3d f0 = bearing(x0, withDerivatives ? &df0_dx0 : nullptr);
    const Eigen::Vector3d f1 = bearing(x1, withDerivatives ? &df1_dx1 : nullptr);
    const Eigen::Vector3d g = R * f1;  // second ray in camera A; starts at t

    RayMidpoint m;
    if (!rayMidpoint(f0, g, t, m)) return false;
    const Eigen::Vector3d &a = m.a, &b = m.b, &c = m.c, &X = m.point;
    const double A = m.A, B = m.B, s = m.s, lambda0 = m.lambda0, lambda1 = m.lambda1, beta = m.beta;

    Eigen::Matrix3d dp_dX;
    point = util::toInverseDepth(X, dp_dX);
    if (!point.allFinite()) return false;
    if (!withDerivatives) return true;

    // Derivatives with respect to (x0.x, x0.y, x1.x, x1.y), chained through
    // the steps above.
    Matrix34 df0 = Matrix34::Zero(), dg = Matrix34::Zero();
    df0.leftCols<2>() = df0_dx0;
    dg.rightCols<2>() = R * df1_dx1;
    const Matrix34 dc = -util::hat(f0) * dg + util::hat(g) * df0;  // d(g x f0)
    const Matrix34 da = -util::hat(t) * dg;                        // d(g x t)
    const Matrix34 db = -util::hat(t) * df0;                       // d(f0 x t)
    const Row4 ds = c.transpose() * dc / s;
    const Row4 dA = a.transpose() * da / A;
    const Row4 dB = b.transpose() * db / B;
    const Row4 dlambda0 = (dA - lambda0 * ds) / s;
    const Row4 dlambda1 = (dB - lambda1 * ds) / s;
    const Row4 dbeta = (B * dA - A * dB) / ((A + B) * (A + B));
    const Matrix34 dX = f0 * (-lambda0 * dbeta + (1 - beta) * dlambda0) + (1 - beta) * lambda0 * df0 +
        (t + lambda1 * g) * dbeta + beta * g * dlambda1 + beta * lambda1 * dg;

    const Matrix34 J = dp_dX * dX;
    // J J^T, averaged with its transpose: the vectorised product can differ
    // in the last bit across the diagonal.
    Eigen::Matrix3d C = J * J.transpose();
    C = 0.5 * (C + C.transpose()).eval();
    if (!J.allFinite() || !C.allFinite()) return false;
    *covariance = C;
    if (jacobian) *jacobian = J;
    return true;
}

}  // namespace odometry
