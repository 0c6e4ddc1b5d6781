// Brown-Conrady model in OpenCV's 14-coefficient form: rational radial,
// tangential, thin-prism and tilted-sensor terms.
#include <Eigen/Dense>
#include <cmath>

#include "tracker/camera_models.hpp"
#include "util/error.hpp"

namespace tracker {
namespace {

using namespace camera_detail;

// Length of k_; a camera built from 8 coefficients still stores all 14, with the last six left at
// zero.
constexpr size_t kFullCoefficientCount = 14;

// Maps between pixels and unit rays with the OpenCV distortion equations. project and raysToPixels
// go from ray to pixel, and pixelToRay inverts distort numerically. Three flags, fixed in the
// constructor, switch off each term group whose coefficients are all exactly zero.
class BrownConradyCamera : public CameraBase {
public:
    // Only 8 or 14 coefficients are accepted; any other count throws before anything is stored.
    BrownConradyCamera(const Parameters& p, int width, int height) : CameraBase(p, width, height) {
        const auto& c = p.distortionCoefficients;
        if (c.size() != 8 && c.size() != kFullCoefficientCount) {
            util::throwError(
                "Number of distortion coefficients (%ld) in the Brown-Conrady camera model must be 8 or %zu.",
                static_cast<long>(c.size()), kFullCoefficientCount);
        }
        // With 8 coefficients only k_[0..7] are written, and k_[8..13] keep their zero
        // initializer. Thin prism and tilt are then off, and tilt_ comes out as the identity
        // because cos 0 = 1 and sin 0 = 0.
        std::copy(c.begin(), c.end(), k_);
        // Both limits describe the same cone. For a unit ray, z is the cosine of its angle to the
        // axis; for z > 0, |(x/z, y/z)|^2 is the squared tangent. A half angle of pi/3 gives
        // cosThetaMax_ 0.5 and tan2ThetaMax_ 3.
        const double thetaMax = halfFieldOfView(p.fieldOfViewDegrees);
        cosThetaMax_ = std::cos(thetaMax);
        tan2ThetaMax_ = std::tan(thetaMax) * std::tan(thetaMax);
        // The groups are tested against exact zero; a NaN coefficient compares unequal to 0, so it
        // also turns its group on.
        hasRational_ = k_[5] != 0 || k_[6] != 0 || k_[7] != 0;
        hasThinPrism_ = k_[8] != 0 || k_[9] != 0 || k_[10] != 0 || k_[11] != 0;
        hasTilt_ = k_[12] != 0 || k_[13] != 0;
        // Tilted-sensor projection: the z-projection of R_y(tauY) R_x(tauX).
        const double cx = std::cos(k_[12]), sx = std::sin(k_[12]);
        const double cy = std::cos(k_[13]), sy = std::sin(k_[13]);
        tilt_ << cx, 0, 0, -sx * sy, cy, 0, sy, -sx * cy, cx * cy;
    }

    // Removing K_ gives the distorted normalised point t. undistortNewton then looks for p with
    // distort(p) = t and gets distort's value and Jacobian through the lambda. The ray is rejected
    // when the solver reports no convergence or when it falls outside the field-of-view cone.
    bool pixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const override {
        const Eigen::Vector2d t((pixel.x() - K_(0, 2)) / K_(0, 0), (pixel.y() - K_(1, 2)) / K_(1, 1));
        Eigen::Vector2d p;
        const bool converged = undistortNewton(
            [this](const Eigen::Vector2d& m, Eigen::Vector2d& D, Eigen::Matrix2d& J) { distort(m, D, &J); }, t, p);
        if (!converged) return false;
        ray = Eigen::Vector3d(p.x(), p.y(), 1).normalized();
        return ray.z() >= cosThetaMax_ && ray.allFinite();
    }

    bool rayToPixel(const Eigen::Vector3d& q, Eigen::Vector2d& pixel, Jacobian* jacobian) const override {
        return project(q, pixel, jacobian);
    }

