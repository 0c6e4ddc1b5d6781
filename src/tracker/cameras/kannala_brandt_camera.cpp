// Kannala-Brandt models: the radially symmetric fisheye model (4 coefficients
// or none) and the full model with azimuth-dependent radial and tangential
// terms (18 coefficients). Both project a ray at angle theta from the optical
// axis to a distorted radius that is a polynomial in theta.
#include <Eigen/Dense>
#include <algorithm>
#include <cmath>

#include "tracker/cameras/camera_models.hpp"
#include "util/error.hpp"

namespace tracker {
namespace {

using namespace camera_detail;

// What both models share: a pixel is valid only where it also unprojects, as
// both stop at their field of view (and the full model at a fold).
class KannalaBrandtBase : public CameraBase {
public:
    bool isValidPixel(const Eigen::Vector2d& pixel) const override {
        Eigen::Vector3d ray;
        return CameraBase::isValidPixel(pixel) && pixelToRay(pixel, ray);
    }

protected:
    using CameraBase::CameraBase;
};

// Radially symmetric model: r(theta) = theta (1 + k1 theta^2 + ... + k4 theta^8),
// pixel = K * (r(theta) * u, 1) with u the unit direction of (x, y).
class FisheyeCamera : public KannalaBrandtBase {
public:
    static constexpr int kTableSize = 50;
    static constexpr int kMaxAngleSteps = 20;

    FisheyeCamera(const Parameters& p, int width, int height)
        : KannalaBrandtBase(p, width, height), thetaMax_(halfFieldOfView(p.fieldOfViewDegrees)) {
        const auto& c = p.distortionCoefficients;
        hasDistortion_ = c.size() >= 2;
        if (hasDistortion_) {
            for (size_t i = 0; i < 4 && i < c.size(); ++i) k_[i] = c[i];
        }
        // Newton on the angle ends below a hundredth of a pixel at the mean focal length.
        angleTolerance_ = 0.01 / getFocalLength();
        if (!hasDistortion_) {
            rMax_ = thetaMax_;
            return;
        }
        rMax_ = radius(thetaMax_);
        // Starting angles for the inverse of r, one per equal slice of [0, rMax],
        // each solved at the slice centre from the previous result plus a slice.
        const double h = rMax_ / kTableSize;
        double start = 0;
        for (int m = 0; m < kTableSize; ++m) {
            const double theta = solveAngle((m + 0.5) * h, start);
            angleTable_.push_back(theta);
            start = theta + h;
        }
    }

    bool pixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const override {
        const Eigen::Vector3d h = Kinv_ * Eigen::Vector3d(pixel.x(), pixel.y(), 1);
        const double rd = std::hypot(h.x(), h.y());
        if (!std::isfinite(rd)) return false;
        if (rd == 0) {
            ray = Eigen::Vector3d(0, 0, 1);
            return true;
        }
        const double dx = h.x() / rd, dy = h.y() / rd;
        double theta = rd;
        bool ok = true;
        if (rd > rMax_) {
            // Beyond the field of view: report the ray at its edge, but fail.
            theta = thetaMax_;
            ok = false;
        } else if (hasDistortion_) {
            // Slice of [0, rMax] the radius falls in (a NaN radius bound gives slice 0).
            const double fraction = rd / rMax_ > 0 ? rd / rMax_ : 0.0;
            const int slice = std::min(kTableSize - 1, static_cast<int>(fraction * kTableSize));
            theta = solveAngle(rd, angleTable_[slice]);
            if (theta == -1) {
                util::warn("undistort() did not converge.");
                theta = rd;
                ok = false;
            }
        }
        ray = Eigen::Vector3d(std::sin(theta) * dx, std::sin(theta) * dy, std::cos(theta));
        return ok && ray.allFinite();
    }

