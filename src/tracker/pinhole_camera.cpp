// Pinhole model with optional radial distortion and an optional rotation.
#include <Eigen/Dense>
#include <cmath>

#include "tracker/camera_models.hpp"
#include "util/error.hpp"

namespace tracker {
namespace {

using namespace camera_detail;

// The distortion uses exactly three radial coefficients, k1, k2 and k3, or none.
constexpr size_t kRadialCoefficientCount = 3;

class PinholeCamera : public CameraBase {
public:
    PinholeCamera(const Parameters& p, int width, int height, const Eigen::Matrix3d* rotation)
        : CameraBase(p, width, height), coefficients_(p.distortionCoefficients) {
        if (!coefficients_.empty() && coefficients_.size() != kRadialCoefficientCount) {
            util::throwError("Number of distortion coefficients in the pinhole camera model must be 0 or %zu.",
                kRadialCoefficientCount);
        }
        hasDistortion_ = !coefficients_.empty();
        // A rotation within 1e-8 (Frobenius norm) of identity counts as none, so R_ stays identity
        // and the rotation step is skipped.
        if (rotation && (*rotation - Eigen::Matrix3d::Identity()).norm() > 1e-8) {
            hasRotation_ = true;
            R_ = *rotation;
        }
    }

    bool pixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const override {
        // Inverts K into distorted normalized coordinates: with fx = 500 and ppx = 320, pixel x
        // 570 gives 0.5.
        const Eigen::Vector2d d((pixel.x() - K_(0, 2)) / K_(0, 0), (pixel.y() - K_(1, 2)) / K_(1, 1));
        Eigen::Vector2d p = d;
        // undistortNewton gets d and a callback returning distort's value and Jacobian; if it
        // fails the pixel has no ray.
        if (hasDistortion_ &&
            !undistortNewton(
                [this](const Eigen::Vector2d& x, Eigen::Vector2d& D, Eigen::Matrix2d& J) { distort(x, D, &J); }, d,
                p)) {
            return false;
        }
        // The undistorted point at depth 1, scaled to unit length.
        ray = Eigen::Vector3d(p.x(), p.y(), 1).normalized();
        // pixelToRay applies R_ and project applies its transpose, so the two stay inverses.
        if (hasRotation_) ray = R_ * ray;
        // A NaN or infinite ray is reported as failure.
        return ray.allFinite();
    }

    bool rayToPixel(const Eigen::Vector3d& ray, Eigen::Vector2d& pixel, Jacobian* jacobian) const override {
        return project(ray, pixel, jacobian);
    }

    void raysToPixels(const Eigen::Vector3d* rays, int count, Eigen::Vector2d* pixels, bool* valid) const override {
        // With a rotation the loop defers to project() per ray.
        if (hasRotation_) {
            for (int i = 0; i < count; ++i) valid[i] = project(rays[i], pixels[i], nullptr);
            return;
        }
        // project() without Jacobian and rotation, written out so the loop
        // compiles tight; the same operations, so the same pixels.
        const double k1 = hasDistortion_ ? coefficients_[0] : 0;
        const double k2 = hasDistortion_ ? coefficients_[1] : 0;
        const double k3 = hasDistortion_ ? coefficients_[2] : 0;
        const double fx = K_(0, 0), fy = K_(1, 1), ppx = K_(0, 2), ppy = K_(1, 2);
        for (int i = 0; i < count; ++i) {
            const Eigen::Vector3d& q = rays[i];
            valid[i] = false;
            // Rays with z <= 0 or NaN stay invalid and leave pixels[i] unwritten.
            if (!(q.z() > 0)) continue;
            double x = q.x() / q.z(), y = q.y() / q.z();
            if (hasDistortion_) {
                const double r2 = x * x + y * y;
                // The same Horner form as distort(): with k1 = 0.1, k2 = k3 = 0 and (x, y) = (0.5,
                // 0), r2 = 0.25, f = 1.025, x becomes 0.5125.
                const double f = 1 + r2 * (k1 + r2 * (k2 + r2 * k3));
                x *= f;
                y *= f;
            }
            const double u = fx * x + ppx, v = fy * y + ppy;
            pixels[i] = Eigen::Vector2d(u, v);
            valid[i] = std::isfinite(u) && std::isfinite(v);
        }
    }

    Parameters getParameters() const override {
        Parameters p = baseParameters(0);
        // The model's own coefficients replace those of the base parameters.
        p.distortionCoefficients = coefficients_;
        return p;
    }

    // Identity when no rotation, or one near identity, was given.
    Eigen::Matrix3d getRotation() const override { return R_; }

private:
    bool project(const Eigen::Vector3d& ray, Eigen::Vector2d& pixel, Jacobian* jacobian) const {
        // Undoes the model rotation before projecting, the inverse of the step in pixelToRay.
        const Eigen::Vector3d q = hasRotation_ ? Eigen::Vector3d(R_.transpose() * ray) : ray;
        // Points at or behind the image plane, or NaN, cannot be projected.
        if (!(q.z() > 0)) return false;
        Eigen::Vector2d D = q.head<2>() / q.z();
        Eigen::Matrix2d Jd = Eigen::Matrix2d::Identity();
        // Without distortion Jd stays identity; its Jacobian is computed only when the caller
        // asked for one.
        if (hasDistortion_) distort(q.head<2>() / q.z(), D, jacobian ? &Jd : nullptr);
        pixel = Eigen::Vector2d(K_(0, 0) * D.x() + K_(0, 2), K_(1, 1) * D.y() + K_(1, 2));
        if (!pixel.allFinite()) return false;
        if (jacobian) {
            // d(pixel)/d(ray) = K2 * d(D)/d(m) * d(m)/d(q) * d(q)/d(ray).
            *jacobian = pixelScale(K_) * Jd * normalizationJacobian(q);
            // Chain rule through q = R_^T ray.
            if (hasRotation_) *jacobian = *jacobian * R_.transpose();
        }
        return true;
    }

    // Radial distortion f(r^2) * (x, y), f = 1 + k1 r^2 + k2 r^4 + k3 r^6, and,
    // when J is not null, its Jacobian f I + 2 f' (x, y)^T (x, y) with
    // f' = df / d(r^2).
    void distort(const Eigen::Vector2d& m, Eigen::Vector2d& D, Eigen::Matrix2d* J) const {
        const double k1 = coefficients_[0], k2 = coefficients_[1], k3 = coefficients_[2];
        const double r2 = m.squaredNorm();
        const double f = 1 + r2 * (k1 + r2 * (k2 + r2 * k3));
        D = f * m;
        if (!J) return;
        // df/d(r2) = k1 + 2 k2 r2 + 3 k3 r2^2, written in Horner form.
        const double df = k1 + r2 * (2 * k2 + 3 * k3 * r2);
        *J = f * Eigen::Matrix2d::Identity() + 2 * df * m * m.transpose();
    }

    std::vector<double> coefficients_;
    bool hasDistortion_ = false;
    bool hasRotation_ = false;
    Eigen::Matrix3d R_ = Eigen::Matrix3d::Identity();
};

}  // namespace

std::unique_ptr<Camera> buildPinholeCamera(
    const Camera::Parameters& p, int width, int height, const Eigen::Matrix3d* rotation) {
    return std::make_unique<PinholeCamera>(p, width, height, rotation);
}

}  // namespace tracker
