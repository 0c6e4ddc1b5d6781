/*
 * Builds the Schur-complement optimiser in float or double and connects it to the
 * Levenberg-Marquardt driver. OptimizerImpl owns a core and a driver built over that core.
 * setProblem attaches a problem to the core and restarts the driver; solve then runs driver steps
 * and folds their results into a Summary. The core linearises by passing itself as the
 * residual-block callback to the problem's evaluate. For each block, beginBlock records the
 * residual, addJacobianBlock copies each Jacobian block and subtracts J^T·r from g_, and endBlock
 * hands every lower-triangle product J_p^T·J_q to the Schur matrix. Marginalisation and the debug
 * views reuse that same relinearisation.
 */
#include "slam/optimization/solver/optimizer.hpp"

#include <algorithm>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "slam/optimization/solver/lm_solver.hpp"
#include "slam/optimization/solver/schur_matrix.hpp"
#include "util/error.hpp"

namespace aft {
namespace {

template <typename T>
using Problem = OptimizationProblem<T>;
template <typename T>
using Callback = typename OptimizationProblem<T>::ResidualBlockCallback;
// A read-only column-major view over a product buffer. The buffer is overwritten by the next
// product, so the view only holds that product during the call it is passed to.
template <typename T>
using HessianBlock = Eigen::Map<const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>>;

// Copies the residual blocks' residuals and Jacobian blocks into a dense
// residual vector and Jacobian at their row and tangent offsets.
template <typename T>
class DebugEvaluator final : public Callback<T> {
public:
    // Either pointer may be null, and then that output is skipped.
    DebugEvaluator(Eigen::MatrixXd* jacobian, Eigen::VectorXd* residuals)
        : jacobian_(jacobian), residuals_(residuals) {}

    void beginBlock(const typename Problem<T>::ResidualInfo& info) override {
        // Stored before the residual check because addJacobianBlock needs the row offset even when
        // only the Jacobian is requested.
        rowOffset_ = info.rowOffset;
        if (residuals_ == nullptr) return;
        // A block with rowOffset 4 and size 2 fills residual entries 4 and 5.
        for (int i = 0; i < info.size; ++i) (*residuals_)[rowOffset_ + i] = static_cast<double>(info.residual[i]);
    }
    void addJacobianBlock(const typename Problem<T>::JacobianBlockView& block) override {
        if (jacobian_ == nullptr) return;
        // Values arrive row-major, so entry (r, c) sits at r·cols+c. For a 2 x 3 block at
        // tangentOffset 6, index 5 is (1, 2) and lands in Jacobian column 8.
        for (int r = 0; r < block.rows; ++r) {
            for (int c = 0; c < block.cols; ++c) {
                (*jacobian_)(rowOffset_ + r, block.tangentOffset + c) =
                    static_cast<double>(block.values[r * block.cols + c]);
            }
        }
    }
    void endBlock() override {}
    // Terms reported directly in Hessian or gradient form have no Jacobian rows, so they leave the
    // dense views untouched.
    void addHessianBlock(int, int, const typename Problem<T>::MatrixView&) override {}
    void addGradientBlock(int, const typename Problem<T>::VectorView&) override {}

private:
    Eigen::MatrixXd* jacobian_;
    Eigen::VectorXd* residuals_;
    int rowOffset_ = 0;
};

// The optimiser core of one precision, the driver's problem.
template <typename T>
class OptimizerBase : public LMProblem<T> {
public:
    using Vector = typename LMProblem<T>::Vector;

    // Only a pointer is kept; the problem must stay alive while anything here uses it.
    void attach(Problem<T>& problem) { problem_ = &problem; }
    Problem<T>* problem() const { return problem_; }

    T linearize(Eigen::VectorXd& x, bool relinearize) override { return linearizeProblem(*problem_, x, relinearize); }
    // Nothing to undo here: the normal equations stay as linearised, and only the damping changes
    // before the re-solve.
    void afterRejection(double) override {}
    void applyStep(const Eigen::VectorXd& x, const Vector& step) override { problem_->applyStep(x, step); }

    virtual T linearizeProblem(Problem<T>& problem, Eigen::VectorXd& x, bool relinearize) = 0;
    virtual bool marginalizeProblem(Problem<T>& problem, int first, int count, float damping, Eigen::MatrixXd& hessian,
        Eigen::VectorXd& rhs, Eigen::VectorXd& x) = 0;
    virtual bool normalEquations(
        Eigen::VectorXd& x, Eigen::VectorXd& gradient, Problem<T>& problem, Eigen::MatrixXd* reducedHessian) = 0;

