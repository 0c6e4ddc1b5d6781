// Cylindrical model: the image's horizontal axis is the azimuth around the
// camera's y axis, its vertical axis the height on the unit cylinder.
#include <Eigen/Dense>
#include <cmath>

#include "tracker/cameras/camera_models.hpp"

namespace tracker {
namespace {

using namespace camera_detail;

// Projects a ray by rotating it into the camera frame with R_ transposed and mapping (azimuth,
// height) through K_. For example, the camera-frame ray (1, 0, 1) gives alpha = pi/4 and h = 0.
class CylindricalCamera : public CameraBase {
public:
    CylindricalCamera(const Parameters& p, int width, int height, const Eigen::Matrix3d* rotation)
        : CameraBase(p, width, height), thetaMax_(halfFieldOfView(p.fieldOfViewDegrees)) {
        if (rotation) R_ = *rotation;
    }

    // Kinv_ turns the pixel back into (alpha, height), inverting the mapping in rayToPixel. The
    // unrotated direction (sin alpha, height, cos alpha) has norm sqrt(1 + height^2), so dividing
    // by that gives a unit ray.
    bool pixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const override {
        const Eigen::Vector3d h = Kinv_ * Eigen::Vector3d(pixel.x(), pixel.y(), 1);
        const double alpha = h.x(), height = h.y();
        // Written as a negated test so a NaN azimuth is rejected as well.
        if (!(std::abs(alpha) <= thetaMax_)) return false;
        ray = R_ * Eigen::Vector3d(std::sin(alpha), height, std::cos(alpha)) / std::sqrt(1 + height * height);
        return ray.allFinite();
    }

    // Rows are checked against the image height after rounding, so -0.4 rounds to row 0 and still
    // passes.
    bool isValidPixel(const Eigen::Vector2d& pixel) const override {
        // Columns are bounded by the azimuth test of pixelToRay only.
        const double v = std::round(pixel.y());
        Eigen::Vector3d ray;
        return v >= 0 && v < height_ && pixelToRay(pixel, ray);
    }

    bool rayToPixel(const Eigen::Vector3d& ray, Eigen::Vector2d& pixel, Jacobian* jacobian) const override {
        const Eigen::Vector3d q = R_.transpose() * ray;
        const double x = q.x(), y = q.y(), z = q.z();
        const double rho2 = x * x + z * z;
        // Rejects rays within 1e-6 of the y axis, where the azimuth is undefined, and NaN rays
        // through the negated comparison.
        if (!(rho2 >= 1e-12)) return false;  // along the cylinder axis
        const double rho = std::sqrt(rho2);
        const double alpha = std::atan2(x, z);
        const double h = y / rho;
        pixel = Eigen::Vector2d(K_(0, 0) * alpha + K_(0, 1) * h + K_(0, 2), K_(1, 1) * h + K_(1, 2));
        if (!pixel.allFinite()) return false;
        if (jacobian) {
            // d(alpha, h)/dq, alpha = atan2(x, z), h = y / rho.
            Eigen::Matrix<double, 2, 3> dah_dq;
            const double rho3 = rho2 * rho;
            // alpha has derivatives z/rho^2 in x and -x/rho^2 in z. h = y/rho has derivatives
            // -xy/rho^3, 1/rho and -zy/rho^3. The trailing R_ transpose chains these back to the
            // input ray.
            dah_dq << z / rho2, 0, -x / rho2, -x * y / rho3, 1 / rho, -z * y / rho3;
            *jacobian = pixelScale(K_) * dah_dq * R_.transpose();
        }
        return true;
    }

    Parameters getParameters() const override { return baseParameters(3); }

    Eigen::Matrix3d getRotation() const override { return R_; }

private:
    // Bound on the absolute azimuth in radians; the height is bounded only by the image rows.
    double thetaMax_;
    // Stays the identity when the factory receives no rotation.
    Eigen::Matrix3d R_ = Eigen::Matrix3d::Identity();
};

}  // namespace

std::unique_ptr<Camera> buildCylindricalCamera(
    const Camera::Parameters& p, int width, int height, const Eigen::Matrix3d* rotation) {
    return std::make_unique<CylindricalCamera>(p, width, height, rotation);
}

}  // namespace tracker
