#include "slam/optimization/solver/lm_solver.hpp"

namespace aft {
namespace {

template <typename T>
class LMSolverImpl final : public LMSolver<T> {
public:
    using Base = LMSolver<T>;
    using StepResult = typename Base::StepResult;
    using Vector = typename LMProblem<T>::Vector;

    explicit LMSolverImpl(LMProblem<T>& problem) : problem_(problem) {}

    void resize(int numParameters, int numTangentParameters) override {
        if (step_.size() != numTangentParameters) {
            step_.resize(numTangentParameters);
            zeroStep_.setZero(numTangentParameters);
        }
        if (x_.size() != numParameters) {
            x_.resize(numParameters);
            candidate_.resize(numParameters);
        }
        rejections_ = 0;
        damping_ = kStartDamping;
        status_ = Base::RUNNING;
        relinearize_ = true;
    }

    void setDamping(T lambda) override { damping_ = static_cast<double>(lambda); }

    StepResult step() override;

private:
    static constexpr double kDampingFactor = 10.0;  // divisor after an accepted step, multiplier after a rejected one
    static constexpr double kMaxRejections = 10.0;  // consecutive rejections that stop the iteration
    static constexpr double kStartDamping = 0.01;
    static constexpr double kCostThreshold = 1e-6;  // a cost below it counts as converged

    // Writes the values from before the step back into the caller's blocks.
    void restore() { problem_.applyStep(x_, zeroStep_); }

    LMProblem<T>& problem_;
    int rejections_ = 0;
    double damping_ = kStartDamping;
    int status_ = 0;
    bool relinearize_ = true;
    Vector step_;
    Vector zeroStep_;
    Eigen::VectorXd x_;          // values at the linearisation point
    Eigen::VectorXd candidate_;  // values after a step
};

template <typename T>
typename LMSolverImpl<T>::StepResult LMSolverImpl<T>::step() {
    if (status_ == Base::STOPPED) return {Base::STOPPED, false, -1, -1};
    const T cost = problem_.linearize(x_, relinearize_);
    // A NaN cost fails here as a negative one does: no step can improve it.
    if (!(cost >= T(0))) {
        status_ = Base::NUMERICAL_FAILURE;
        return {status_, false, -1, -1};
    }
    if (cost < static_cast<T>(kCostThreshold)) {
        status_ = Base::CONVERGED;
        return {status_, true, static_cast<double>(cost), -1};
    }

    problem_.setDamping(static_cast<double>(static_cast<T>(damping_)));
    const bool solved = problem_.solveStep(step_);
    T newCost;
    if (solved) {
        problem_.applyStep(x_, step_);
        newCost = problem_.linearize(candidate_, false);
        if (newCost < T(0)) {
            status_ = Base::NUMERICAL_FAILURE;
            restore();
            return {status_, false, static_cast<double>(cost), -1};
        }
        if (newCost < static_cast<T>(kCostThreshold)) {
            status_ = Base::CONVERGED;
            return {status_, true, static_cast<double>(cost), static_cast<double>(newCost)};
        }
    } else {
        newCost = T(2) * cost;
    }

    const double dampingOfStep = damping_;
    // Accepted only when the new cost is not above the old one: a NaN new
    // cost is rejected.
    if (newCost <= cost) {
        rejections_ = 0;
        damping_ /= kDampingFactor;
        relinearize_ = true;
        return {status_, true, static_cast<double>(cost), static_cast<double>(newCost)};
    }
    ++rejections_;
    damping_ *= kDampingFactor;
    if (rejections_ >= kMaxRejections || damping_ == 0) status_ = Base::STOPPED;
    relinearize_ = false;
    if (solved) restore();
    problem_.afterRejection(dampingOfStep);
    return {status_, false, static_cast<double>(cost), static_cast<double>(newCost)};
}

}  // namespace

template <typename T>
std::unique_ptr<LMSolver<T>> LMSolver<T>::build(LMProblem<T>& problem) {
    return std::make_unique<LMSolverImpl<T>>(problem);
}

template class LMSolver<float>;
template class LMSolver<double>;

}  // namespace aft
