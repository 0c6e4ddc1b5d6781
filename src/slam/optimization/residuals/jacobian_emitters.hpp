// Jacobian block emitters: hand one parameter block's Jacobian, as an
// evaluator wrote it (row-major, residual size R x ambient size A), to the
// solver's callback in the form the solver works in:
//  - nothing for a constant block;
//  - J·P for a block with a manifold (P its plus-Jacobian, A x n, n read from
//    the entry: 3 for a quaternion), so a quaternion block reaches the
//    callback as R x 3;
//  - J itself otherwise, without a copy.
// The loss-aware member also applies the robust-loss correction of the
// reprojection kinds (loss_functions.hpp) to the emitted matrix.
#ifndef QUORVANE_SLAM_OPTIMIZATION_RESIDUALS_JACOBIAN_EMITTERS_HPP
#define QUORVANE_SLAM_OPTIMIZATION_RESIDUALS_JACOBIAN_EMITTERS_HPP

#include "slam/optimization/problem/optimization_problem.hpp"
#include "slam/optimization/residuals/loss_functions.hpp"
#include "slam/optimization/residuals/parameter_block_entry.hpp"

namespace aft {

template <typename T>
struct EmitterContext {
    const typename OptimizationProblem<T>::ResidualInfo* info = nullptr;  // the current residual block
    typename OptimizationProblem<T>::ResidualBlockCallback* callback = nullptr;
};

template <typename T>
struct LossEmitterContext {
    typename OptimizationProblem<T>::ResidualBlockCallback* callback = nullptr;
    const LossResult<T>* loss = nullptr;
    const T* residual = nullptr;  // the unscaled residual, R values
};

namespace detail {

// out (R x n, row-major) = J (R x A, row-major) · P (A x n, column-major
// doubles), in T: the float members convert P to float first.
template <typename T, int R, int A>
int multiplyPlusJacobian(const T* J, const ParameterBlockEntry& entry, T* out) {
    const int n = static_cast<int>(entry.plusJacobian.cols());
    T P[A * 4];
    for (int c = 0; c < n; ++c) {
        for (int a = 0; a < A; ++a) P[c * A + a] = static_cast<T>(entry.plusJacobian(a, c));
    }
    for (int r = 0; r < R; ++r) {
        for (int c = 0; c < n; ++c) {
            T sum = T(0);
            for (int a = 0; a < A; ++a) sum += J[r * A + a] * P[c * A + a];
            out[r * n + c] = sum;
        }
    }
    return n;
}

// The loss correction of an R x n row-major matrix M, column by column:
// α/s ≤ 0: M_j ← √ρ'·M_j (skipped when √ρ' is exactly 1);
// else:    M_j ← √ρ'·M_j − √ρ'·(α/s)·(r·M_j)·r.
template <typename T, int R>
void correctForLoss(const LossEmitterContext<T>& context, T* M, int n) {
    const LossResult<T>& loss = *context.loss;
    const T* r = context.residual;
    if (loss.alphaOverSquaredNorm <= T(0)) {
        if (loss.sqrtRho1 == T(1)) return;
        for (int i = 0; i < R * n; ++i) M[i] *= loss.sqrtRho1;
        return;
    }
    for (int c = 0; c < n; ++c) {
        T dot = T(0);
        for (int i = 0; i < R; ++i) dot += r[i] * M[i * n + c];
        const T t = -loss.sqrtRho1 * loss.alphaOverSquaredNorm * dot;
        for (int i = 0; i < R; ++i) M[i * n + c] = loss.sqrtRho1 * M[i * n + c] + t * r[i];
    }
}

}  // namespace detail

template <typename T, int R, int A>
void emitJacobianBlock(const EmitterContext<T>& context, const ParameterBlockRef& block, const T* J) {
    if (block.constant) return;
    const ParameterBlockEntry& entry = *block.entry;
    using View = typename OptimizationProblem<T>::JacobianBlockView;
    if (entry.isQuaternion) {
        T product[R * 4];
        const int n = detail::multiplyPlusJacobian<T, R, A>(J, entry, product);
        context.callback->addJacobianBlock(View{product, R, n, entry.tangentOffset});
        return;
    }
    context.callback->addJacobianBlock(View{J, R, A, entry.tangentOffset});
}

// J may be corrected in place.
template <typename T, int R, int A>
void emitCorrectedJacobianBlock(const LossEmitterContext<T>& context, const ParameterBlockRef& block, T* J) {
    if (block.constant) return;
    const ParameterBlockEntry& entry = *block.entry;
    using View = typename OptimizationProblem<T>::JacobianBlockView;
    if (entry.isQuaternion) {
        T product[R * 4];
        const int n = detail::multiplyPlusJacobian<T, R, A>(J, entry, product);
        detail::correctForLoss<T, R>(context, product, n);
        context.callback->addJacobianBlock(View{product, R, n, entry.tangentOffset});
        return;
    }
    detail::correctForLoss<T, R>(context, J, A);
    context.callback->addJacobianBlock(View{J, R, A, entry.tangentOffset});
}

}  // namespace aft

#endif