    bool rayToPixel(const Eigen::Vector3d& q, Eigen::Vector2d& pixel, Jacobian* jacobian) const override {
        if (!(q.z() > 0)) return false;
        const double rho = std::hypot(q.x(), q.y());
        // atan2 keeps full precision near the axis where acos(z / |q|) would not.
        const double theta = std::atan2(rho, q.z());
        if (theta > thetaMax_) return false;
        const double r = radius(theta);
        const Eigen::Vector2d u = rho > 0 ? Eigen::Vector2d(q.x() / rho, q.y() / rho) : Eigen::Vector2d::Zero();
        const Eigen::Vector2d m = r * u;
        pixel = Eigen::Vector2d(K_(0, 0) * m.x() + K_(0, 1) * m.y() + K_(0, 2), K_(1, 1) * m.y() + K_(1, 2));
        if (!pixel.allFinite()) return false;
        if (jacobian) *jacobian = pixelScale(K_) * offsetJacobian(q, rho, theta, r, u);
        return true;
    }

    Parameters getParameters() const override {
        Parameters p = baseParameters(1);
        p.distortionCoefficients.assign(k_, k_ + 4);
        return p;
    }

private:
    double radius(double theta) const {
        const double t2 = theta * theta;
        return theta * (1 + t2 * (k_[0] + t2 * (k_[1] + t2 * (k_[2] + t2 * k_[3]))));
    }

    double radiusDerivative(double theta) const {
        const double t2 = theta * theta;
        return 1 + t2 * (3 * k_[0] + t2 * (5 * k_[1] + t2 * (7 * k_[2] + t2 * 9 * k_[3])));
    }

    // Newton solve of r(theta) = target from theta0: at most 20 steps, clamped
    // to theta >= 0 once a step falls below the tolerance; -1 when none does.
    double solveAngle(double target, double theta0) const {
        double theta = theta0;
        for (int i = 0; i < kMaxAngleSteps; ++i) {
            const double step = (radius(theta) - target) / radiusDerivative(theta);
            theta -= step;
            if (std::abs(step) < angleTolerance_) return std::max(theta, 0.0);
        }
        return -1;
    }

    // d(r(theta) u) / dq, the normalised offset from the principal point.
    Eigen::Matrix<double, 2, 3> offsetJacobian(
        const Eigen::Vector3d& q, double rho, double theta, double r, const Eigen::Vector2d& u) const {
        Eigen::Matrix<double, 2, 3> J;
        if (rho == 0) {
            // On the axis r(theta) u tends to (x, y) / z since r'(0) = 1.
            J << 1 / q.z(), 0, 0, 0, 1 / q.z(), 0;
            return J;
        }
        const double q2 = q.squaredNorm();
        // With cos(theta) = z / |q| and sin(theta) = rho / |q|:
        // dtheta/d(x, y) = z (x, y) / (|q|^2 rho), dtheta/dz = -rho / |q|^2.
        const Eigen::RowVector3d dtheta_dq(q.z() * q.x() / (q2 * rho), q.z() * q.y() / (q2 * rho), -rho / q2);
        const Eigen::RowVector3d dr_dq = radiusDerivative(theta) * dtheta_dq;
        // du/d(x, y) = (I - u u^T) / rho, du/dz = 0.
        Eigen::Matrix<double, 2, 3> du_dq = Eigen::Matrix<double, 2, 3>::Zero();
        du_dq.leftCols<2>() = (Eigen::Matrix2d::Identity() - u * u.transpose()) / rho;
        J = u * dr_dq + r * du_dq;
        return J;
    }

