// Cumulative uniform B-spline of order N on SO(3) over signed 64-bit
// nanoseconds: the camera-IMU phase's rotation spline (So3Spline<5, double>).
//
// With knots R_k (world from body) and cumulative weights c = Mc·p_0(u), the
// rotation at t is R_s · Π_{i=0..3} Exp(c_{i+1} · Log(R_{s+i}⁻¹ R_{s+i+1})).
// Knot Jacobians refer to left increments of a knot, R_k ← Exp(δ)·R_k;
// rotation Jacobians to left increments of the value, R(t) ← Exp(ε)·R(t).
#ifndef QUORVANE_CALIBCORE_SPLINE_SO3_SPLINE_HPP
#define QUORVANE_CALIBCORE_SPLINE_SO3_SPLINE_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "calibcore/spline/spline_blending.hpp"

namespace calibcore {

template <int N, typename Scalar>
class So3Spline {
    static_assert(N == kSplineOrder, "the blending matrices are those of order 5");

public:
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
    using Mat3 = Eigen::Matrix<Scalar, 3, 3>;
    using Rotation = Eigen::Quaternion<Scalar>;

    // knot_jacobians[i]: derivative of the rotation (left increment) or of
    // the body angular velocity by a left increment of knot start_idx + i.
    struct JacobianStruct {
        std::size_t start_idx = 0;
        std::array<Mat3, N> knot_jacobians;
    };

    // Throws std::invalid_argument naming "spacing_ns" unless it is positive.
    So3Spline(std::int64_t spacing_ns, std::int64_t start_t_ns);

    // World-from-body rotation at time_ns. A time outside the spline throws
    // the tool's "assert failed" error (so do the other evaluations).
    Rotation evaluate(std::int64_t time_ns, JacobianStruct* J = nullptr) const;

    // Angular velocity of the body in the body frame, rad/s, with its knot
    // Jacobians when `J` is given.
    Vec3 velocityBody(std::int64_t time_ns) const;
    Vec3 velocityBody(std::int64_t time_ns, JacobianStruct* J) const;

    std::int64_t minTimeNs() const { return start_t_ns_; }
    std::int64_t maxTimeNs() const { return start_t_ns_ + (std::int64_t(knots_.size()) - N + 1) * spacing_ns_ - 1; }
    std::int64_t spacingNs() const { return spacing_ns_; }
    void set_start_time_ns(std::int64_t start_t_ns) { start_t_ns_ = start_t_ns; }

    const std::deque<Rotation>& getKnots() const { return knots_; }
    std::deque<Rotation>& getKnots() { return knots_; }

private:
    // Log(R_{s+i}⁻¹ · R_{s+i+1}).
    Vec3 knot_delta(std::size_t s, int i) const;

    std::deque<Rotation> knots_;
    std::int64_t spacing_ns_;
    std::int64_t start_t_ns_;
    // (1e9 / spacing_ns)^k, k = 0..N−2; only the first power is read.
    std::array<Scalar, N - 1> inv_spacing_powers_{};
};

extern template class So3Spline<5, double>;

}  // namespace calibcore

#endif
