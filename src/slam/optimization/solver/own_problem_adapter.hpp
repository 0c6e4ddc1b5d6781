// The engine's own implementation of slam::ProblemAdapter: a sparse
// Schur-complement Levenberg-Marquardt solver (optimizer.hpp) over the
// residual evaluators of the factor store, in single or double precision.
//
// Ordering. Variable blocks are laid out group by group, in the order added
// within each group:
//   [pose group | camera group | IMU group | points]
// the pose group being the blocks of addPoseBlocks and the IMU states added
// with keptWithPoses, the camera group those of addPoseAndIntrinsicsBlocks,
// the IMU group the other IMU states. The first two groups are kept in the
// reduced system, the IMU group is eliminated as one dense block (declared by
// finalize()), every point on its own. The ordering is fixed by the first
// residual block or by finalize(), whichever comes first; a variable block
// registered after that is refused (internal check). Constant blocks take no
// place: they are read from the caller's memory at every evaluation.
//
// State and costs. The state vector and the caller's blocks are double in
// both precisions; the single-precision twin evaluates residuals, Jacobians
// and normal equations in float. An orientation block is updated q ⊗ Exp(2τ)
// (quaternion_routines.hpp). The cost the solver minimises (and reports) is
// ½·Σ_k ρ_k(|r_k|²) in double, the function its normal equations linearise
// and Ceres' cost of the same problem: the reprojection blocks' costs as
// they report them (½·ρ, residual_evaluation.hpp), every other block's
// plain squared norm halved. residualBlockCost gives each block's own value.
//
// solve(maxIterations, initialDamping) returns
//   2  failure: a numerical failure, no iteration, or a final cost above 1e10;
//   1  no variable parameter, no accepted step, or a final cost not below
//      the initial one (a problem converged from the start included);
//   0  the final cost is below the initial one.
// marginalize(kept, damping, prior) leaves an information-form prior on the
// kept blocks, which must be exactly the first blocks of the ordering (in any
// order; internal check otherwise), with the points and the IMU group
// eliminated and every other kept-part block marginalised out. Its vector is
// the solver's right-hand side −Jᵀr there; added back with
// addMarginalizationPrior it is evaluated as in marginalization_prior.hpp.
// A prior whose sizes do not fit its blocks (or with a block of more than 9
// values) is refused when added (check kPriorDoesNotFit).
//
// Refused: addNormalPrior ("Quorvane error: x:329"), the variable-camera
// reprojection kinds (x:324, x:319), and robust pose-graph constraints (the
// own solver cannot register their switch-weight block; the Ceres back end
// takes them). An unregistered block address in a record is an internal
// check.
#ifndef QUORVANE_SLAM_OPTIMIZATION_SOLVER_OWN_PROBLEM_ADAPTER_HPP
#define QUORVANE_SLAM_OPTIMIZATION_SOLVER_OWN_PROBLEM_ADAPTER_HPP

#include <memory>

#include "slam/optimization/problem/problem_adapter.hpp"

namespace odometry {
struct Parameters;
}

namespace aft {

// Internal checks of the own adapter ("Quorvane error: x:N").
enum OwnAdapterCheck : int {
    kUnknownBlockAddress = 9110,  // a record names a block that was not registered
    kBlockAfterOrdering = 9111,   // a variable block registered after the ordering was fixed
    kKeptBlocksNotFirst = 9112,   // marginalisation's kept blocks are not the first of the ordering
    kPriorDoesNotFit = 9113,      // a marginalisation prior's sizes differ from its blocks'
};

// The own adapter, single precision when the parameters' singlePrecisionSolver
// is set, else double; the optimiser type goes to aft::Optimizer::build.
std::unique_ptr<slam::ProblemAdapter> buildProblemAdapter(const odometry::Parameters& parameters, int optimizerType);

// The optimiser type of an adapter made by buildProblemAdapter (1), -1 for
// any other adapter.
int getProblemAdapterType(const slam::ProblemAdapter& adapter);

}  // namespace aft

#endif