    double thetaMax_;
    double k_[4] = {0, 0, 0, 0};
    bool hasDistortion_ = false;
    double rMax_ = 0;
    double angleTolerance_ = 0;
    std::vector<double> angleTable_;
};

// Full model on the first two components (x, y) of a unit ray, theta the angle
// from the axis and phi the azimuth:
//   A = R(theta) + (l1 theta + l2 theta^3 + l3 theta^5) (i1 cos phi + i2 sin phi + i3 cos 2phi + i4 sin 2phi)
//   T = (m1 theta + m2 theta^3 + m3 theta^5) (j1 cos phi + j2 sin phi + j3 cos 2phi + j4 sin 2phi)
//   D = (A cos phi - T sin phi, A sin phi + T cos phi)
// with R(theta) = theta + k1 theta^3 + k2 theta^5 + k3 theta^7 + k4 theta^9.
class FullKannalaBrandtCamera : public KannalaBrandtBase {
public:
    static constexpr int kMaxSteps = 100;
    // Squared residual (normalised units) below which the unprojection converged.
    static constexpr double kResidualTolerance2 = 1.0000000000000002e-10;

    FullKannalaBrandtCamera(const Parameters& p, int width, int height)
        : KannalaBrandtBase(p, width, height), thetaMax_(halfFieldOfView(p.fieldOfViewDegrees)) {
        std::copy(p.distortionCoefficients.begin(), p.distortionCoefficients.begin() + 18, c_);
    }

    bool pixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const override {
        const Eigen::Vector2d t((pixel.x() - K_(0, 2)) / K_(0, 0), (pixel.y() - K_(1, 2)) / K_(1, 1));
        // Newton from the target itself: only a target inside the unit disc is a
        // valid start.
        Eigen::Vector2d p = t;
        bool converged = false;
        for (int step = 0; step < kMaxSteps && !converged; ++step) {
            Eigen::Vector2d D;
            Eigen::Matrix2d J;
            if (!distort(p, D, &J)) return false;
            const double det = J(0, 0) * J(1, 1) - J(0, 1) * J(1, 0);
            if (std::abs(det) < 1e-5) return false;
            const Eigen::Vector2d e = t - D;
            // Newton step J^-1 e. The tangential terms make J asymmetric, where a
            // J^-T step has the same fixed point but need not converge to it.
            p.x() += (J(1, 1) * e.x() - J(0, 1) * e.y()) / det;
            p.y() += (J(0, 0) * e.y() - J(1, 0) * e.x()) / det;
            converged = e.squaredNorm() <= kResidualTolerance2;
        }
        const double s2 = p.squaredNorm();
        if (!converged || !(s2 <= 1)) return false;
        ray = Eigen::Vector3d(p.x(), p.y(), std::sqrt(1 - s2));
        return ray.allFinite();
    }

    bool rayToPixel(const Eigen::Vector3d& q, Eigen::Vector2d& pixel, Jacobian* jacobian) const override {
        if (!(q.z() > 0)) return false;
        const double norm = q.norm();
        const Eigen::Vector3d n = q / norm;
        Eigen::Vector2d D;
        Eigen::Matrix2d Jd;
        if (!distort(n.head<2>(), D, jacobian ? &Jd : nullptr)) return false;
        pixel = Eigen::Vector2d(K_(0, 0) * D.x() + K_(0, 2), K_(1, 1) * D.y() + K_(1, 2));
        if (!pixel.allFinite()) return false;
        if (jacobian) {
            // dn/dq = (I - n n^T) / |q|, first two rows.
            const Eigen::Matrix3d dn_dq = (Eigen::Matrix3d::Identity() - n * n.transpose()) / norm;
            *jacobian = pixelScale(K_) * Jd * dn_dq.topRows<2>();
        }
        return true;
    }

