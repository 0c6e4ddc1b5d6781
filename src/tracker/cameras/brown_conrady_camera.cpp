// Brown-Conrady model in OpenCV's 14-coefficient form: rational radial,
// tangential, thin-prism and tilted-sensor terms.
#include <Eigen/Dense>
#include <cmath>
#include <limits>

#include "tracker/cameras/camera_models.hpp"
#include "util/error.hpp"
#include "util/simd.hpp"

#if defined(QUORVANE_SIMD_AVX2)
#include <immintrin.h>
#endif

namespace tracker {
namespace {

using namespace camera_detail;

// Size of k_; inputs of 8 coefficients are padded with zeros up to it.
constexpr size_t kFullCoefficientCount = 14;

// The same distortion model, plus a rayLineToPixels for rays spaced evenly along a line. When thin
// prism and tilt are off, it runs AVX2 four rays at a time, then SSE2 two at a time, then a scalar
// tail. Every lane repeats project's operations in project's order, so all paths store what
// rayToPixel gives, converted to float.
class BrownConradyCamera : public CameraBase {
public:
    // Any count other than 8 or 14 throws before k_ is touched.
    BrownConradyCamera(const Parameters& p, int width, int height) : CameraBase(p, width, height) {
        const auto& c = p.distortionCoefficients;
        if (c.size() != 8 && c.size() != kFullCoefficientCount) {
            util::throwError(
                "Number of distortion coefficients (%ld) in the Brown-Conrady camera model must be 8 or %zu.",
                static_cast<long>(c.size()), kFullCoefficientCount);
        }
        // From 8 values, k_[8..13] stay zero. hasThinPrism_ and hasTilt_ then come out false, and
        // tilt_ the identity.
        std::copy(c.begin(), c.end(), k_);
        // pixelToRay checks the cone on the unit ray's z against cosThetaMax_, and the projection
        // paths check the squared normalised radius against tan2ThetaMax_. A half angle of pi/3
        // gives 0.5 and 3.
        const double thetaMax = halfFieldOfView(p.fieldOfViewDegrees);
        cosThetaMax_ = std::cos(thetaMax);
        tan2ThetaMax_ = std::tan(thetaMax) * std::tan(thetaMax);
        // Exact-zero tests; NaN != 0 holds, so a NaN coefficient keeps its group on.
        hasRational_ = k_[5] != 0 || k_[6] != 0 || k_[7] != 0;
        hasThinPrism_ = k_[8] != 0 || k_[9] != 0 || k_[10] != 0 || k_[11] != 0;
        hasTilt_ = k_[12] != 0 || k_[13] != 0;
        // Tilted-sensor projection: the z-projection of R_y(tauY) R_x(tauX).
        const double cx = std::cos(k_[12]), sx = std::sin(k_[12]);
        const double cy = std::cos(k_[13]), sy = std::sin(k_[13]);
        tilt_ << cx, 0, 0, -sx * sy, cy, 0, sy, -sx * cy, cx * cy;
    }

    // t is the distorted normalised point. undistortNewton solves distort(p) = t using distort's
    // value and Jacobian from the lambda. Non-convergence and rays outside the field-of-view cone
    // both return false.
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

