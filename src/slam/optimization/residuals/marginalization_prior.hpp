// Evaluation of the marginalisation prior (kind 17), the linear prior over a
// list of blocks that marginalising variables out of a problem leaves behind
// (slam::MarginalizationPrior, made by ProblemAdapter::marginalize).
//
// Block k of the list has the local tangent offset τ_k (its rows and columns
// of the prior's matrix, its segment of the vector) and the local ambient
// offset α_k (its segment of the linearisation point l), both running sums
// over the blocks before it; the callback is addressed with the block's own
// solver tangent offset. Its deviation from the linearisation point is
//   δ_k = ½·Log(conj(l_k) ⊗ v_k)   for an orientation (the inverse of the
//                                  solver's update v = l ⊗ Exp(2δ)),
//   δ_k = v_k − l_k                otherwise,
// computed in double (then converted in the float instance).
//
// Information form (status 0), H = matrix (N x N), b = vector: b is the
// solver's right-hand side −Jᵀr at the linearisation point, as marginalize
// stores it. The prior stands for the cost of the marginalised residuals,
//   cost = δᵀ·H·δ − 2·bᵀ·δ     (0 at the linearisation point),
// in the solver's cost scale Σ|r|². It adds no residual rows; with a
// callback every variable block i receives its normal-equation blocks at the
// current δ, with respect to the solver's step τ (A_k = dδ_k/dτ_k: the
// identity except for an orientation away from its linearisation point):
//   addHessianBlock(i, j, A_iᵀ·H_ij·A_j)       for every variable block j,
//   addGradientBlock(i, A_iᵀ·(b_i − Σ_j H_ij·δ_j)),
// the Gauss-Newton matrix and negative half gradient of the evaluated cost,
// so that the solver linearises the function it evaluates at every iteration
// (at the linearisation point: H_ij and b_i as stored). A constant block has
// no solver offset: it receives nothing, but its deviation stays in the cost
// and in the other blocks' gradients.
//
// Square-root form (status 1), J = matrix (M x N), r0 = vector: row m is a
// residual block of size 1 at row offset rowOffset + m,
//   r_m = r0[m] + J_m·δ,
// with one addJacobianBlock per variable block: J_m's segment, times
// dδ/dv·P (P the plus-Jacobian) for an orientation. cost = Σ_m r_m².
//
// Any other status throws "Quorvane error: x:878". The prior's sizes must
// match its blocks (the adapter checks when the prior is added); every
// block's ambient size is at most 9.
#ifndef QUORVANE_SLAM_OPTIMIZATION_RESIDUALS_MARGINALIZATION_PRIOR_HPP
#define QUORVANE_SLAM_OPTIMIZATION_RESIDUALS_MARGINALIZATION_PRIOR_HPP

#include "slam/map/map_records.hpp"
#include "slam/optimization/problem/optimization_problem.hpp"
#include "slam/optimization/residuals/parameter_block_entry.hpp"

namespace aft {

// The prior's blocks are table[entries[0]], ..., table[entries[count − 1]]
// (indices checked by the caller); x is the solver's state vector. Returns
// the cost; a null callback asks for the cost alone.
template <typename T>
T evaluateMarginalizationPrior(const slam::MarginalizationPrior& prior, int rowOffset, const double* x,
    const ParameterBlockEntry* table, const int* entries, int count,
    typename OptimizationProblem<T>::ResidualBlockCallback* callback);

// Whether a prior's sizes fit blocks of these tangent and ambient totals:
// N = tangentTotal columns (and rows in the information form), a vector of
// N (information form) or one value per row (square-root form), and a
// linearisation point of ambientTotal values. The status is not tested.
bool marginalizationPriorFits(const slam::MarginalizationPrior& prior, int tangentTotal, int ambientTotal);

// The largest ambient size of a block in a prior.
constexpr int kLargestPriorBlock = 9;

extern template float evaluateMarginalizationPrior<float>(const slam::MarginalizationPrior&, int, const double*,
    const ParameterBlockEntry*, const int*, int, OptimizationProblem<float>::ResidualBlockCallback*);
extern template double evaluateMarginalizationPrior<double>(const slam::MarginalizationPrior&, int, const double*,
    const ParameterBlockEntry*, const int*, int, OptimizationProblem<double>::ResidualBlockCallback*);

}  // namespace aft

#endif