    Parameters getParameters() const override {
        Parameters p = baseParameters(1);
        p.distortionCoefficients.assign(c_, c_ + 18);
        return p;
    }

private:
    // Distorted normalised point of (x, y), the head of a unit ray, and
    // optionally J = dD/d(x, y). False outside the unit disc or beyond thetaMax.
    bool distort(const Eigen::Vector2d& xy, Eigen::Vector2d& D, Eigen::Matrix2d* J) const {
        const double x = xy.x(), y = xy.y();
        const double s2 = x * x + y * y;
        if (!(s2 <= 1)) return false;
        const double z = std::sqrt(1 - s2);
        const double s = std::sqrt(s2);
        const double theta = std::atan2(s, z);
        if (theta > thetaMax_ || z <= 0) return false;
        if (s < 1e-6) {
            D = xy;
            if (J) J->setIdentity();
            return true;
        }
        const double k1 = c_[0], k2 = c_[1], k3 = c_[2], k4 = c_[3];
        const double l1 = c_[4], l2 = c_[5], l3 = c_[6];
        const double m1 = c_[7], m2 = c_[8], m3 = c_[9];
        const double i1 = c_[10], i2 = c_[11], i3 = c_[12], i4 = c_[13];
        const double j1 = c_[14], j2 = c_[15], j3 = c_[16], j4 = c_[17];

        const double c = x / s, sn = y / s;  // cos phi, sin phi
        const double c2 = 1 - 2 * sn * sn, s2phi = 2 * sn * c;
        const double t = theta, t2 = t * t;

        const double R = t * (1 + t2 * (k1 + t2 * (k2 + t2 * (k3 + t2 * k4))));
        const double Lr = t * (l1 + t2 * (l2 + t2 * l3));
        const double Lt = t * (m1 + t2 * (m2 + t2 * m3));
        const double Ir = i1 * c + i2 * sn + i3 * c2 + i4 * s2phi;
        const double It = j1 * c + j2 * sn + j3 * c2 + j4 * s2phi;
        const double A = R + Lr * Ir;
        const double T = Lt * It;
        D = Eigen::Vector2d(A * c - T * sn, A * sn + T * c);
        if (!J) return true;

        // Derivatives in theta.
        const double dR = 1 + t2 * (3 * k1 + t2 * (5 * k2 + t2 * (7 * k3 + t2 * 9 * k4)));
        const double dLr = l1 + t2 * (3 * l2 + t2 * 5 * l3);
        const double dLt = m1 + t2 * (3 * m2 + t2 * 5 * m3);
        // Azimuth factors in (cos phi, sin phi), with cos 2phi = 1 - 2 sin^2 phi
        // and sin 2phi = 2 sin phi cos phi.
        const double dIr_dc = i1 + 2 * i4 * sn;
        const double dIr_ds = i2 - 4 * i3 * sn + 2 * i4 * c;
        const double dIt_dc = j1 + 2 * j4 * sn;
        const double dIt_ds = j2 - 4 * j3 * sn + 2 * j4 * c;
        // Inner derivatives with respect to (x, y).
        const Eigen::RowVector2d dtheta(x / (s * z), y / (s * z));
        const Eigen::RowVector2d dc((1 - c * c) / s, -c * sn / s);
        const Eigen::RowVector2d ds(-c * sn / s, (1 - sn * sn) / s);

        const Eigen::RowVector2d dA = (dR + dLr * Ir) * dtheta + Lr * (dIr_dc * dc + dIr_ds * ds);
        const Eigen::RowVector2d dT = dLt * It * dtheta + Lt * (dIt_dc * dc + dIt_ds * ds);
        J->row(0) = dA * c + A * dc - dT * sn - T * ds;
        J->row(1) = dA * sn + A * ds + dT * c + T * dc;
        return true;
    }

    double thetaMax_;
    double c_[18];
};

}  // namespace

std::unique_ptr<Camera> buildKannalaBrandtCamera(
    const Camera::Parameters& p, int width, int height, const Eigen::Matrix3d* rotation) {
    if (rotation) util::throwCheckFailure(530);
    const size_t n = p.distortionCoefficients.size();
    if (n == 18) return std::make_unique<FullKannalaBrandtCamera>(p, width, height);
    if (n != 0 && n != 4) {
        util::throwError("Number of distortion coefficients in the Kannala-Brandt camera model must be 0, 4, or 18");
    }
    return std::make_unique<FisheyeCamera>(p, width, height);
}

}  // namespace tracker