    // x goes to xy[2i] and y to xy[2i + 1]. i counts finished rays, and each stage starts where
    // the previous one stopped. For example, count = 7 with both SIMD levels gives rays 0 to 3 to
    // AVX2 (which returns 4), 4 and 5 to SSE2, and 6 to the scalar loop.
    void rayLineToPixels(
        const Eigen::Vector3d& origin, const Eigen::Vector3d& step, int count, float* xy) const override {
        // The inlined arithmetic lacks thin-prism and tilt terms, so those cameras use the base
        // loop, which calls rayToPixel per ray.
        if (hasThinPrism_ || hasTilt_) return Camera::rayLineToPixels(origin, step, count, xy);
        // project() without Jacobian, thin prism and tilt, written out so the
        // loop compiles tight; the same operations, so the same pixels.
        const double k1 = k_[0], k2 = k_[1], p1 = k_[2], p2 = k_[3], k3 = k_[4];
        const double k4 = k_[5], k5 = k_[6], k6 = k_[7];
        const double fx = K_(0, 0), fy = K_(1, 1), ppx = K_(0, 2), ppy = K_(1, 2);
        int i = 0;
        // The macros decide which vector loops are compiled; the level returned at run time
        // decides which of them run. With neither macro defined, i stays 0 and the scalar loop
        // does every ray.
        const util::KernelLevel level = util::kernelLevel();
#if defined(QUORVANE_SIMD_AVX2)
        if (level >= util::KernelLevel::AVX2)
            i = hasRational_ ? lineAvx<true>(origin, step, count, xy) : lineAvx<false>(origin, step, count, xy);
#endif
#if defined(QUORVANE_SIMD_SSE2)
        if (level >= util::KernelLevel::SSE2) {
            // Two rays at a time, every operation the same as below in its lane.
            const __m128d one = _mm_set1_pd(1), two = _mm_set1_pd(2), zero = _mm_setzero_pd();
            const __m128d infinity = _mm_set1_pd(std::numeric_limits<double>::infinity());
            // -0.0 has only the sign bit set, so andnot with it clears the sign and yields |u| and
            // |v|.
            const __m128d sign = _mm_set1_pd(-0.0);
            const __m128d vk1 = _mm_set1_pd(k1), vk2 = _mm_set1_pd(k2), vk3 = _mm_set1_pd(k3);
            const __m128d vk4 = _mm_set1_pd(k4), vk5 = _mm_set1_pd(k5), vk6 = _mm_set1_pd(k6);
            const __m128d twoP1 = _mm_set1_pd(2 * p1), twoP2 = _mm_set1_pd(2 * p2);
            const __m128d vp1 = _mm_set1_pd(p1), vp2 = _mm_set1_pd(p2), tan2 = _mm_set1_pd(tan2ThetaMax_);
            const __m128d ox = _mm_set1_pd(origin.x()), oy = _mm_set1_pd(origin.y()), oz = _mm_set1_pd(origin.z());
            const __m128d sx = _mm_set1_pd(step.x()), sy = _mm_set1_pd(step.y()), sz = _mm_set1_pd(step.z());
            const __m128 none = _mm_set1_ps(-1.0f);
            const auto mul = _mm_mul_pd;
            const auto add = _mm_add_pd;
            for (; i + 2 <= count; i += 2) {
                // _mm_set_pd takes the high lane first, so lane 0 is ray i and lane 1 is ray i +
                // 1, matching the store order. Small integers are exact as doubles.
                const __m128d index = _mm_set_pd(i + 1, i);
                const __m128d qz = add(oz, mul(sz, index));
                // A lane with qz <= 0 still runs through the arithmetic and may turn into infinity
                // or NaN. Only ok decides whether its values are stored.
                const __m128d iz = _mm_div_pd(one, qz);
                const __m128d x = mul(add(ox, mul(sx, index)), iz);
                const __m128d y = mul(add(oy, mul(sy, index)), iz);
                const __m128d r2 = add(mul(x, x), mul(y, y));
                const __m128d num = add(one, mul(r2, add(vk1, mul(r2, add(vk2, mul(r2, vk3))))));
                __m128d g = num;  // a statement, so the division is skipped rather than blended away
                // hasRational_ is the same for both lanes, so one branch serves the pair.
                if (hasRational_) g = _mm_div_pd(num, add(one, mul(r2, add(vk4, mul(r2, add(vk5, mul(r2, vk6)))))));
                const __m128d dx = add(add(mul(x, g), mul(mul(twoP1, x), y)), mul(vp2, add(r2, mul(mul(two, x), x))));
                const __m128d dy = add(add(mul(y, g), mul(vp1, add(r2, mul(mul(two, y), y)))), mul(mul(twoP2, x), y));
                const __m128d u = add(mul(_mm_set1_pd(fx), dx), _mm_set1_pd(ppx));
                const __m128d v = add(mul(_mm_set1_pd(fy), dy), _mm_set1_pd(ppy));
                // |u| < infinity is false for infinity and, as an ordered compare, for NaN, the
                // same verdict as std::isfinite.
                const __m128d finite = _mm_and_pd(
                    _mm_cmplt_pd(_mm_andnot_pd(sign, u), infinity), _mm_cmplt_pd(_mm_andnot_pd(sign, v), infinity));
                // The ordered qz > 0 fails on NaN, like the scalar !(q.z() > 0). The not-greater
                // test lets a NaN r2 through, like the scalar r2 > tan2ThetaMax_ check, and the
                // finiteness mask then rejects it.
                const __m128d ok = _mm_and_pd(_mm_and_pd(_mm_cmpgt_pd(qz, zero), _mm_cmpngt_pd(r2, tan2)), finite);
                // (u0, v0, u1, v1) as floats, -1 where the ray fails.
                const __m128 uv =
                    _mm_movelh_ps(_mm_cvtpd_ps(_mm_unpacklo_pd(u, v)), _mm_cvtpd_ps(_mm_unpackhi_pd(u, v)));
                const __m128 keep = _mm_castpd_ps(ok);  // a 64-bit lane is two equal 32-bit ones
                // unpacklo and unpackhi give (u0, v0) and (u1, v1), each narrowed to two floats,
                // and movelh joins them. The blend takes uv where keep is all ones and -1
                // elsewhere. The unaligned store fills xy[2i] through xy[2i + 3].
                _mm_storeu_ps(xy + 2 * i, _mm_or_ps(_mm_and_ps(keep, uv), _mm_andnot_ps(keep, none)));
            }
        }
#endif
        // Uses level when neither SIMD loop is compiled, which avoids an unused-variable warning.
        static_cast<void>(level);
        for (; i < count; ++i) {
            // Eigen adds origin to step * i per component, the same order as ox + sx * index in
            // the vector loops.
            const Eigen::Vector3d q = origin + step * static_cast<double>(i);
            // Both set to -1 first, so every continue leaves (-1, -1).
            xy[2 * i] = xy[2 * i + 1] = -1.0f;
            if (!(q.z() > 0)) continue;
            // Reciprocal then multiply, as in project and the vector loops; dividing x and y
            // separately could differ in the last bit.
            const double iz = 1 / q.z();
            const double x = q.x() * iz, y = q.y() * iz;
            const double r2 = x * x + y * y;
            if (r2 > tan2ThetaMax_) continue;
            const double num = 1 + r2 * (k1 + r2 * (k2 + r2 * k3));
            const double g = hasRational_ ? num / (1 + r2 * (k4 + r2 * (k5 + r2 * k6))) : num;
            const double dx = x * g + 2 * p1 * x * y + p2 * (r2 + 2 * x * x);
            const double dy = y * g + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y;
            const double u = fx * dx + ppx, v = fy * dy + ppy;
            if (std::isfinite(u) && std::isfinite(v)) xy[2 * i] = static_cast<float>(u);
            xy[2 * i + 1] = static_cast<float>(v);
        }
    }

