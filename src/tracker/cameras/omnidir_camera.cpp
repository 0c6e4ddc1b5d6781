// Omnidirectional camera on the unified sphere model: a unit ray n is
// projected from a centre xi behind the sphere's centre, m = n_xy / (n_z + xi),
// then radial-tangential distortion and K with skew.
#include <Eigen/Dense>
#include <cmath>

#include "tracker/cameras/camera_models.hpp"
#include "util/error.hpp"

namespace tracker {
namespace {

using namespace camera_detail;

// Projection needs a unit ray because the xi offset applies on the unit sphere. Unprojection first
// inverts K, then inverts the distortion by Newton's method, then lifts the point back onto the
// sphere.
class OmnidirCamera : public CameraBase {
public:
    // Exactly six coefficients are required, in the order k1, k2, skew, xi, p1, p2. getParameters
    // writes them back in the same order.
    OmnidirCamera(const Parameters& p, int width, int height)
        : CameraBase(p, width, height), cosThetaMax_(std::cos(halfFieldOfView(p.fieldOfViewDegrees))) {
        const auto& c = p.distortionCoefficients;
        if (c.size() != 6) {
            util::throwError("Number of distortion coefficients in the omnidir camera model must be 6.");
        }
        k1_ = c[0];
        k2_ = c[1];
        skew_ = c[2];
        xi_ = c[3];
        p1_ = c[4];
        p2_ = c[5];
        // Writing the skew into K and calling setIntrinsics puts it into both projection and
        // Kinv_.
        Eigen::Matrix3d K = K_;
        K(0, 1) = skew_;
        setIntrinsics(K);
        if (xi_ < 0) {
            util::throwError("The xi coeffient of omnidir camera model must be greater than or equal to 0.");
        }
    }

    bool pixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const override {
        const Eigen::Vector3d h = Kinv_ * Eigen::Vector3d(pixel.x(), pixel.y(), 1);
        // Dividing by the homogeneous coordinate gives the distorted normalised point.
        const Eigen::Vector2d d = h.head<2>() / h.z();
        Eigen::Vector2d m;
        // Starts at the distorted point itself and uses distort's Jacobian for each step. Returns
        // false when Newton's method does not converge.
        const bool converged = undistortNewton(
            [this](const Eigen::Vector2d& x, Eigen::Vector2d& D, Eigen::Matrix2d& J) { distort(x, D, &J); }, d, m);
        if (!converged) return false;
        // Lift m onto the unit sphere: lambda (x, y, 1) - (0, 0, xi) with
        // z = lambda - xi = (sqrt(1 + (1 - xi^2) r^2) - xi r^2) / (r^2 + 1).
        const double r2 = m.squaredNorm();
        // w is negative only when xi > 1 and r^2 > 1 / (xi^2 - 1). For example, with xi = 2 that
        // means r^2 > 1/3, where no ray maps to m.
        const double w = 1 + (1 - xi_ * xi_) * r2;
        if (w < 0) return false;
        // At m = 0 this gives w = 1 and z = 1, so the ray is (0, 0, 1). With xi = 0 it reduces to
        // z = 1 / sqrt(1 + r^2), the normalised pinhole lift.
        const double z = (std::sqrt(w) - xi_ * r2) / (r2 + 1);
        // The ray is unit length, so z is the cosine of its angle from the axis and can be
        // compared directly with cosThetaMax_.
        if (z < cosThetaMax_) return false;
        ray = Eigen::Vector3d((xi_ + z) * m.x(), (xi_ + z) * m.y(), z);
        return ray.allFinite();
    }

    bool rayToPixel(const Eigen::Vector3d& q, Eigen::Vector2d& pixel, Jacobian* jacobian) const override {
        const double q2 = q.squaredNorm();
        // Rejects rays shorter than 1e-5, and NaN rays through the negated comparison.
        if (!(q2 > 1.0000000000000002e-10)) return false;
        const double norm = std::sqrt(q2);
        const Eigen::Vector3d n = q / norm;
        if (n.z() < cosThetaMax_) return false;
        const double iz = 1 / (n.z() + xi_);
        const Eigen::Vector2d m = n.head<2>() * iz;
        Eigen::Vector2d D;
        Eigen::Matrix2d Jd;
        // distort has no failure result; a non-finite outcome is caught by the pixel check below.
        distort(m, D, jacobian ? &Jd : nullptr);
        pixel = Eigen::Vector2d(K_(0, 0) * D.x() + K_(0, 1) * D.y() + K_(0, 2), K_(1, 1) * D.y() + K_(1, 2));
        if (!pixel.allFinite()) return false;
        if (jacobian) {
            // dm/dn, then dn/dq = (I - n n^T) / |q|.
            Eigen::Matrix<double, 2, 3> dm_dn;
            // m = (nx, ny) / (nz + xi), so each component has derivative iz in its own coordinate
            // and -n_i iz^2 in nz.
            dm_dn << iz, 0, -n.x() * iz * iz, 0, iz, -n.y() * iz * iz;
            const Eigen::Matrix3d dn_dq = (Eigen::Matrix3d::Identity() - n * n.transpose()) / norm;
            *jacobian = pixelScale(K_) * Jd * dm_dn * dn_dq;
        }
        return true;
    }

    Parameters getParameters() const override {
        Parameters p = baseParameters(4);
        p.distortionCoefficients = {k1_, k2_, skew_, xi_, p1_, p2_};
        return p;
    }

private:
    // Radial (k1, k2) and tangential (p1, p2) distortion of m, with J = dD/dm.
    void distort(const Eigen::Vector2d& m, Eigen::Vector2d& D, Eigen::Matrix2d* J) const {
        const double x = m.x(), y = m.y();
        const double r2 = x * x + y * y;
        // g is the radial factor 1 + k1 r^2 + k2 r^4.
        const double g = 1 + r2 * (k1_ + k2_ * r2);
        D = Eigen::Vector2d(
            x * g + 2 * p1_ * x * y + p2_ * (r2 + 2 * x * x), y * g + p1_ * (r2 + 2 * y * y) + 2 * p2_ * x * y);
        if (!J) return;
        // dg is taken with respect to r^2, which produces the factor 2x or 2y in the entries
        // below. The two off-diagonal entries are equal, so J is symmetric.
        const double dg = k1_ + 2 * k2_ * r2;  // dg/d(r^2)
        (*J)(0, 0) = g + 2 * x * x * dg + 2 * p1_ * y + 6 * p2_ * x;
        (*J)(0, 1) = 2 * x * y * dg + 2 * p1_ * x + 2 * p2_ * y;
        (*J)(1, 0) = 2 * x * y * dg + 2 * p1_ * x + 2 * p2_ * y;
        (*J)(1, 1) = g + 2 * y * y * dg + 6 * p1_ * y + 2 * p2_ * x;
    }

    double cosThetaMax_;
    double k1_ = 0, k2_ = 0, skew_ = 0, xi_ = 0, p1_ = 0, p2_ = 0;
};

}  // namespace

std::unique_ptr<Camera> buildOmnidirCamera(
    const Camera::Parameters& p, int width, int height, const Eigen::Matrix3d* rotation) {
    if (rotation) util::throwCheckFailure(166);
    return std::make_unique<OmnidirCamera>(p, width, height);
}

}  // namespace tracker