    // Optimizer::debugEvaluate on the attached problem.
    double debugEvaluate(Eigen::MatrixXd* jacobian, Eigen::VectorXd* residuals, Eigen::MatrixXd* reducedHessian,
        Eigen::VectorXd* gradient) {
        Problem<T>& problem = *problem_;
        // Sized to the ambient count; the problem's evaluate loads the current values into it.
        Eigen::VectorXd x = Eigen::VectorXd::Zero(problem.numParameters());
        const int tangent = problem.numTangentParameters();
        if (gradient != nullptr) gradient->setZero(tangent);
        if (residuals != nullptr) residuals->setZero(problem.numResiduals());
        if (jacobian != nullptr) jacobian->setZero(problem.numResiduals(), tangent);
        // normalEquations runs a full relinearisation, so it runs only when one of its outputs is
        // wanted. scratch takes the gradient when only the reduced matrix is requested.
        if (reducedHessian != nullptr || gradient != nullptr) {
            Eigen::VectorXd scratch;
            normalEquations(x, gradient != nullptr ? *gradient : scratch, problem, reducedHessian);
        }
        // A second evaluation pass at the same values, this time with the dense-copy callback; its
        // cost is the result.
        DebugEvaluator<T> evaluator(jacobian, residuals);
        return static_cast<double>(problem.evaluate(x, &evaluator));
    }

private:
    Problem<T>* problem_ = nullptr;
};

// The Schur-complement optimiser: its own residual-block callback, which
// accumulates J^T·J into the Schur matrix and −J^T·r into g.
template <typename T>
class OptimizerSchurRCS final : public OptimizerBase<T>, public Callback<T> {
public:
    using Vector = typename LMProblem<T>::Vector;

    // The flag selects float storage in the Schur matrix for the float core.
    OptimizerSchurRCS() : schur_(SchurMatrix::build(std::is_same<T, float>::value)) {}

    void setDamping(double lambda) override { schur_->setDamping(lambda); }
    // Solves against the g_ of the last relinearisation.
    bool solveStep(Vector& step) override { return schur_->solve(step, g_); }

    T linearizeProblem(Problem<T>& problem, Eigen::VectorXd& x, bool relinearize) override;
    bool marginalizeProblem(Problem<T>& problem, int first, int count, float damping, Eigen::MatrixXd& hessian,
        Eigen::VectorXd& rhs, Eigen::VectorXd& x) override;
    bool normalEquations(
        Eigen::VectorXd& x, Eigen::VectorXd& gradient, Problem<T>& problem, Eigen::MatrixXd* reducedHessian) override;

    // The callback.
    void beginBlock(const typename Problem<T>::ResidualInfo& info) override {
        // Kept for the rest of the block, because addJacobianBlock reads it to form J^T·r.
        residual_ = info.residual;
        residualSize_ = info.size;
        // The Jacobian buffer is reused from offset 0 for each residual block; its capacity stays.
        blocks_.clear();
        jacobianUsed_ = 0;
    }
    void addJacobianBlock(const typename Problem<T>::JacobianBlockView& block) override;
    void endBlock() override;
    void addHessianBlock(int row, int col, const typename Problem<T>::MatrixView& block) override;
    void addGradientBlock(int offset, const typename Problem<T>::VectorView& block) override {
        g_.segment(offset, block.size) += Eigen::Map<const Vector>(block.values, block.size);
    }

private:
    // One Jacobian block of the current residual block.
    struct ListedBlock {
        int tangentOffset = 0;
        int width = 0;
        // An offset rather than a pointer, since growing jacobians_ may reallocate it and move its
        // data.
        int offset = 0;  // of its values (row-major) in jacobians_
    };

    // J_p^T·J_q for every listed pair with p's offset ≥ q's, handed to the
    // Schur matrix. R and W fixed (0: dynamic); MaxW bounds dynamic widths.
    template <int R, int W, int MaxW>
    void accumulatePairs();
    void accumulateDynamic();
    // Valid only until the next addJacobianBlock grows the buffer.
    const T* values(const ListedBlock& b) const { return jacobians_.data() + b.offset; }

