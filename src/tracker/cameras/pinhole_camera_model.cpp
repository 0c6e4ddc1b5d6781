// Pinhole model with optional radial distortion and an optional rotation.
#include <Eigen/Dense>
#include <cmath>
#include <limits>

#include "tracker/cameras/camera_models.hpp"
#include "util/error.hpp"
#include "util/simd.hpp"

namespace tracker {
namespace {

using namespace camera_detail;

// The three radial coefficients k1, k2 and k3.
constexpr size_t kRadialCoefficientCount = 3;

// Projection normalises by z, applies the radial factor and scales by the focal lengths and
// principal point; skew in K_ is ignored both ways. Unprojection inverts each step, using Newton's
// method for the distortion.
class PinholeCamera : public CameraBase {
public:
    // Throws unless there are 0 or 3 coefficients. A rotation within 1e-8 Frobenius norm of the
    // identity is not stored, so those cameras use the unrotated path and the fast rayLineToPixels
    // loop.
    PinholeCamera(const Parameters& p, int width, int height, const Eigen::Matrix3d* rotation)
        : CameraBase(p, width, height), coefficients_(p.distortionCoefficients) {
        if (!coefficients_.empty() && coefficients_.size() != kRadialCoefficientCount) {
            util::throwError("Number of distortion coefficients in the pinhole camera model must be 0 or %zu.",
                kRadialCoefficientCount);
        }
        hasDistortion_ = !coefficients_.empty();
        if (rotation && (*rotation - Eigen::Matrix3d::Identity()).norm() > 1e-8) {
            hasRotation_ = true;
            R_ = *rotation;
        }
    }

    bool pixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const override {
        // Inverts only the focal lengths and principal point, matching project.
        const Eigen::Vector2d d((pixel.x() - K_(0, 2)) / K_(0, 0), (pixel.y() - K_(1, 2)) / K_(1, 1));
        Eigen::Vector2d p = d;
        if (hasDistortion_ &&
            !undistortNewton(
                [this](const Eigen::Vector2d& x, Eigen::Vector2d& D, Eigen::Matrix2d& J) { distort(x, D, &J); }, d,
                p)) {
            return false;
        }
        // The camera-frame ray is normalised first and then rotated into the outer frame; project
        // undoes this with R_ transposed.
        ray = Eigen::Vector3d(p.x(), p.y(), 1).normalized();
        if (hasRotation_) ray = R_ * ray;
        return ray.allFinite();
    }

    bool rayToPixel(const Eigen::Vector3d& ray, Eigen::Vector2d& pixel, Jacobian* jacobian) const override {
        return project(ray, pixel, jacobian);
    }

    void rayLineToPixels(
        const Eigen::Vector3d& origin, const Eigen::Vector3d& step, int count, float* xy) const override {
        // Rotated cameras use the general Camera implementation.
        if (hasRotation_) return Camera::rayLineToPixels(origin, step, count, xy);
        // project() without Jacobian and rotation, written out so the loop
        // compiles tight; the same operations, so the same pixels.
        const double k1 = hasDistortion_ ? coefficients_[0] : 0;
        const double k2 = hasDistortion_ ? coefficients_[1] : 0;
        const double k3 = hasDistortion_ ? coefficients_[2] : 0;
        const double fx = K_(0, 0), fy = K_(1, 1), ppx = K_(0, 2), ppy = K_(1, 2);
        int i = 0;
#if defined(QUORVANE_SIMD_SSE2)
        // The vector path is chosen at run time; any leftover odd ray goes through the scalar
        // loop.
        if (util::kernelLevel() >= util::KernelLevel::SSE2) {
            // Two rays at a time, every operation the same as below in its lane.
            const __m128d one = _mm_set1_pd(1), zero = _mm_setzero_pd(), sign = _mm_set1_pd(-0.0);
            const __m128d infinity = _mm_set1_pd(std::numeric_limits<double>::infinity());
            const __m128d vk1 = _mm_set1_pd(k1), vk2 = _mm_set1_pd(k2), vk3 = _mm_set1_pd(k3);
            const __m128d ox = _mm_set1_pd(origin.x()), oy = _mm_set1_pd(origin.y()), oz = _mm_set1_pd(origin.z());
            const __m128d sx = _mm_set1_pd(step.x()), sy = _mm_set1_pd(step.y()), sz = _mm_set1_pd(step.z());
            const __m128 none = _mm_set1_ps(-1.0f);
            for (; i + 2 <= count; i += 2) {
                // The low lane holds ray i and the high lane ray i + 1.
                const __m128d index = _mm_set_pd(i + 1, i);
                const __m128d qz = _mm_add_pd(oz, _mm_mul_pd(sz, index));
                // Lanes with qz <= 0 may divide into infinity or NaN; the ok mask below discards
                // them.
                const __m128d iz = _mm_div_pd(one, qz);
                __m128d x = _mm_mul_pd(_mm_add_pd(ox, _mm_mul_pd(sx, index)), iz);
                __m128d y = _mm_mul_pd(_mm_add_pd(oy, _mm_mul_pd(sy, index)), iz);
                if (hasDistortion_) {
                    const __m128d r2 = _mm_add_pd(_mm_mul_pd(x, x), _mm_mul_pd(y, y));
                    const __m128d f = _mm_add_pd(
                        one, _mm_mul_pd(r2, _mm_add_pd(vk1, _mm_mul_pd(r2, _mm_add_pd(vk2, _mm_mul_pd(r2, vk3))))));
                    x = _mm_mul_pd(x, f);
                    y = _mm_mul_pd(y, f);
                }
                const __m128d u = _mm_add_pd(_mm_mul_pd(_mm_set1_pd(fx), x), _mm_set1_pd(ppx));
                const __m128d v = _mm_add_pd(_mm_mul_pd(_mm_set1_pd(fy), y), _mm_set1_pd(ppy));
                const __m128d finite = _mm_and_pd(
                    _mm_cmplt_pd(_mm_andnot_pd(sign, u), infinity), _mm_cmplt_pd(_mm_andnot_pd(sign, v), infinity));
                const __m128d ok = _mm_and_pd(_mm_cmpgt_pd(qz, zero), finite);
                // (u0, v0, u1, v1) as floats, -1 where the ray fails.
                const __m128 uv =
                    _mm_movelh_ps(_mm_cvtpd_ps(_mm_unpacklo_pd(u, v)), _mm_cvtpd_ps(_mm_unpackhi_pd(u, v)));
                // A true 64-bit mask is all ones, so its two float halves mask both coordinates of
                // that pixel.
                const __m128 keep = _mm_castpd_ps(ok);  // a 64-bit lane is two equal 32-bit ones
                // Writes four floats, the two pixels starting at xy + 2i.
                _mm_storeu_ps(xy + 2 * i, _mm_or_ps(_mm_and_ps(keep, uv), _mm_andnot_ps(keep, none)));
            }
        }
#endif
        // Each pixel starts as (-1, -1) and keeps that value when the point is not in front of the
        // camera.
        for (; i < count; ++i) {
            const Eigen::Vector3d q = origin + step * static_cast<double>(i);
            xy[2 * i] = xy[2 * i + 1] = -1.0f;
            if (!(q.z() > 0)) continue;
            const double iz = 1 / q.z();
            double x = q.x() * iz, y = q.y() * iz;
            if (hasDistortion_) {
                const double r2 = x * x + y * y;
                const double f = 1 + r2 * (k1 + r2 * (k2 + r2 * k3));
                x *= f;
                y *= f;
            }
            const double u = fx * x + ppx, v = fy * y + ppy;
            if (std::isfinite(u) && std::isfinite(v)) xy[2 * i] = static_cast<float>(u);
            xy[2 * i + 1] = static_cast<float>(v);
        }
    }

