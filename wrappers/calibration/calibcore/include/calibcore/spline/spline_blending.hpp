// Uniform B-splines of order 5 (degree 4): the constant matrices that turn a
// normalised time u in [0, 1) into the weights of the 5 knots that influence
// a segment, and the segment lookup every spline evaluation shares.
//
// Orientation of every 5x5 matrix: row j belongs to the j-th knot of the
// segment (counted from its first knot), column k to the power u^k. A weight
// vector is a matrix times a basis column p_d(u).
#ifndef QUORVANE_CALIBCORE_SPLINE_SPLINE_BLENDING_HPP
#define QUORVANE_CALIBCORE_SPLINE_SPLINE_BLENDING_HPP

#include <cstddef>
#include <cstdint>

#include <Eigen/Core>

namespace calibcore {

// Order of every spline of the calibration: each value depends on this many
// consecutive knots.
constexpr int kSplineOrder = 5;

using SplineMatrix = Eigen::Matrix<double, kSplineOrder, kSplineOrder>;
using SplineVector = Eigen::Matrix<double, kSplineOrder, 1>;

struct SplineBlendingMatrices {
    // Row d: coefficients of the d-th derivative of 1, u, u², u³, u⁴.
    SplineMatrix base_coefficients;
    // The uniform B-spline basis matrix, rows are knots:
    // M(j, k) = C(4, 4−k) · Σ_{s=j..4} (−1)^(s−j) · C(5, s−j) · (4 − s)^(4−k) / 4!.
    SplineMatrix blending;
    // Row i is the sum of rows i..4 of `blending` (row 0 is therefore
    // [1, 0, 0, 0, 0]): the weights of the cumulative form on SO(3).
    SplineMatrix cumulative_blending;
};

// The matrices, computed once on first use (thread-safe) and never changed.
const SplineBlendingMatrices& spline_blending_matrices();

// Basis row p_d(u) for derivative order d in 0..4: p[k] = 0 for k < d and
// base_coefficients(d, k)·u^(k−d) otherwise, e.g. p_1 = [0, 1, 2u, 3u², 4u³].
SplineVector spline_polynomial_basis(int derivative, double u);

// Where a time falls on a uniform spline: the first influencing knot and the
// normalised time within the segment.
struct SplineSegment {
    std::int64_t first_knot = 0;  // s
    double u = 0;                 // (t − start) mod spacing / spacing, in [0, 1)
};

// s = (time_ns − start_t_ns) / spacing_ns (integer division), u as above.
// A time before the start, or one whose segment needs knots beyond
// knot_count, prints its message line to standard error and throws the tool's
// "assert failed" error: the callers keep every time inside the spline.
SplineSegment spline_segment(
    std::int64_t time_ns, std::int64_t start_t_ns, std::int64_t spacing_ns, std::size_t knot_count);

// (1e9 / spacing_ns)^k for k = 0..count−1 (1/seconds^k). Throws
// std::invalid_argument naming "spacing_ns" unless spacing_ns > 0.
Eigen::VectorXd spline_inverse_spacing_powers(std::int64_t spacing_ns, int count);

}  // namespace calibcore

#endif
