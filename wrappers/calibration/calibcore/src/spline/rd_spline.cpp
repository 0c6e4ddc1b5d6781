/*
 * Evaluates a uniform B-spline of order N over DIM-dimensional knots, along with its first and
 * second time derivatives, as a weighted sum of the N knots of the segment that contains the time.
 * The same weights serve as the value's Jacobian with respect to those knots.
 */
#include "calibcore/spline/rd_spline.hpp"

namespace calibcore {

template <int DIM, int N, typename Scalar>
RdSpline<DIM, N, Scalar>::RdSpline(std::int64_t spacing_ns, std::int64_t start_t_ns)
    : spacing_ns_(spacing_ns), start_t_ns_(start_t_ns) {
    const Eigen::VectorXd powers = spline_inverse_spacing_powers(spacing_ns, N);
    // Entry d scales a derivative of order d; e.g. a 0.1 s spacing multiplies first derivatives by
    // 10.
    for (int k = 0; k < N; ++k) inv_spacing_powers_[std::size_t(k)] = Scalar(powers[k]);
}

// w = (1/dt)^d · M · p_d(u); value = Σ w_i · knot[s + i].
template <int DIM, int N, typename Scalar>
template <int Derivative>
typename RdSpline<DIM, N, Scalar>::VecD RdSpline<DIM, N, Scalar>::evaluate(
    std::int64_t time_ns, JacobianStruct* J) const {
    const SplineSegment segment = spline_segment(time_ns, start_t_ns_, spacing_ns_, knots_.size());
    const SplineVector weights = inv_spacing_powers_[Derivative] * spline_blending_matrices().blending *
        spline_polynomial_basis(Derivative, segment.u);
    const std::size_t s = std::size_t(segment.first_knot);
    VecD value = VecD::Zero();
    for (int i = 0; i < N; ++i) value += Scalar(weights[i]) * knots_[s + std::size_t(i)];
    // The value is linear in the knots, so each weight is that knot's Jacobian, and all of them
    // share one start index.
    if (J) {
        J->start_idx = s;
        for (int i = 0; i < N; ++i) J->knot_weights[std::size_t(i)] = Scalar(weights[i]);
    }
    return value;
}

template class RdSpline<3, 5, double>;
template RdSpline<3, 5, double>::VecD RdSpline<3, 5, double>::evaluate<0>(std::int64_t, JacobianStruct*) const;
template RdSpline<3, 5, double>::VecD RdSpline<3, 5, double>::evaluate<1>(std::int64_t, JacobianStruct*) const;
template RdSpline<3, 5, double>::VecD RdSpline<3, 5, double>::evaluate<2>(std::int64_t, JacobianStruct*) const;

}  // namespace calibcore
