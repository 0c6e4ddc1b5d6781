#include "estimation/two_point_pose.hpp"

#include "estimation/polynomial.hpp"

#include <cmath>

namespace estimation {
namespace {

int solveOrdered(const Eigen::Vector3d& axis, const Eigen::Vector3d& p1_world, const Eigen::Vector3d& p2_world,
    const Eigen::Vector3d& ray1_camera, const Eigen::Vector3d& ray2_camera, Eigen::Quaterniond camera_q_world[2],
    Eigen::Vector3d camera_p_world[2]) {
    // A rotation about the axis keeps components along it and lengths, so the
    // depths satisfy l1 = c + t l2 and |l1 ray1 - l2 ray2|^2 = |d|^2.
    const Eigen::Vector3d d_world = p1_world - p2_world;
    const double t = axis.dot(ray2_camera) / axis.dot(ray1_camera);
    const double m = ray1_camera.dot(ray2_camera);
    const double c = axis.dot(d_world) / axis.dot(ray1_camera);
    double roots[2];
    const int rootCount =
        quadraticRootsRealParts((t - 2 * m) * t + 1, 2 * c * (t - m), c * c - d_world.squaredNorm(), roots);
    // Eigen's normalized() leaves a zero vector zero.
    const Eigen::Vector3d h1 = axis.cross(d_world).normalized();
    const Eigen::Vector3d h2 = h1.cross(axis).normalized();
    int solutions = 0;
    for (int i = 0; i < rootCount; ++i) {
        const double lambda2 = roots[i];
        const double lambda1 = lambda2 * t + c;
        if (!(lambda2 > 0 && lambda1 > 0)) continue;
        // The angle that turns the world difference p1 - p2 onto the camera one.
        const Eigen::Vector3d d_camera = lambda1 * ray1_camera - lambda2 * ray2_camera;
        const double theta = std::atan2(d_camera.dot(h1), d_camera.dot(h2));
        Eigen::Quaterniond candidate_q_world;
        candidate_q_world.vec() = std::sin(theta / 2) * axis;
        candidate_q_world.w() = std::cos(theta / 2);
        camera_q_world[solutions] = candidate_q_world;
        camera_p_world[solutions] = lambda1 * ray1_camera - candidate_q_world.toRotationMatrix() * p1_world;
        ++solutions;
    }
    return solutions;
}

}  // namespace

int twoPointPosePartialRotation(const Eigen::Vector3d& axis, const Eigen::Vector3d& p1_world,
    const Eigen::Vector3d& p2_world, const Eigen::Vector3d& ray1_camera, const Eigen::Vector3d& ray2_camera,
    Eigen::Quaterniond camera_q_world[2], Eigen::Vector3d camera_p_world[2]) {
    if (std::abs(axis.dot(ray1_camera)) < 1e-9) {
        if (std::abs(axis.dot(ray2_camera)) > 1e-9) {
            return solveOrdered(axis, p2_world, p1_world, ray2_camera, ray1_camera, camera_q_world, camera_p_world);
        }
        return 0;
    }
    return solveOrdered(axis, p1_world, p2_world, ray1_camera, ray2_camera, camera_q_world, camera_p_world);
}

}  // namespace estimation