    // Writes pixels[i] and valid[i] for each of the count rays. With thin prism or tilt, each ray
    // goes through project; otherwise the inlined loop below runs, since it has no terms for those
    // groups.
    void raysToPixels(const Eigen::Vector3d* rays, int count, Eigen::Vector2d* pixels, bool* valid) const override {
        if (hasThinPrism_ || hasTilt_) {
            for (int i = 0; i < count; ++i) valid[i] = project(rays[i], pixels[i], nullptr);
            return;
        }
        // project() without Jacobian, thin prism and tilt, written out so the
        // loop compiles tight; the same operations, so the same pixels.
        const double k1 = k_[0], k2 = k_[1], p1 = k_[2], p2 = k_[3], k3 = k_[4];
        const double k4 = k_[5], k5 = k_[6], k6 = k_[7];
        const double fx = K_(0, 0), fy = K_(1, 1), ppx = K_(0, 2), ppy = K_(1, 2);
        for (int i = 0; i < count; ++i) {
            const Eigen::Vector3d& q = rays[i];
            // Cleared first, so every early continue leaves the ray invalid and pixels[i]
            // untouched.
            valid[i] = false;
            // The negated comparison rejects a NaN z as well as z <= 0.
            if (!(q.z() > 0)) continue;
            const double x = q.x() / q.z(), y = q.y() / q.z();
            const double r2 = x * x + y * y;
            // Same cone test as project. With tan2ThetaMax_ = 3, x = 1.5, y = 0.5 gives r2 = 2.5
            // and passes, while x = 1.8, y = 0 gives 3.24 and fails.
            if (r2 > tan2ThetaMax_) continue;
            const double num = 1 + r2 * (k1 + r2 * (k2 + r2 * k3));
            const double g = hasRational_ ? num / (1 + r2 * (k4 + r2 * (k5 + r2 * k6))) : num;
            const double dx = x * g + 2 * p1 * x * y + p2 * (r2 + 2 * x * x);
            const double dy = y * g + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y;
            const double u = fx * dx + ppx, v = fy * dy + ppy;
            pixels[i] = Eigen::Vector2d(u, v);
            valid[i] = std::isfinite(u) && std::isfinite(v);
        }
    }

    // Always reports model code 2 with 14 coefficients. A camera built from 8 reports six trailing
    // zeros, so rebuilding from the result leaves every flag and every pixel unchanged.
    Parameters getParameters() const override {
        Parameters p = baseParameters(2);
        p.distortionCoefficients.assign(k_, k_ + kFullCoefficientCount);
        return p;
    }

private:
    // The ray-to-pixel path behind rayToPixel and the slow branch of raysToPixels. The pixel is
    // written before the finiteness test, so it may hold infinities or NaN when false is returned.
    // The Jacobian is the chain-rule product from ray to normalised point to distorted point to
    // pixel; distort supplies the middle factor.
    bool project(const Eigen::Vector3d& q, Eigen::Vector2d& pixel, Jacobian* jacobian) const {
        if (!(q.z() > 0)) return false;
        const Eigen::Vector2d m = q.head<2>() / q.z();
        // The cone test runs on the squared tangent, so the ray never needs normalising.
        if (m.squaredNorm() > tan2ThetaMax_) return false;
        Eigen::Vector2d D;
        Eigen::Matrix2d Jd;
        distort(m, D, jacobian ? &Jd : nullptr);
        // Only fx, fy and the principal point enter, since CameraBase builds K_ with a zero skew
        // entry.
        pixel = Eigen::Vector2d(K_(0, 0) * D.x() + K_(0, 2), K_(1, 1) * D.y() + K_(1, 2));
        if (!pixel.allFinite()) return false;
        if (jacobian) *jacobian = pixelScale(K_) * Jd * normalizationJacobian(q);
        return true;
    }