    // Always model code 2 and 14 coefficients, trailing zeros included when 8 were given, so a
    // rebuild behaves the same.
    Parameters getParameters() const override {
        Parameters p = baseParameters(2);
        p.distortionCoefficients.assign(k_, k_ + kFullCoefficientCount);
        return p;
    }

private:
#if defined(QUORVANE_SIMD_AVX2)
    // rayLineToPixels four rays at a time with 256-bit vectors (no FMA, so
    // every lane computes exactly what the scalar loop does); returns the
    // rays done.
    template <bool kRational>
    QUORVANE_TARGET_AVX2 int lineAvx(
        const Eigen::Vector3d& origin, const Eigen::Vector3d& step, int count, float* xy) const {
        // Broadcasts every constant once per call. index holds i to i + 3, with lane 0 for ray i.
        const double k1 = k_[0], k2 = k_[1], p1 = k_[2], p2 = k_[3], k3 = k_[4];
        const __m256d one = _mm256_set1_pd(1), two = _mm256_set1_pd(2), zero = _mm256_setzero_pd();
        const __m256d infinity = _mm256_set1_pd(std::numeric_limits<double>::infinity());
        const __m256d sign = _mm256_set1_pd(-0.0);
        const __m256d vk1 = _mm256_set1_pd(k1), vk2 = _mm256_set1_pd(k2), vk3 = _mm256_set1_pd(k3);
        const __m256d vk4 = _mm256_set1_pd(k_[5]), vk5 = _mm256_set1_pd(k_[6]), vk6 = _mm256_set1_pd(k_[7]);
        const __m256d twoP1 = _mm256_set1_pd(2 * p1), twoP2 = _mm256_set1_pd(2 * p2);
        const __m256d vp1 = _mm256_set1_pd(p1), vp2 = _mm256_set1_pd(p2), tan2 = _mm256_set1_pd(tan2ThetaMax_);
        const __m256d ox = _mm256_set1_pd(origin.x()), oy = _mm256_set1_pd(origin.y());
        const __m256d oz = _mm256_set1_pd(origin.z());
        const __m256d sx = _mm256_set1_pd(step.x()), sy = _mm256_set1_pd(step.y()), sz = _mm256_set1_pd(step.z());
        const __m256d fx = _mm256_set1_pd(K_(0, 0)), fy = _mm256_set1_pd(K_(1, 1));
        const __m256d ppx = _mm256_set1_pd(K_(0, 2)), ppy = _mm256_set1_pd(K_(1, 2));
        const __m128 none = _mm_set1_ps(-1.0f);
        const __m256d four = _mm256_set1_pd(4);
        __m256d index = _mm256_set_pd(3, 2, 1, 0);  // exact: integers, counted up by 4
        int i = 0;
        // Stops before a partial block of four. The returned i is a multiple of 4, and SSE2 and
        // the scalar loop take the remainder.
        for (; i + 4 <= count; i += 4, index = _mm256_add_pd(index, four)) {
            const __m256d qz = _mm256_add_pd(oz, _mm256_mul_pd(sz, index));
            // As in the SSE2 loop, lanes with qz <= 0 are computed anyway and dropped through ok.
            const __m256d iz = _mm256_div_pd(one, qz);
            const __m256d x = _mm256_mul_pd(_mm256_add_pd(ox, _mm256_mul_pd(sx, index)), iz);
            const __m256d y = _mm256_mul_pd(_mm256_add_pd(oy, _mm256_mul_pd(sy, index)), iz);
            const __m256d r2 = _mm256_add_pd(_mm256_mul_pd(x, x), _mm256_mul_pd(y, y));
            const __m256d num = _mm256_add_pd(one,
                _mm256_mul_pd(r2, _mm256_add_pd(vk1, _mm256_mul_pd(r2, _mm256_add_pd(vk2, _mm256_mul_pd(r2, vk3))))));
            // kRational is a compile-time constant, so the untaken side is never evaluated.
            const __m256d g = kRational
                ? _mm256_div_pd(num,
                      _mm256_add_pd(one,
                          _mm256_mul_pd(
                              r2, _mm256_add_pd(vk4, _mm256_mul_pd(r2, _mm256_add_pd(vk5, _mm256_mul_pd(r2, vk6)))))))
                : num;
            const __m256d dx =
                _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(x, g), _mm256_mul_pd(_mm256_mul_pd(twoP1, x), y)),
                    _mm256_mul_pd(vp2, _mm256_add_pd(r2, _mm256_mul_pd(_mm256_mul_pd(two, x), x))));
            const __m256d dy =
                _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(y, g),
                                  _mm256_mul_pd(vp1, _mm256_add_pd(r2, _mm256_mul_pd(_mm256_mul_pd(two, y), y)))),
                    _mm256_mul_pd(_mm256_mul_pd(twoP2, x), y));
            const __m256d u = _mm256_add_pd(_mm256_mul_pd(fx, dx), ppx);
            const __m256d v = _mm256_add_pd(_mm256_mul_pd(fy, dy), ppy);
            // Ordered less-than against infinity rejects both infinities and NaN, matching
            // std::isfinite.
            const __m256d finite = _mm256_and_pd(_mm256_cmp_pd(_mm256_andnot_pd(sign, u), infinity, _CMP_LT_OQ),
                _mm256_cmp_pd(_mm256_andnot_pd(sign, v), infinity, _CMP_LT_OQ));
            // Ordered greater-than fails for a NaN qz. Unordered not-greater passes a NaN r2, as
            // the scalar test does, and the finiteness mask catches it.
            const __m256d ok = _mm256_and_pd(
                _mm256_and_pd(_mm256_cmp_pd(qz, zero, _CMP_GT_OQ), _mm256_cmp_pd(r2, tan2, _CMP_NGT_UQ)), finite);
            // Rays i, i + 1 then i + 2, i + 3 as (u, v, u, v) floats, -1 where
            // the ray fails; a 64-bit mask lane is two equal 32-bit ones.
            const __m128 uvLow = _mm256_cvtpd_ps(_mm256_unpacklo_pd(u, v));   // u0 v0 u2 v2
            const __m128 uvHigh = _mm256_cvtpd_ps(_mm256_unpackhi_pd(u, v));  // u1 v1 u3 v3
            // The 256-bit unpacks work within each 128-bit half, which gives the interleaved order
            // noted on the right. movelh and movehl restore ray order.
            const __m128 first = _mm_movelh_ps(uvLow, uvHigh);                // u0 v0 u1 v1
            const __m128 second = _mm_movehl_ps(uvHigh, uvLow);               // u2 v2 u3 v3
            const __m256 keep = _mm256_castpd_ps(ok);                         // ok0 ok0 ok1 ok1 ok2 ok2 ok3 ok3
            const __m128 keepFirst = _mm256_castps256_ps128(keep);
            // The upper 128 bits hold the masks for rays i + 2 and i + 3.
            const __m128 keepSecond = _mm256_extractf128_ps(keep, 1);
            _mm_storeu_ps(xy + 2 * i, _mm_or_ps(_mm_and_ps(keepFirst, first), _mm_andnot_ps(keepFirst, none)));
            // Second unaligned store. Together the two stores cover xy[2i] through xy[2i + 7].
            _mm_storeu_ps(xy + 2 * i + 4, _mm_or_ps(_mm_and_ps(keepSecond, second), _mm_andnot_ps(keepSecond, none)));
        }
        return i;
    }
