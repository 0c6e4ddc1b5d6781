/*
 * Builds the uniform B-spline matrices of order kSplineOrder once and serves them with the helpers
 * that evaluate a spline at a time. spline_segment maps a time to its first knot and fraction u.
 * spline_polynomial_basis turns u into the vector of powers, or their derivatives. Multiplying
 * that vector by a blending matrix gives the knot weights. spline_inverse_spacing_powers gives the
 * scale a time derivative needs.
 */
#include "calibcore/spline/spline_blending.hpp"

#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>

#include "util/tool_error.hpp"

namespace calibcore {
namespace {

// C(n, k) as a running product n(n−1)…/k!; 0 for k > n.
std::uint64_t binomial(std::uint64_t n, std::uint64_t k) {
    if (k > n) return 0;
    std::uint64_t result = 1;
    // Multiplying before dividing keeps every partial result an exact integer: C(4,2) runs 1·3/1 =
    // 3, then 3·4/2 = 6.
    for (std::uint64_t i = 1; i <= k; ++i) result = result * (n - k + i) / i;
    return result;
}

SplineMatrix computeBaseCoefficients() {
    SplineMatrix B = SplineMatrix::Zero();
    B.row(0).setOnes();
    for (int n = 1; n < kSplineOrder; ++n)
        for (int i = n - 1; i < kSplineOrder; ++i) B(n, i) = (i - n + 1) * B(n - 1, i);
    return B;
}

// The blending matrix before the division by (order − 1)!.
SplineMatrix computeUndividedBlending() {
    constexpr int degree = kSplineOrder - 1;
    SplineMatrix M = SplineMatrix::Zero();
    for (int k = 0; k < kSplineOrder; ++k) {
        const double column_factor = double(binomial(degree, std::uint64_t(degree - k)));
        for (int j = 0; j < kSplineOrder; ++j) {
            double sum = 0;
            for (int s = j; s < kSplineOrder; ++s) {
                const double sign = (s - j) % 2 == 0 ? 1.0 : -1.0;
                sum += sign * double(binomial(kSplineOrder, std::uint64_t(s - j))) *
                    std::pow(double(degree - s), double(degree - k));  // pow(0, 0) = 1
            }
            M(j, k) = column_factor * sum;
        }
    }
    return M;
}

SplineBlendingMatrices computeBlendingMatrices() {
    constexpr double factorial = 24;  // (order − 1)!
    SplineBlendingMatrices matrices;
    matrices.base_coefficients = computeBaseCoefficients();
    const SplineMatrix undivided = computeUndividedBlending();
    matrices.blending = undivided / factorial;
    SplineMatrix cumulative = undivided;
    for (int i = 0; i < kSplineOrder - 1; ++i)
        for (int j = i + 1; j < kSplineOrder; ++j) cumulative.row(i) += cumulative.row(j);
    matrices.cumulative_blending = cumulative / factorial;
    return matrices;
}

}  // namespace

const SplineBlendingMatrices& spline_blending_matrices() {
    // The function-local static is built on the first call only; C++ makes that initialisation
    // thread-safe.
    static const SplineBlendingMatrices matrices = computeBlendingMatrices();
    return matrices;
}

SplineVector spline_polynomial_basis(int derivative, double u) {
    const SplineMatrix& B = spline_blending_matrices().base_coefficients;
    SplineVector p = SplineVector::Zero();
    // p[k] = B(d,k)·u^(k−d) for k ≥ d, and entries below d stay zero; with d = 1 and u = 0.5, p =
    // [0, 1, 1, 0.75, …].
    p[derivative] = B(derivative, derivative);
    double power = u;
    for (int k = derivative + 1; k < kSplineOrder; ++k) {
        p[k] = B(derivative, k) * power;
        power *= u;
    }
    return p;
}

SplineSegment spline_segment(
    std::int64_t time_ns, std::int64_t start_t_ns, std::int64_t spacing_ns, std::size_t knot_count) {
    const std::int64_t st_ns = time_ns - start_t_ns;
    if (st_ns < 0) {
        std::cerr << "st_ns " << st_ns << " time_ns " << time_ns << " start_t_ns " << start_t_ns << std::endl;
        QUORVANE_TOOL_CHECK(st_ns >= 0);
    }
    // st_ns is not negative here, so division truncates to the segment index: spacing 100, start
    // 0, time 250 gives s = 2 and u = 0.5.
    const std::int64_t s = st_ns / spacing_ns;
    const std::size_t needed = std::size_t(s) + std::size_t(kSplineOrder);
    if (needed > knot_count) {
        std::cerr << "s " << s << " N " << kSplineOrder << " knots.size() " << knot_count << std::endl;
        QUORVANE_TOOL_CHECK(needed <= knot_count);
    }
    SplineSegment segment;
    segment.first_knot = s;
    segment.u = double(st_ns % spacing_ns) / double(spacing_ns);
    return segment;
}

Eigen::VectorXd spline_inverse_spacing_powers(std::int64_t spacing_ns, int count) {
    if (spacing_ns <= 0)
        throw std::invalid_argument("spacing_ns = " + std::to_string(spacing_ns) + ", must be positive");
    // r is knots per second; powers[k] = r^k, starting at 1.
    const double r = 1e9 / double(spacing_ns);
    Eigen::VectorXd powers(count);
    double power = 1.0;
    for (int k = 0; k < count; ++k) {
        powers[k] = power;
        power *= r;
    }
    return powers;
}

}  // namespace calibcore