    Parameters getParameters() const override {
        Parameters p = baseParameters(0);
        p.distortionCoefficients = coefficients_;
        return p;
    }

    Eigen::Matrix3d getRotation() const override { return R_; }

private:
    bool project(const Eigen::Vector3d& ray, Eigen::Vector2d& pixel, Jacobian* jacobian) const {
        // Undoes the rotation applied in pixelToRay.
        const Eigen::Vector3d q = hasRotation_ ? Eigen::Vector3d(R_.transpose() * ray) : ray;
        // The negated comparison also rejects a NaN depth.
        if (!(q.z() > 0)) return false;
        // One division, as OpenCV's projection does it.
        const double iz = 1 / q.z();
        const Eigen::Vector2d m(q.x() * iz, q.y() * iz);
        Eigen::Vector2d D = m;
        Eigen::Matrix2d Jd = Eigen::Matrix2d::Identity();
        // Without distortion, D stays m and Jd stays the identity.
        if (hasDistortion_) distort(m, D, jacobian ? &Jd : nullptr);
        pixel = Eigen::Vector2d(K_(0, 0) * D.x() + K_(0, 2), K_(1, 1) * D.y() + K_(1, 2));
        if (!pixel.allFinite()) return false;
        if (jacobian) {
            // d(pixel)/d(ray) = K2 * d(D)/d(m) * d(m)/d(q) * d(q)/d(ray).
            *jacobian = pixelScale(K_) * Jd * normalizationJacobian(q);
            // Right-multiplying by R_ transposed chains through q = R_^T ray.
            if (hasRotation_) *jacobian = *jacobian * R_.transpose();
        }
        return true;
    }

    // Radial distortion f(r^2) * (x, y), f = 1 + k1 r^2 + k2 r^4 + k3 r^6, and,
    // when J is not null, its Jacobian f I + 2 f' (x, y)^T (x, y) with
    // f' = df / d(r^2).
    void distort(const Eigen::Vector2d& m, Eigen::Vector2d& D, Eigen::Matrix2d* J) const {
        // Called only when hasDistortion_ is set, and the constructor then guarantees three
        // coefficients.
        const double k1 = coefficients_[0], k2 = coefficients_[1], k3 = coefficients_[2];
        const double r2 = m.squaredNorm();
        // With k1 = 0.1 and m = (0.5, 0), r^2 = 0.25 and f = 1.025, giving D = (0.5125, 0).
        const double f = 1 + r2 * (k1 + r2 * (k2 + r2 * k3));
        D = f * m;
        if (!J) return;
        // df/d(r^2) = k1 + 2 k2 r^2 + 3 k3 r^4, in nested form.
        const double df = k1 + r2 * (2 * k2 + 3 * k3 * r2);
        *J = f * Eigen::Matrix2d::Identity() + 2 * df * m * m.transpose();
    }

    // Empty or exactly three values; getParameters returns them as given.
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
