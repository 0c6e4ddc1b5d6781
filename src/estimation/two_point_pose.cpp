#include "estimation/two_point_pose.hpp"

#include "estimation/polynomial.hpp"

#include <cmath>

namespace estimation {
namespace {

int solveOrdered(const Eigen::Vector3d& axis, const Eigen::Vector3d& p1, const Eigen::Vector3d& p2,
    const Eigen::Vector3d& r1, const Eigen::Vector3d& r2, Eigen::Quaterniond rotations[2],
    Eigen::Vector3d translations[2]) {
    // A rotation about the axis keeps components along it and lengths, so the
    // depths satisfy l1 = c + t l2 and |l1 r1 - l2 r2|^2 = |d|^2.
    const Eigen::Vector3d d = p1 - p2;
    const double t = axis.dot(r2) / axis.dot(r1);
    const double m = r1.dot(r2);
    const double c = axis.dot(d) / axis.dot(r1);
    double roots[2];
    const int rootCount = quadraticRootsRealParts((t - 2 * m) * t + 1, 2 * c * (t - m), c * c - d.squaredNorm(), roots);
    // Eigen's normalized() leaves a zero vector zero.
    const Eigen::Vector3d h1 = axis.cross(d).normalized();
    const Eigen::Vector3d h2 = h1.cross(axis).normalized();
    int solutions = 0;
    for (int i = 0; i < rootCount; ++i) {
        const double lambda2 = roots[i];
        const double lambda1 = lambda2 * t + c;
        if (!(lambda2 > 0 && lambda1 > 0)) continue;
        // The angle that turns the world difference p1 - p2 onto the camera one.
        const Eigen::Vector3d g = lambda1 * r1 - lambda2 * r2;
        const double theta = std::atan2(g.dot(h1), g.dot(h2));
        Eigen::Quaterniond q;
        q.vec() = std::sin(theta / 2) * axis;
        q.w() = std::cos(theta / 2);
        rotations[solutions] = q;
        translations[solutions] = lambda1 * r1 - q.toRotationMatrix() * p1;
        ++solutions;
    }
    return solutions;
}

}  // namespace

int twoPointPosePartialRotation(const Eigen::Vector3d& axis, const Eigen::Vector3d& p1, const Eigen::Vector3d& p2,
    const Eigen::Vector3d& r1, const Eigen::Vector3d& r2, Eigen::Quaterniond rotations[2],
    Eigen::Vector3d translations[2]) {
    if (std::abs(axis.dot(r1)) < 1e-9) {
        if (std::abs(axis.dot(r2)) > 1e-9) return solveOrdered(axis, p2, p1, r2, r1, rotations, translations);
        return 0;
    }
    return solveOrdered(axis, p1, p2, r1, r2, rotations, translations);
}

}  // namespace estimation