    // Distorted point D of the normalised point m and, when J is not null,
    // J = dD/dm. Equations as in OpenCV's projectPoints.
    void distort(const Eigen::Vector2d& m, Eigen::Vector2d& D, Eigen::Matrix2d* J) const {
        // Example: k1 = 0.1 with all other coefficients zero and m = (0.1, 0) give r2 = 0.01, num
        // = 1.001, g = 1.001 and D = (0.1001, 0).
        const double k1 = k_[0], k2 = k_[1], p1 = k_[2], p2 = k_[3], k3 = k_[4];
        const double k4 = k_[5], k5 = k_[6], k6 = k_[7];
        const double x = m.x(), y = m.y();
        const double r2 = x * x + y * y;
        // g = (1 + k1 r^2 + k2 r^4 + k3 r^6) / (1 + k4 r^2 + k5 r^4 + k6 r^6).
        const double num = 1 + r2 * (k1 + r2 * (k2 + r2 * k3));
        const double den = 1 + r2 * (k4 + r2 * (k5 + r2 * k6));
        // Without rational terms den is exactly 1: the same value, no division.
        const double g = hasRational_ ? num / den : num;
        Eigen::Vector2d d(
            x * g + 2 * p1 * x * y + p2 * (r2 + 2 * x * x), y * g + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y);
        if (hasThinPrism_) {
            d.x() += r2 * (k_[8] + k_[9] * r2);
            d.y() += r2 * (k_[10] + k_[11] * r2);
        }
        Eigen::Matrix2d Jxy;
        if (J) {
            const double dnum = k1 + r2 * (2 * k2 + 3 * k3 * r2);  // d(num)/d(r^2)
            const double dden = k4 + r2 * (2 * k5 + 3 * k6 * r2);
            // Without rational terms den is 1 and dden is 0, so dg reduces to dnum and no special
            // case is needed.
            const double dg = (dnum * den - num * dden) / (den * den);  // dg/d(r^2)
            // d(r^2)/dx = 2x, d(r^2)/dy = 2y.
            Jxy(0, 0) = g + x * dg * 2 * x + 2 * p1 * y + p2 * 6 * x;
            Jxy(0, 1) = x * dg * 2 * y + 2 * p1 * x + p2 * 2 * y;
            Jxy(1, 0) = y * dg * 2 * x + p1 * 2 * x + 2 * p2 * y;
            Jxy(1, 1) = g + y * dg * 2 * y + p1 * 6 * y + 2 * p2 * x;
            if (hasThinPrism_) {
                const double a = k_[8] + 2 * k_[9] * r2;  // d(s1 r^2 + s2 r^4)/d(r^2)
                const double b = k_[10] + 2 * k_[11] * r2;
                Jxy(0, 0) += a * 2 * x;
                Jxy(0, 1) += a * 2 * y;
                Jxy(1, 0) += b * 2 * x;
                Jxy(1, 1) += b * 2 * y;
            }
        }
        // hasTilt_ false means tilt_ is the identity, so the projective step would return d
        // unchanged and is skipped.
        if (!hasTilt_) {
            D = d;
            if (J) *J = Jxy;
            return;
        }
        // (a, b, c) = T (d, 1), D = (a, b) / c.
        const Eigen::Vector3d v = tilt_ * Eigen::Vector3d(d.x(), d.y(), 1);
        D = v.head<2>() / v.z();
        if (J) {
            // d(a/c, b/c)/d(a, b, c) times d(a, b, c)/d(d) = first two columns of T.
            Eigen::Matrix<double, 2, 3> dD_dv;
            dD_dv << 1 / v.z(), 0, -v.x() / (v.z() * v.z()), 0, 1 / v.z(), -v.y() / (v.z() * v.z());
            *J = dD_dv * tilt_.leftCols<2>() * Jxy;
        }
    }

    double k_[kFullCoefficientCount] = {};
    double cosThetaMax_;
    double tan2ThetaMax_;
    bool hasRational_;
    bool hasThinPrism_;
    bool hasTilt_;
    // T from k_[12] and k_[13], built once in the constructor; distort maps (d, 1) through it.
    Eigen::Matrix3d tilt_;
};

}  // namespace

// Any rotation is refused. This model never applies one, and getRotation from CameraBase stays the
// identity.
std::unique_ptr<Camera> buildBrownConradyCamera(
    const Camera::Parameters& p, int width, int height, const Eigen::Matrix3d* rotation) {
    if (rotation) util::throwCheckFailure(214);
    return std::make_unique<BrownConradyCamera>(p, width, height);
}

}  // namespace tracker
