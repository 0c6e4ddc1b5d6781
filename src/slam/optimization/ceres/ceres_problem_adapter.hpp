// The Ceres back end of slam::ProblemAdapter: every add operation turns one
// residual record into a Ceres cost function (generic_ceres_error_term.hpp,
// variable_intrinsics_cost_functions.hpp), a ceres::NormalPrior or parameter
// block declarations on one ceres::Problem, and returns the Ceres residual
// block's handle as the residual id (0 for none). Parameter blocks are the
// caller's storage, so solve() writes its result in place.
//
// Blocks: positions, camera positions and points 3 values; orientations 4
// (x, y, z, w) with Ceres' EigenQuaternionManifold; IMU states 9 (the
// keptWithPoses flag is ignored); intrinsics their count (not declared at
// all when flagged fixed); a robust pose-graph constraint's switch weight 1,
// bounded to [0, 1]. With planarKeyFrames, key-frame positions keep their
// z coordinate (a subset manifold). The reprojection kinds (0, 1 and the
// two variable-intrinsics records) take the Huber loss of threshold
// reprojectionHuberThreshold (none when it is not positive, as in the own
// solver); every other kind takes no loss.
//
// solve(maxIterations, initialDamping) runs ceres::Solve with solverOptions()
// and then renormalises every orientation block in the order declared: a
// squared norm below 1e-6 or above 1e6 returns 2 at once (the later blocks
// left as the solver wrote them). Otherwise 2 when the solver neither
// converged nor ran out of iterations, or its final cost exceeds 1e10; 0
// when the final cost is below the initial one; 1 else.
//
// residualBlockCost is ½|r|² of one block at the current values without its
// loss (Ceres' cost convention); +∞ when its evaluation fails; an id this
// adapter did not hand out since the last clear() throws std::out_of_range.
// debugEvaluate gives the dense Jacobian (over the tangent spaces of the
// declared variable blocks, in declaration order), residuals, JᵀJ and the
// negative gradient, losses applied, and returns the cost.
//
// Refused: addMarginalizationPrior ("Quorvane error: x:354") and marginalize
// ("Quorvane error: x:414"). finalize, evaluate and reserved do nothing.
#ifndef QUORVANE_SLAM_OPTIMIZATION_CERES_CERES_PROBLEM_ADAPTER_HPP
#define QUORVANE_SLAM_OPTIMIZATION_CERES_CERES_PROBLEM_ADAPTER_HPP

#include <memory>

#include <ceres/problem.h>
#include <ceres/solver.h>

#include "slam/optimization/problem/problem_adapter.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {
namespace optimization {

class CeresProblemAdapter : public ProblemAdapter {
public:
    // Reads the noise parameters and planarKeyFrames (std::invalid_argument
    // for noise values the noise parameters refuse).
    static std::unique_ptr<CeresProblemAdapter> build(const odometry::Parameters& parameters);

    // The problem as built so far.
    virtual const ceres::Problem& problem() const = 0;
    // The summary of the last solve ("ceres::Solve was not called." before).
    virtual const ceres::Solver::Summary& summary() const = 0;
};

// The options of solve(): the library's defaults (Levenberg-Marquardt trust
// region, sparse normal Cholesky, one thread), DENSE_SCHUR instead when
// denseSchur (solve asks for it whenever map points are variable, with or
// without variable velocity and bias blocks: on a loop of key frames with
// hundreds of points the sparse normal Cholesky took seconds), at most maxIterations iterations, and the initial trust-region
// radius 1/initialDamping when initialDamping > 0 (at most the largest
// radius, which Ceres would refuse to exceed), the largest radius when
// it is 0, the default (1e4) when it is negative (or NaN).
ceres::Solver::Options ceresSolverOptions(int maxIterations, double initialDamping, bool denseSchur);

}  // namespace optimization
}  // namespace slam

#endif
