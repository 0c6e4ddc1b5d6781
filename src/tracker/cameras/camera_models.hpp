// Internal to the camera sources: the model factories behind
// tracker::Camera::build and numeric helpers the models share.
#ifndef QUORVANE_TRACKER_CAMERAS_CAMERA_MODELS_HPP
#define QUORVANE_TRACKER_CAMERAS_CAMERA_MODELS_HPP

#include <Eigen/Core>
#include <cmath>
#include <memory>

#include "tracker/cameras/camera.hpp"

namespace tracker {

// Each receives the parameters, the image size and the optional rotation.
std::unique_ptr<Camera> buildPinholeCamera(
    const Camera::Parameters& p, int width, int height, const Eigen::Matrix3d* rotation);
std::unique_ptr<Camera> buildKannalaBrandtCamera(
    const Camera::Parameters& p, int width, int height, const Eigen::Matrix3d* rotation);
std::unique_ptr<Camera> buildBrownConradyCamera(
    const Camera::Parameters& p, int width, int height, const Eigen::Matrix3d* rotation);
std::unique_ptr<Camera> buildCylindricalCamera(
    const Camera::Parameters& p, int width, int height, const Eigen::Matrix3d* rotation);
std::unique_ptr<Camera> buildOmnidirCamera(
    const Camera::Parameters& p, int width, int height, const Eigen::Matrix3d* rotation);

namespace camera_detail {

// Half the field of view in radians: degrees * 0.5 / 180 * pi, in double.
inline double halfFieldOfView(float fieldOfViewDegrees) {
    return static_cast<double>(fieldOfViewDegrees) * 0.5 / 180.0 * M_PI;
}

// Inverse of a 2x2 distortion map by Newton's method: starting at p = d, adds
// J(p)^-1 * (d - D(p)) until a step's norm is at most 1e-5 or 100 steps are
// taken. `distort(p, D, J)` evaluates D and its Jacobian at p. Returns false
// when the iteration does not converge or leaves the finite numbers (a
// singular Jacobian); p then holds the last estimate. A small step alone is
// not convergence: towards a pole of the map (a tilted sensor's projection
// far outside the image) J grows without bound and the steps shrink while
// D(p) stays far from d, so the residual at the last estimate is checked too.
template <typename Distort>
bool undistortNewton(const Distort& distort, const Eigen::Vector2d& d, Eigen::Vector2d& p) {
    constexpr int kMaxSteps = 100;
    constexpr double kStepTolerance = 1e-5;
    constexpr double kResidualTolerance = 1e-5;  // normalised units
    p = d;
    for (int step = 0; step < kMaxSteps; ++step) {
        Eigen::Vector2d D;
        Eigen::Matrix2d J;
        distort(p, D, J);
        const double det = J(0, 0) * J(1, 1) - J(0, 1) * J(1, 0);
        const Eigen::Vector2d e = d - D;
        // J^-1 * e written out: [[J11, -J01], [-J10, J00]] * e / det.
        const Eigen::Vector2d delta(
            (J(1, 1) * e.x() - J(0, 1) * e.y()) / det, (J(0, 0) * e.y() - J(1, 0) * e.x()) / det);
        p += delta;
        if (!p.allFinite()) return false;
        if (delta.norm() <= kStepTolerance) {
            distort(p, D, J);
            return (d - D).norm() <= kResidualTolerance;
        }
    }
    return false;
}

// Upper-left 2x2 block of K: maps a normalised offset to a pixel offset.
inline Eigen::Matrix2d pixelScale(const Eigen::Matrix3d& K) { return K.topLeftCorner<2, 2>(); }

// d(x/z, y/z) / d(x, y, z).
inline Eigen::Matrix<double, 2, 3> normalizationJacobian(const Eigen::Vector3d& q) {
    const double iz = 1.0 / q.z();
    Eigen::Matrix<double, 2, 3> P;
    P << iz, 0, -q.x() * iz * iz, 0, iz, -q.y() * iz * iz;
    return P;
}

}  // namespace camera_detail
}  // namespace tracker

#endif
