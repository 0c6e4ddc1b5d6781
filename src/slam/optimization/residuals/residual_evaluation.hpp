// The residual evaluation frame of the own solver: the entry that evaluates
// one stored residual block, aft::evaluateResidualBlock<Kind, T>.
//
// An entry turns the solver's state vector x (doubles) and the block's
// parameter-block entries into the inputs of the kind's evaluator, runs it
// once (with Jacobian buffers for exactly the variable blocks, and none at all
// without a callback), and reports to the callback:
//   beginBlock(residual, size, rowOffset)
//   addJacobianBlock for every variable block, in block order, through the
//     emitters (quaternion blocks reduced to their 3 tangent columns)
//   endBlock
// (the single-block priors of kinds 6, 7 and 13 send nothing at all when
// their block is constant). It returns the block's cost: the plain squared norm of the residual, except
// for the robust (reprojection) kinds, which return half the robustified
// squared norm ½·ρ(s) and hand the solver the loss-corrected residual and
// Jacobians. The Huber threshold is the noise parameters'
// reprojectionHuberThreshold; 0 or less selects the trivial loss.
//
// Every buffer lives on the stack; float and double are the two instances,
// the state staying double in both.
#ifndef QUORVANE_SLAM_OPTIMIZATION_RESIDUALS_RESIDUAL_EVALUATION_HPP
#define QUORVANE_SLAM_OPTIMIZATION_RESIDUALS_RESIDUAL_EVALUATION_HPP

#include <utility>

#include "slam/optimization/problem/optimization_problem.hpp"
#include "slam/optimization/residuals/jacobian_emitters.hpp"
#include "slam/optimization/residuals/loss_functions.hpp"
#include "slam/optimization/residuals/parameter_block_entry.hpp"
#include "slam/optimization/residuals/residual_kinds.hpp"

namespace aft {

template <typename T>
using ResidualBlockCallback = typename OptimizationProblem<T>::ResidualBlockCallback;

namespace detail {

template <typename T, int R>
T squaredNorm(const T* r) {
    T s = T(0);
    for (int i = 0; i < R; ++i) s += r[i] * r[i];
    return s;
}

template <typename Kind, typename T, int... A, std::size_t... I>
T evaluateFixedShape(BlockSizes<A...>, std::index_sequence<I...>, const Kind& record, int rowOffset, const double* x,
    const ParameterBlockEntry* const* entries, const slam::optimization::NoiseParameters& noise,
    ResidualBlockCallback<T>* callback) {
    using Traits = ResidualKind<Kind>;
    using Blocks = typename Traits::Blocks;
    constexpr int R = Traits::residualSize;
    constexpr int N = Blocks::count;

    const ParameterBlockRef blocks[N] = {makeParameterBlockRef(*entries[I], x)...};
    const double* values[N] = {blocks[I].values...};
    T residual[R];
    T jacobianStorage[R * Blocks::total];
    T* jacobians[N] = {(blocks[I].constant ? nullptr : jacobianStorage + R * Blocks::offsets[I])...};
    Traits::template evaluate<T>(record, &noise, values, residual, callback != nullptr ? jacobians : nullptr);
    const T s = squaredNorm<T, R>(residual);

    if constexpr (Traits::robust) {
        LossResult<T> loss;
        const T c = static_cast<T>(noise.reprojectionHuberThreshold);
        const bool wantJacobians = callback != nullptr;
        if (c > T(0)) {
            huberLoss<T>(loss, s, wantJacobians, c);
        } else {
            trivialLoss<T>(loss, s, wantJacobians);
        }
        if (callback == nullptr) return loss.cost;
        T scaled[R];
        for (int i = 0; i < R; ++i) scaled[i] = residual[i] * loss.residualScaling;
        callback->beginBlock({scaled, R, rowOffset});
        const LossEmitterContext<T> context{callback, &loss, residual};
        (emitCorrectedJacobianBlock<T, R, A>(context, blocks[I], jacobians[I]), ...);
        callback->endBlock();
        return loss.cost;
    } else {
        if (callback == nullptr) return s;
        if constexpr (Traits::silentWhenConstant) {
            if ((blocks[I].constant && ...)) return s;
        }
        const typename OptimizationProblem<T>::ResidualInfo info{residual, R, rowOffset};
        callback->beginBlock(info);
        const EmitterContext<T> context{&info, callback};
        (emitJacobianBlock<T, R, A>(context, blocks[I], jacobians[I]), ...);
        callback->endBlock();
        return s;
    }
}

}  // namespace detail

// The entry of one residual block of a fixed-shape kind. `entries` holds the
// record's `count` parameter-block entries in block order (the fixed-shape
// kinds do not read `count`); `callback` may be null for the cost alone.
template <typename Kind, typename T>
T evaluateResidualBlock(const Kind& record, int rowOffset, const double* x, const ParameterBlockEntry* const* entries,
    int /*count*/, const slam::optimization::NoiseParameters& noise, ResidualBlockCallback<T>* callback) {
    using Blocks = typename ResidualKind<Kind>::Blocks;
    return detail::evaluateFixedShape<Kind, T>(
        Blocks{}, std::make_index_sequence<Blocks::count>{}, record, rowOffset, x, entries, noise, callback);
}

}  // namespace aft

#endif
