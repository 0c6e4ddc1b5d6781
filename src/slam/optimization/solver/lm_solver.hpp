// aft::LMSolver<T>: the Levenberg-Marquardt driver of the own solver. Each
// step() is one iteration on an aft::LMProblem<T> (the Schur-complement
// optimiser): linearise when needed, solve the damped normal equations,
// apply the step to the caller's parameter blocks, evaluate the new cost,
// accept or reject, and adapt the damping λ:
//   accepted (new cost ≤ cost):  λ ← λ / 10, the new values stay;
//   rejected (otherwise, NaN included): λ ← λ · 10, the values from before the
//     step are written back exactly, and the next step re-solves the same
//     normal equations with the larger λ.
// A failed solve counts as a rejected step with twice the cost. Ten
// consecutive rejections (or a λ of 0) stop the iteration for good (until
// the next resize). A cost below 1e-6 counts as converged. Costs are those
// of the problem: sums of the residual blocks' costs, in T.
#ifndef QUORVANE_SLAM_OPTIMIZATION_SOLVER_LM_SOLVER_HPP
#define QUORVANE_SLAM_OPTIMIZATION_SOLVER_LM_SOLVER_HPP

#include <memory>

#include <Eigen/Core>

namespace aft {

// What the driver needs of the optimiser it iterates on.
template <typename T>
class LMProblem {
public:
    using Vector = Eigen::Matrix<T, Eigen::Dynamic, 1>;

    virtual ~LMProblem() = default;
    // Loads the caller's current values into x and returns the cost; with
    // `relinearize` the normal equations are rebuilt there, otherwise those
    // of the last linearisation stay. A negative cost reports a failure.
    virtual T linearize(Eigen::VectorXd& x, bool relinearize) = 0;
    virtual void setDamping(double lambda) = 0;
    // Called after a rejected step with the damping in force for that step.
    virtual void afterRejection(double damping) = 0;
    // The damped step of the current normal equations; false when there is
    // no usable step.
    virtual bool solveStep(Vector& step) = 0;
    // Writes x ⊞ step into the caller's parameter blocks.
    virtual void applyStep(const Eigen::VectorXd& x, const Vector& step) = 0;
};

template <typename T>
class LMSolver {
public:
    // Driver status; the values are the ones the step results report.
    enum Status : int {
        RUNNING = 1,
        CONVERGED = 2,          // cost below the threshold
        NUMERICAL_FAILURE = 3,  // a negative or NaN cost
        STOPPED = 4,            // too many consecutive rejections; sticky
    };

    struct StepResult {
        int status = 0;  // the driver's status after the step
        bool accepted = false;
        double costBefore = -1;  // -1: not computed
        double costAfter = -1;
    };

    // A driver over `problem`, which must outlive it. Size it with resize().
    static std::unique_ptr<LMSolver> build(LMProblem<T>& problem);

    virtual ~LMSolver() = default;
    // Starts a new problem: vectors sized (reallocated only when a size
    // changes), no rejections, λ = 0.01, status RUNNING, relinearise.
    virtual void resize(int numParameters, int numTangentParameters) = 0;
    virtual void setDamping(T lambda) = 0;
    virtual StepResult step() = 0;
};

extern template class LMSolver<float>;
extern template class LMSolver<double>;

}  // namespace aft

#endif