    std::unique_ptr<SchurMatrix> schur_;
    Vector g_;  // −J^T·r
    const T* residual_ = nullptr;
    int residualSize_ = 0;
    std::vector<ListedBlock> blocks_;
    std::vector<T> jacobians_;  // the current residual block's Jacobian blocks, grown, never shrunk
    int jacobianUsed_ = 0;
    std::vector<T> work_;  // products of the dynamic path and row-major conversions
    // Receives the last output of debugDump in normalEquations.
    Eigen::VectorXd gradientScratch_;
};

template <typename T>
T OptimizerSchurRCS<T>::linearizeProblem(Problem<T>& problem, Eigen::VectorXd& x, bool relinearize) {
    // Only a relinearisation resizes and zeroes the Schur matrix and g_. Otherwise evaluate gets
    // no callback and only the cost is computed, so the previous normal equations stay.
    if (relinearize) {
        const typename Problem<T>::ParameterGroups& groups = problem.parameterGroups();
        const int n = problem.numTangentParameters();
        // A keptStart of -1 counts every tangent parameter as kept; for example n = 120 gives kept
        // = 120.
        const int kept = groups.keptStart == -1 ? n : groups.keptSize;
        int dense = 0;
        for (const auto& group : groups.groups) {
            // The last group of kind 1 sets the dense block size, which is 0 when there is none.
            if (group.kind == 1) dense = group.size;
        }
        schur_->resize(n, kept, dense);
        schur_->setZero();
        g_.setZero(n);
    }
    return problem.evaluate(x, relinearize ? this : nullptr);
}

template <typename T>
bool OptimizerSchurRCS<T>::marginalizeProblem(Problem<T>& problem, int first, int count, float damping,
    Eigen::MatrixXd& hessian, Eigen::VectorXd& rhs, Eigen::VectorXd& x) {
    // Sized before the evaluation that loads the values into it.
    x.resize(problem.numParameters());
    // Set before linearising so that marginalizeToPrior works with this damping.
    schur_->setDamping(damping);
    const T cost = linearizeProblem(problem, x, true);
    // Written as a negated comparison so that a NaN cost, which compares false, fails too.
    if (!(cost >= T(0))) return false;
    return schur_->marginalizeToPrior(g_, first, count, hessian, rhs);
}

template <typename T>
bool OptimizerSchurRCS<T>::normalEquations(
    Eigen::VectorXd& x, Eigen::VectorXd& gradient, Problem<T>& problem, Eigen::MatrixXd* reducedHessian) {
    // The cost is ignored; this call only rebuilds g_ and the Schur matrix.
    linearizeProblem(problem, x, true);
    gradient = g_.template cast<double>();
    schur_->debugDump(true, gradient, nullptr, reducedHessian, &gradientScratch_);
    return true;
}

template <typename T>
void OptimizerSchurRCS<T>::addJacobianBlock(const typename Problem<T>::JacobianBlockView& block) {
    const int rows = block.rows;
    const int cols = block.cols;
    const int size = rows * cols;
    if (static_cast<int>(jacobians_.size()) < jacobianUsed_ + size) {
        // Doubling keeps reallocations rare. Capacity 6 with 12 values needed grows to max(12, 12)
        // = 12, and then 18 needed grows to 24.
        jacobians_.resize(std::max<std::size_t>(2 * jacobians_.size(), static_cast<std::size_t>(jacobianUsed_ + size)));
    }
    T* J = jacobians_.data() + jacobianUsed_;
    std::copy(block.values, block.values + size, J);
    blocks_.push_back({block.tangentOffset, cols, jacobianUsed_});
    jacobianUsed_ += size;
    // g −= J^T·r, the product formed in T; the reprojection blocks (2 x 3)
    // in fixed size.
    T* g = g_.data() + block.tangentOffset;
    if (rows == 2 && cols == 3) {
        // J is row-major, so J[c] is row 0 and J[3+c] is row 1. This gives the same sums as the
        // general loop below.
        for (int c = 0; c < 3; ++c) g[c] -= J[c] * residual_[0] + J[3 + c] * residual_[1];
        return;
    }
    for (int c = 0; c < cols; ++c) {
        T sum = T(0);
        // Column c of J^T·r is the sum over rows of J(r, c)·r_r.
        for (int r = 0; r < rows; ++r) sum += J[r * cols + c] * residual_[r];
        g[c] -= sum;
    }
}

template <typename T>
void OptimizerSchurRCS<T>::endBlock() {
    // A residual block that reported no Jacobian block adds no Hessian term.
    if (blocks_.empty()) return;
    int smallest = blocks_.front().width;
    int largest = smallest;
    for (const ListedBlock& b : blocks_) {
        smallest = std::min(smallest, b.width);
        largest = std::max(largest, b.width);
    }
    const bool all3 = smallest == 3 && largest == 3;
    // The row count R and, when all widths agree, the width are fixed at compile time. Otherwise
    // width 0 means dynamic, bounded by MaxW. A size-2 block with two 3-wide blocks takes <2, 3,
    // 3>, while a size-2 block with any other width falls through to accumulateDynamic.
    switch (residualSize_) {
        case 1:
            if (largest <= 9) return accumulatePairs<1, 0, 9>();
            break;
        case 2:
            if (all3) return accumulatePairs<2, 3, 3>();
            break;
        case 3:
            if (all3) return accumulatePairs<3, 3, 3>();
            break;
        case 6:
            if (all3) return accumulatePairs<6, 3, 3>();
            break;
        case 9:
            if (smallest == 9 && largest == 9) return accumulatePairs<9, 9, 9>();
            break;
        case 15:
            if (largest <= 9) return accumulatePairs<15, 0, 9>();
            break;
        case 26:
            if (largest <= 9) return accumulatePairs<26, 0, 9>();
            break;
        default: break;
    }
    // Any other residual size, or widths outside a case's bound.
    accumulateDynamic();
}

template <typename T>
template <int R, int W, int MaxW>
void OptimizerSchurRCS<T>::accumulatePairs() {
    // With MaxW bounding the storage, H is fixed-capacity and needs no heap allocation even when
    // its width is dynamic.
    constexpr int Width = W > 0 ? W : Eigen::Dynamic;
    using Jacobian = Eigen::Map<const Eigen::Matrix<T, R, Width, Eigen::RowMajor, R, MaxW>>;
    Eigen::Matrix<T, Width, Width, Eigen::ColMajor, MaxW, MaxW> H;
    for (const ListedBlock& p : blocks_) {
        const Jacobian Jp(values(p), R, p.width);
        for (const ListedBlock& q : blocks_) {
            // Lower triangle only, with equal offsets giving the diagonal block. Blocks at offsets
            // 0 and 6 yield (0,0), (6,0) and (6,6).
            if (p.tangentOffset < q.tangentOffset) continue;
            const Jacobian Jq(values(q), R, q.width);
            H.noalias() = Jp.transpose().lazyProduct(Jq);
            schur_->addHessianBlock(p.tangentOffset, q.tangentOffset, HessianBlock<T>(H.data(), p.width, q.width));
        }
    }
}

template <typename T>
void OptimizerSchurRCS<T>::accumulateDynamic() {
    using RowMajor = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    using ColMajor = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
    const int R = residualSize_;
    for (const ListedBlock& p : blocks_) {
        const Eigen::Map<const RowMajor> Jp(values(p), R, p.width);
        for (const ListedBlock& q : blocks_) {
            if (p.tangentOffset < q.tangentOffset) continue;
            const Eigen::Map<const RowMajor> Jq(values(q), R, q.width);
            const std::size_t size = static_cast<std::size_t>(p.width) * static_cast<std::size_t>(q.width);
            // work_ grows to the largest product seen and never shrinks.
            if (work_.size() < size) work_.resize(size);
            Eigen::Map<ColMajor> H(work_.data(), p.width, q.width);
            H.noalias() = Jp.transpose().lazyProduct(Jq);
            schur_->addHessianBlock(p.tangentOffset, q.tangentOffset, HessianBlock<T>(H.data(), p.width, q.width));
        }
    }
}

template <typename T>
void OptimizerSchurRCS<T>::addHessianBlock(int row, int col, const typename Problem<T>::MatrixView& block) {
    // Upper-triangle blocks are dropped, matching the lower-triangle-only feed of the Jacobian
    // path.
    if (row < col) return;
    // The view is row-major; the Schur matrix takes column-major blocks.
    using RowMajor = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    using ColMajor = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
    const std::size_t size = static_cast<std::size_t>(block.rows) * static_cast<std::size_t>(block.cols);
    if (work_.size() < size) work_.resize(size);
    Eigen::Map<ColMajor> M(work_.data(), block.rows, block.cols);
    // Assigning the row-major view to the column-major map converts the layout element by element.
    M = Eigen::Map<const RowMajor>(block.values, block.rows, block.cols);
    schur_->addHessianBlock(row, col, HessianBlock<T>(M.data(), block.rows, block.cols));
}

// Optimizer over the core of precision T; Other is the precision it refuses.
template <typename T, typename Other>
class OptimizerImpl final : public Optimizer {
public:
    // core_ is declared before driver_, so it is constructed first and the driver can take a
    // reference to it.
    OptimizerImpl() : driver_(LMSolver<T>::build(core_)) {}