#endif

    // Behind rayToPixel and the base rayLineToPixels loop. The pixel is written before the
    // finiteness test, so it may hold infinities or NaN when false is returned. The Jacobian
    // multiplies the pixel scale, distort's dD/dm and the derivative of the normalisation, in
    // chain-rule order.
    bool project(const Eigen::Vector3d& q, Eigen::Vector2d& pixel, Jacobian* jacobian) const {
        if (!(q.z() > 0)) return false;
        // One division, as OpenCV's projection does it.
        const double iz = 1 / q.z();
        const Eigen::Vector2d m(q.x() * iz, q.y() * iz);
        // Same cone as pixelToRay, tested on the squared tangent without normalising q.
        if (m.squaredNorm() > tan2ThetaMax_) return false;
        Eigen::Vector2d D;
        Eigen::Matrix2d Jd;
        distort(m, D, jacobian ? &Jd : nullptr);
        // CameraBase gives this model zero skew, so only fx, fy and the principal point enter.
        pixel = Eigen::Vector2d(K_(0, 0) * D.x() + K_(0, 2), K_(1, 1) * D.y() + K_(1, 2));
        if (!pixel.allFinite()) return false;
        if (jacobian) *jacobian = pixelScale(K_) * Jd * normalizationJacobian(q);
        return true;
    }

    // Distorted point D of the normalised point m and, when J is not null,
    // J = dD/dm. Equations as in OpenCV's projectPoints.
    void distort(const Eigen::Vector2d& m, Eigen::Vector2d& D, Eigen::Matrix2d* J) const {
        // Example: k1 = 0.1 with every other coefficient zero and m = (0.1, 0) give r2 = 0.01, num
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
            // Without rational terms den = 1 and dden = 0, so dg reduces to dnum with no extra
            // branch.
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
        // hasTilt_ false means both angles are zero and tilt_ is the identity, so skipping the
        // projective step changes nothing.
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
    // T from k_[12] and k_[13], set once in the constructor.
    Eigen::Matrix3d tilt_;
};

}  // namespace

// Throws when given any rotation; this model never applies one, and getRotation stays the identity
// from CameraBase.
std::unique_ptr<Camera> buildBrownConradyCamera(
    const Camera::Parameters& p, int width, int height, const Eigen::Matrix3d* rotation) {
    if (rotation) util::throwCheckFailure(214);
    return std::make_unique<BrownConradyCamera>(p, width, height);
}

}  // namespace tracker
