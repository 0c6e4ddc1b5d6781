// aft::Optimizer: the own solver's optimiser front. It takes an
// aft::OptimizationProblem<T>, runs Levenberg-Marquardt iterations on it
// (lm_solver.hpp), marginalises it into a linear prior and gives dense debug
// views.
//
// Its core linearises the problem by receiving every residual block's
// Jacobian blocks through the ResidualBlockCallback and accumulates the
// normal equations J^T·J·δ = −J^T·r block by block, lower triangle only, into
// an aft::SchurMatrix, which solves them by the Schur complement on the
// reduced camera system: the pose and camera blocks (the problem's kept
// part) are kept, the IMU group (the last parameter group of kind 1) is
// eliminated as one dense block and every map point on its own.
//
// A single-precision optimiser takes float problems and works in float
// throughout (Jacobians, normal equations, Schur matrix); a double one takes
// double problems. The state vector and the caller's blocks are double in
// both. One thread at a time.
#ifndef QUORVANE_SLAM_OPTIMIZATION_SOLVER_OPTIMIZER_HPP
#define QUORVANE_SLAM_OPTIMIZATION_SOLVER_OPTIMIZER_HPP

#include <memory>

#include <Eigen/Core>

#include "slam/optimization/problem/optimization_problem.hpp"

namespace aft {

class Optimizer {
public:
    struct Summary {
        // Values of `status`.
        enum Status : int {
            CONVERGED = 1,            // cost below the threshold
            ITERATION_LIMIT = 2,      // still improving after maxIterations
            TOO_MANY_REJECTIONS = 3,  // stopped after consecutive rejected steps
            FAILED = 4,               // numerical failure, or no iteration
        };
        int status = 0;
        int iterations = 0;       // steps run
        int rejected = 0;         // steps rejected
        double initialCost = -1;  // cost before the first step
        double finalCost = -1;    // after the last accepted step, else before the last step
    };

    // The Schur-complement optimiser (types 0 and 1) in single or double
    // precision. Type 2 throws "Quorvane error: x:131", any other type
    // "Quorvane error: not supported".
    static std::unique_ptr<Optimizer> build(bool singlePrecision, int optimizerType);

    virtual ~Optimizer() = default;

    // Attaches a problem (not owned; it must stay alive while attached) and
    // restarts the driver: λ = 0.01, or `damping` unless it is -1. True when
    // the problem has variable parameters. The twin of the other precision
    // throws "Quorvane error: x:38".
    virtual bool setProblem(OptimizationProblem<double>& problem, double damping) = 0;
    virtual bool setProblem(OptimizationProblem<float>& problem, float damping) = 0;

    // Loads the current values into x (resized), linearises the whole
    // problem and leaves in hessian and rhs the prior on the tangent
    // positions first .. first+count−1 of the kept part (SchurMatrix::
    // marginalizeToPrior) with every diagonal block damped by `damping`.
    // False on a negative (or NaN) cost or a failed factorisation.
    virtual bool marginalize(
        int first, int count, float damping, Eigen::MatrixXd& hessian, Eigen::VectorXd& rhs, Eigen::VectorXd& x) = 0;

    // Up to maxIterations Levenberg-Marquardt steps on the attached problem.
    virtual Summary solve(int maxIterations) = 0;

    // Dense views at the current values, each output optional: the Jacobian
    // (residuals x tangent parameters) and residual vector as the residual
    // blocks report them (an information-form prior adds to neither), the
    // reduced matrix of the kept values (damped with the Schur matrix's last
    // damping) and the gradient −J^T·r. Returns the cost.
    virtual double debugEvaluate(Eigen::MatrixXd* jacobian, Eigen::VectorXd* residuals, Eigen::MatrixXd* reducedHessian,
        Eigen::VectorXd* gradient) = 0;

    // 1: the Schur-complement optimiser.
    virtual int getType() const = 0;
};

}  // namespace aft

#endif