    bool setProblem(OptimizationProblem<T>& problem, T damping) override { return attach(problem, damping); }
    bool setProblem(OptimizationProblem<Other>&, Other) override { util::throwCheckFailure(38); }

    bool marginalize(int first, int count, float damping, Eigen::MatrixXd& hessian, Eigen::VectorXd& rhs,
        Eigen::VectorXd& x) override {
        // setProblem must have come first, because the stored problem pointer is dereferenced.
        return core_.marginalizeProblem(*core_.problem(), first, count, damping, hessian, rhs, x);
    }

    Summary solve(int maxIterations) override;

    double debugEvaluate(Eigen::MatrixXd* jacobian, Eigen::VectorXd* residuals, Eigen::MatrixXd* reducedHessian,
        Eigen::VectorXd* gradient) override {
        return core_.debugEvaluate(jacobian, residuals, reducedHessian, gradient);
    }

    int getType() const override { return 1; }

private:
    bool attach(OptimizationProblem<T>& problem, T damping) {
        core_.attach(problem);
        const int ambient = problem.numParameters();
        const int tangent = problem.numTangentParameters();
        driver_->resize(ambient, tangent);
        // A damping of -1 keeps the value that resize set.
        if (damping != T(-1)) driver_->setDamping(damping);
        // Fails when either the ambient or the tangent count is zero.
        return ambient > 0 && tangent > 0;
    }

