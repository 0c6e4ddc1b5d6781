#include "calibcore/spline/so3_spline.hpp"

#include "util/lie_group.hpp"

namespace calibcore {

template <int N, typename Scalar>
So3Spline<N, Scalar>::So3Spline(std::int64_t spacing_ns, std::int64_t start_t_ns)
    : spacing_ns_(spacing_ns), start_t_ns_(start_t_ns) {
    const Eigen::VectorXd powers = spline_inverse_spacing_powers(spacing_ns, N - 1);
    for (int k = 0; k < N - 1; ++k) inv_spacing_powers_[std::size_t(k)] = Scalar(powers[k]);
}

template <int N, typename Scalar>
typename So3Spline<N, Scalar>::Vec3 So3Spline<N, Scalar>::knot_delta(std::size_t s, int i) const {
    const std::size_t k = s + std::size_t(i);
    return util::logSO3<Scalar>(knots_[k].conjugate() * knots_[k + 1]);
}

// R(t) = R_s · Π Exp(c_{i+1}·δ_i). A left increment ε of knot s+i+1 changes
// δ_i by Jl⁻¹(δ_i)·R_{s+i}ᵀ·ε (and one of knot s+i by minus that), which
// moves factor i by Jl(c·δ_i)·c·(…); carried to the left of the product by
// the partial result so far, R(res). Knot s+i collects the term of δ_{i−1}
// minus that of δ_i.
template <int N, typename Scalar>
typename So3Spline<N, Scalar>::Rotation So3Spline<N, Scalar>::evaluate(std::int64_t time_ns, JacobianStruct* J) const {
    const SplineSegment segment = spline_segment(time_ns, start_t_ns_, spacing_ns_, knots_.size());
    const SplineVector c = spline_blending_matrices().cumulative_blending * spline_polynomial_basis(0, segment.u);
    const std::size_t s = std::size_t(segment.first_knot);
    Rotation result = knots_[s];
    Mat3 H = Mat3::Identity();
    if (J) J->start_idx = s;
    for (int i = 0; i < N - 1; ++i) {
        const Vec3 delta = knot_delta(s, i);
        const Vec3 kdelta = Scalar(c[i + 1]) * delta;
        if (J) {
            J->knot_jacobians[std::size_t(i)] = H;
            H = Scalar(c[i + 1]) * result.toRotationMatrix() * util::leftJacobianSO3<Scalar>(kdelta) *
                util::leftJacobianInverseSO3<Scalar>(delta) * knots_[s + std::size_t(i)].toRotationMatrix().transpose();
            J->knot_jacobians[std::size_t(i)] -= H;
        }
        result = result * util::expSO3<Scalar>(kdelta);
    }
    if (J) J->knot_jacobians[N - 1] = H;
    return result;
}

// ω = Σ_i Exp(−c_{i+1}δ_i)…: each step rotates the rate so far into the
// next factor's frame and adds that factor's own rate dc_{i+1}·δ_i.
template <int N, typename Scalar>
typename So3Spline<N, Scalar>::Vec3 So3Spline<N, Scalar>::velocityBody(std::int64_t time_ns) const {
    const SplineSegment segment = spline_segment(time_ns, start_t_ns_, spacing_ns_, knots_.size());
    const SplineMatrix& Mc = spline_blending_matrices().cumulative_blending;
    const SplineVector c = Mc * spline_polynomial_basis(0, segment.u);
    const SplineVector dc = double(inv_spacing_powers_[1]) * Mc * spline_polynomial_basis(1, segment.u);
    const std::size_t s = std::size_t(segment.first_knot);
    Vec3 omega = Vec3::Zero();
    for (int i = 0; i < N - 1; ++i) {
        const Vec3 delta = knot_delta(s, i);
        omega = util::expSO3<Scalar>(Vec3(-Scalar(c[i + 1]) * delta)) * omega;
        omega += Scalar(dc[i + 1]) * delta;
    }
    return omega;
}

// The same rate with its knot Jacobians. A right increment of δ_i caused by
// knot s+i+1 is Jr⁻¹(δ_i)·R_{s+i+1}ᵀ·ε; D_i is the rate's derivative by it,
// through the added term dc·δ_i and through the rotation Exp(−c·δ_i) of the
// rate accumulated before it, both carried by the later factors (A).
template <int N, typename Scalar>
typename So3Spline<N, Scalar>::Vec3 So3Spline<N, Scalar>::velocityBody(std::int64_t time_ns, JacobianStruct* J) const {
    constexpr int M = N - 1;
    const SplineSegment segment = spline_segment(time_ns, start_t_ns_, spacing_ns_, knots_.size());
    const SplineMatrix& Mc = spline_blending_matrices().cumulative_blending;
    const SplineVector c = Mc * spline_polynomial_basis(0, segment.u);
    const SplineVector dc = double(inv_spacing_powers_[1]) * Mc * spline_polynomial_basis(1, segment.u);
    const std::size_t s = std::size_t(segment.first_knot);

    std::array<Vec3, M> delta;
    std::array<Mat3, M> Jinv, Jk, Racc;
    std::array<Rotation, M> E;
    Rotation A = Rotation::Identity();
    for (int i = M - 1; i >= 0; --i) {
        const std::size_t k = std::size_t(i);
        delta[k] = knot_delta(s, i);
        Jinv[k] = util::rightJacobianInverseSO3<Scalar>(delta[k]) * knots_[s + k + 1].toRotationMatrix().transpose();
        const Vec3 kdelta = Scalar(c[i + 1]) * delta[k];
        Jk[k] = util::rightJacobianSO3<Scalar>(Vec3(-kdelta));
        Racc[k] = A.toRotationMatrix();
        E[k] = util::expSO3<Scalar>(Vec3(-kdelta));
        A = A * E[k];
    }

    std::array<Mat3, M> D;
    D[0] = Scalar(dc[1]) * Racc[0] * Jinv[0];
    Vec3 omega = Scalar(dc[1]) * delta[0];
    for (int i = 1; i < M; ++i) {
        const std::size_t k = std::size_t(i);
        D[k] =
            (Racc[k - 1] * util::hat<Scalar>(omega) * Jk[k] * Scalar(c[i + 1]) + Racc[k] * Scalar(dc[i + 1])) * Jinv[k];
        omega = E[k] * omega;
        omega += Scalar(dc[i + 1]) * delta[k];
    }

    if (J) {
        J->start_idx = s;
        for (Mat3& block : J->knot_jacobians) block.setZero();
        for (std::size_t k = 0; k < std::size_t(M); ++k) {
            J->knot_jacobians[k] -= D[k];
            J->knot_jacobians[k + 1] += D[k];
        }
    }
    return omega;
}

template class So3Spline<5, double>;

}  // namespace calibcore
