// Uniform B-spline of order N on R^DIM over signed 64-bit nanoseconds: the
// camera-IMU phase's position spline (RdSpline<3, 5, double>).
//
// With K knots, knot k at start + k·spacing, the value at t is the weighted
// sum of knots s..s+N−1 (s = (t − start) / spacing); times from start to
// start + (K − 4)·spacing − 1 are valid.
#ifndef QUORVANE_CALIBCORE_SPLINE_RD_SPLINE_HPP
#define QUORVANE_CALIBCORE_SPLINE_RD_SPLINE_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>

#include <Eigen/Core>

#include "calibcore/spline/spline_blending.hpp"

namespace calibcore {

template <int DIM, int N, typename Scalar>
class RdSpline {
    static_assert(N == kSplineOrder, "the blending matrices are those of order 5");

public:
    using VecD = Eigen::Matrix<Scalar, DIM, 1>;

    // The value's derivative by knot start_idx + i is knot_weights[i] times
    // the identity.
    struct JacobianStruct {
        std::size_t start_idx = 0;
        std::array<Scalar, N> knot_weights{};
    };

    // Throws std::invalid_argument naming "spacing_ns" unless it is positive.
    RdSpline(std::int64_t spacing_ns, std::int64_t start_t_ns);

    // Position (Derivative 0), velocity (1, per second) or acceleration (2,
    // per second²) at time_ns, with the knot weights when `J` is given.
    // A time outside the spline throws the tool's "assert failed" error.
    template <int Derivative>
    VecD evaluate(std::int64_t time_ns, JacobianStruct* J = nullptr) const;

    std::int64_t minTimeNs() const { return start_t_ns_; }
    std::int64_t maxTimeNs() const { return start_t_ns_ + (std::int64_t(knots_.size()) - N + 1) * spacing_ns_ - 1; }
    std::int64_t spacingNs() const { return spacing_ns_; }
    void set_start_time_ns(std::int64_t start_t_ns) { start_t_ns_ = start_t_ns; }

    const std::deque<VecD>& getKnots() const { return knots_; }
    std::deque<VecD>& getKnots() { return knots_; }

private:
    std::deque<VecD> knots_;
    std::int64_t spacing_ns_;
    std::int64_t start_t_ns_;
    // (1e9 / spacing_ns)^k, k = 0..N−1.
    std::array<Scalar, N> inv_spacing_powers_{};
};

extern template class RdSpline<3, 5, double>;

}  // namespace calibcore

#endif