    OptimizerSchurRCS<T> core_;
    std::unique_ptr<LMSolver<T>> driver_;
};

template <typename T, typename Other>
Optimizer::Summary OptimizerImpl<T, Other>::solve(int maxIterations) {
    using Step = typename LMSolver<T>::StepResult;
    Summary summary;
    Step last;
    bool ran = false;
    bool accepted = false;
    double acceptedCost = -1;
    for (int i = 0; i < maxIterations; ++i) {
        last = driver_->step();
        // The initial cost comes from the first step only.
        if (!ran) summary.initialCost = last.costBefore;
        ran = true;
        ++summary.iterations;
        if (last.accepted) {
            accepted = true;
            // A step that found the problem converged before moving has no
            // cost after it: its cost before is the final cost.
            acceptedCost = last.costAfter >= 0 ? last.costAfter : last.costBefore;
        } else {
            ++summary.rejected;
        }
        // Any status other than RUNNING ends the loop: converged, numerical failure or stopped.
        if (last.status != LMSolver<T>::RUNNING) break;
    }
    // If a step with costAfter 5.0 is accepted and two rejections follow, finalCost is 5.0. With
    // no accepted step, finalCost is the last step's costBefore.
    if (ran) summary.finalCost = accepted ? acceptedCost : last.costBefore;
    // With maxIterations ≤ 0 no step runs, so status 0 maps to FAILED.
    switch (ran ? last.status : 0) {
        // Still RUNNING after the loop means the iteration cap was reached.
        case LMSolver<T>::RUNNING: summary.status = Summary::ITERATION_LIMIT; break;
        case LMSolver<T>::CONVERGED: summary.status = Summary::CONVERGED; break;
        case LMSolver<T>::STOPPED: summary.status = Summary::TOO_MANY_REJECTIONS; break;
        default: summary.status = Summary::FAILED; break;
    }
    return summary;
}

}  // namespace

std::unique_ptr<Optimizer> Optimizer::build(bool singlePrecision, int optimizerType) {
    // Types 0 and 1 both build the same optimiser.
    if (optimizerType == 2) util::throwCheckFailure(131);
    if (optimizerType != 0 && optimizerType != 1) util::throwErrorMessage("not supported");
    if (singlePrecision) return std::make_unique<OptimizerImpl<float, double>>();
    return std::make_unique<OptimizerImpl<double, float>>();
}

}  // namespace aft
