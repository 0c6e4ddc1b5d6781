/*
 * Implements CeresProblemAdapter on top of a ceres::Problem. The add*Block calls register
 * parameter blocks: each orientation gets the shared quaternion manifold, and each key-frame
 * position gets the planar manifold when planarKeyFrames is set. The add* residual calls wrap each
 * record in a cost function and return the Ceres residual id reinterpreted as an integer handle.
 * solve runs ceres::Solve, renormalises every orientation and maps the outcome to 0, 1 or 2. clear
 * replaces the problem and resets the block lists and handle set together; marginalisation calls
 * always end in a check failure.
 */
#include "slam/optimization/ceres/ceres_problem_adapter.hpp"

#include <absl/container/flat_hash_set.h>

#include <ceres/crs_matrix.h>
#include <ceres/loss_function.h>
#include <ceres/manifold.h>
#include <ceres/normal_prior.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/optimization/ceres/generic_ceres_error_term.hpp"
#include "slam/optimization/ceres/variable_intrinsics_cost_functions.hpp"
#include "slam/optimization/problem/noise_parameters.hpp"
#include "util/error.hpp"

namespace slam {
namespace optimization {
namespace {

using Record = ProblemAdapter::ResidualBlock;
using ResidualBlockId = ProblemAdapter::ResidualBlockId;

// Internal checks of the refused operations.
constexpr int kNoMarginalizationPrior = 354;
constexpr int kNoMarginalization = 414;
// A final cost above this makes solve() fail.
constexpr double kLargestFinalCost = 1e10;
// Squared norms of an orientation block outside these make solve() fail.
constexpr double kSmallestQuaternionNorm2 = 1e-6;
constexpr double kLargestQuaternionNorm2 = 1e6;

// Copies the first count pointers of record.parameterBlocks in order.
template <typename Kind>
std::vector<double*> blocksOf(const Kind& record, int count) {
    return std::vector<double*>(record.parameterBlocks, record.parameterBlocks + count);
}

template <typename Kind>
std::vector<double*> blocksOf(const Kind& record) {
    // std::size requires parameterBlocks to be a fixed-size array; every one of its pointers is
    // used.
    return blocksOf(record, static_cast<int>(std::size(record.parameterBlocks)));
}

class CeresProblemAdapterImpl final : public CeresProblemAdapter {
public:
    // SubsetManifold(3, {2}) holds index 2 of a 3-vector constant, so a planar position keeps its
    // z value.
    explicit CeresProblemAdapterImpl(const odometry::Parameters& parameters)
        : noise_(parameters), planarManifold_(3, {2}), planarKeyFrames_(parameters.slam.planarKeyFrames) {
        // The problem deletes the cost functions released to it in add. Loss and manifolds are
        // members of this object and are shared by each problem that clear creates.
        problemOptions_.cost_function_ownership = ceres::TAKE_OWNERSHIP;
        problemOptions_.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        problemOptions_.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        problemOptions_.enable_fast_removal = false;
        problemOptions_.disable_all_safety_checks = false;
        // A non-positive threshold leaves huberLoss_ null, so reprojection residuals use plain
        // squared cost.
        if (noise_.reprojectionHuberThreshold > 0.0f) {
            huberLoss_ = std::make_unique<ceres::HuberLoss>(static_cast<double>(noise_.reprojectionHuberThreshold));
        }
        // clear builds the first problem with the options set above.
        clear();
    }

    const ceres::Problem& problem() const override { return *problem_; }
    const ceres::Solver::Summary& summary() const override { return summary_; }

    // Blocks.
    void addImuStateBlock(const ParameterBlock& block, bool) override {
        // An IMU state is 9 values; the second argument is ignored.
        declareEuclidean(block, 9, hasVariableImuStates_);
    }
    void addPointBlock(const ParameterBlock& block) override { declareEuclidean(block, 3, hasVariablePoints_); }
    void addPoseBlocks(const PoseBlocks& blocks) override {
        declarePose(blocks.position, blocks.orientation, blocks.positionConstant, blocks.orientationConstant);
        // Replaces the default manifold on the position block just declared.
        if (planarKeyFrames_) problem_->SetManifold(blocks.position, &planarManifold_);
    }
    void addPoseAndIntrinsicsBlocks(const CameraBlocks& blocks) override {
        declarePose(blocks.position, blocks.orientation, blocks.positionConstant, blocks.orientationConstant);
        if (!blocks.intrinsicsFixed) declare(blocks.intrinsics, blocks.intrinsicsSize, nullptr);
    }

    // Residual blocks.
    ResidualBlockId addMarginalizationPrior(const MarginalizationPrior&, const std::vector<double*>&) override {
        // Always a check failure; this adapter does not support marginalisation priors.
        util::throwCheckFailure(kNoMarginalizationPrior);
    }
    ResidualBlockId addNormalPrior(const Record::NormalPrior& r) override;
    ResidualBlockId addImuStatePrior(const Record::ImuStatePrior& r) override;
    ResidualBlockId addVioFactor(const Record::VioFactor& r) override { return add(makeCeresErrorTerm(r), r); }
    ResidualBlockId addRecoveredImuFactor(const ImuBlock<aft::NonLinearRecoveredImuFactor>& r) override {
        return add(makeCeresErrorTerm(r), r);
    }
    ResidualBlockId addImuFactor(const Record::ImuFactor& r) override { return add(makeCeresErrorTerm(r, noise_), r); }
    ResidualBlockId addGaugeFixConstraint(const Record::GaugeFixConstraint& r) override {
        return add(makeCeresErrorTerm(r, noise_), r);
    }
    ResidualBlockId addGravityPrior(const Record::GravityPrior& r) override { return add(makeCeresErrorTerm(r), r); }
    ResidualBlockId addAbsolutePositionPrior(const Record::AbsolutePositionPrior& r) override {
        return add(makeCeresErrorTerm(r), r);
    }
    ResidualBlockId addPosePrior(const Record::PosePrior& r) override { return add(makeCeresErrorTerm(r), r); }
    ResidualBlockId addOrientationPrior(const Record::OrientationPrior& r) override {
        // Orientation and position priors become a ceres::NormalPrior on their first block.
        return addNormalPrior(r.sqrtInformation, r.mean, r.parameterBlocks[0]);
    }
    ResidualBlockId addPositionPrior(const Record::PositionPrior& r) override {
        return addNormalPrior(r.sqrtInformation, r.mean, r.parameterBlocks[0]);
    }
    ResidualBlockId addRobustPoseGraphConstraint(const Record::RobustPoseGraphConstraint& r) override {
        // The fifth block is a scalar weight that the solver keeps within [0, 1].
        double* weight = r.parameterBlocks[4];
        declare(weight, 1, nullptr);
        problem_->SetParameterLowerBound(weight, 0, 0.0);
        problem_->SetParameterUpperBound(weight, 0, 1.0);
        return add(makeCeresErrorTerm(r), r);
    }
    ResidualBlockId addPoseGraphConstraint(const Record::PoseGraphConstraint& r) override {
        return add(makeCeresErrorTerm(r), r);
    }
    ResidualBlockId addReprojectionErrorWithDepthAndIntrinsics(
        const Record::ReprojectionErrorWithDepthAndIntrinsics& r) override {
        // With intrinsicCount 0 only the first three blocks are passed; otherwise the intrinsics
        // block is passed as a fourth.
        return add(makeDepthAndIntrinsicsCostFunction(r), blocksOf(r, r.intrinsicCount == 0 ? 3 : 4), huberLoss_.get());
    }
    ResidualBlockId addReprojectionErrorWithVariableCamera(
        const Record::ReprojectionErrorWithVariableCamera& r) override {
        return add(makeVariableCameraCostFunction(r), blocksOf(r), huberLoss_.get());
    }
    ResidualBlockId addReprojectionErrorWithDepth(const Record::ReprojectionErrorWithDepth& r) override {
        return add(makeCeresErrorTerm(r), blocksOf(r), huberLoss_.get());
    }
    ResidualBlockId addReprojectionError(const Record::ReprojectionError& r) override {
        return add(makeCeresErrorTerm(r), blocksOf(r), huberLoss_.get());
    }

    void finalize() override {}
    double residualBlockCost(ResidualBlockId id) override;
    int solve(int maxIterations, double initialDamping) override;
    // Counts accepted and rejected steps alike.
    int lastSolveIterations() const override { return summary_.num_successful_steps + summary_.num_unsuccessful_steps; }
    void evaluate() override {}
    void reserved() override {}
    bool marginalize(std::vector<double*>, float, MarginalizationPrior&) override {
        util::throwCheckFailure(kNoMarginalization);
    }
    double debugEvaluate(Eigen::MatrixXd* jacobian, Eigen::VectorXd* residuals, Eigen::MatrixXd* hessian,
        Eigen::VectorXd* negativeGradient) override;
    void clear() override {
        // Destroying the old problem also deletes the cost functions it owns.
        problem_ = std::make_unique<ceres::Problem>(problemOptions_);
        hasVariablePoints_ = false;
        hasVariableImuStates_ = false;
        orientationBlocks_.clear();
        parameterBlocks_.clear();
        residualIds_.clear();
    }

private:
    void declare(double* values, int size, ceres::Manifold* manifold) {
        // The same pointer may be recorded more than once; debugEvaluate removes the duplicates.
        problem_->AddParameterBlock(values, size, manifold);
        parameterBlocks_.push_back(values);
    }
    // A block without manifold; anyVariable is set when it is not constant.
    void declareEuclidean(const ParameterBlock& block, int size, bool& anyVariable) {
        declare(block.values, size, nullptr);
        if (block.constant) {
            problem_->SetParameterBlockConstant(block.values);
        } else {
            anyVariable = true;
        }
    }
    void declarePose(double* position, double* orientation, bool positionConstant, bool orientationConstant) {
        declare(position, 3, nullptr);
        declare(orientation, 4, &quaternionManifold_);
        orientationBlocks_.push_back(orientation);
        if (positionConstant) problem_->SetParameterBlockConstant(position);
        if (orientationConstant) problem_->SetParameterBlockConstant(orientation);
    }
    // A residual block owned by the problem from here on.
    ResidualBlockId add(std::unique_ptr<ceres::CostFunction> cost, const std::vector<double*>& blocks,
        ceres::LossFunction* loss = nullptr) {
        // Ownership of the cost moves to the problem here. The handle is the Ceres id's pointer
        // value, which residualBlockCost turns back into a pointer.
        const ceres::ResidualBlockId id = problem_->AddResidualBlock(cost.release(), loss, blocks);
        const auto handle = static_cast<ResidualBlockId>(reinterpret_cast<std::uintptr_t>(id));
        residualIds_.insert(handle);
        return handle;
    }
    template <typename Cost, typename Kind>
    ResidualBlockId add(std::unique_ptr<Cost> cost, const Kind& record) {
        return add(std::unique_ptr<ceres::CostFunction>(std::move(cost)), blocksOf(record));
    }
    // ceres::NormalPrior A·(x − b) on one block, A read row by row from a
    // float matrix.
    template <typename Matrix, typename Mean>
    ResidualBlockId addNormalPrior(const Matrix& A, const Mean& b, double* block) {
        // Converts the float matrix and mean to the double types NormalPrior takes.
        const ceres::Matrix a = A.template cast<double>();
        const ceres::Vector mean = b.template cast<double>();
        return add(std::make_unique<ceres::NormalPrior>(a, mean), {block});
    }
    // Renormalises the orientation blocks; false at the first degenerate one.
    bool renormalizeOrientations();

    NoiseParameters noise_;
    ceres::Problem::Options problemOptions_;
    ceres::EigenQuaternionManifold quaternionManifold_;
    ceres::SubsetManifold planarManifold_;
    std::unique_ptr<ceres::HuberLoss> huberLoss_;  // null: no robust loss
    std::unique_ptr<ceres::Problem> problem_;
    ceres::Solver::Summary summary_;
    bool planarKeyFrames_ = false;
    bool hasVariablePoints_ = false;
    bool hasVariableImuStates_ = false;
    std::vector<double*> orientationBlocks_;
    std::vector<double*> parameterBlocks_;
    absl::flat_hash_set<ResidualBlockId> residualIds_;
};

ResidualBlockId CeresProblemAdapterImpl::addNormalPrior(const Record::NormalPrior& r) {
    const int n = r.size;
    // Requires n ≥ 1 and 0 ≤ onesCount ≤ n. For example, n = 3, onesCount = 1 and weight 2 give A
    // = 2I and b = (1, 0, 0), so the residual is 2(x − b).
    if (n <= 0 || r.onesCount < 0 || r.onesCount > n) {
        util::throwError("normal prior of %d values with %d ones", n, r.onesCount);
    }
    const ceres::Matrix A = ceres::Matrix::Identity(n, n) * static_cast<double>(r.weight);
    ceres::Vector b = ceres::Vector::Zero(n);
    b.head(r.onesCount).setOnes();
    return add(std::make_unique<ceres::NormalPrior>(A, b), {r.parameterBlocks[0]});
}

ResidualBlockId CeresProblemAdapterImpl::addImuStatePrior(const Record::ImuStatePrior& r) {
    const Eigen::Matrix<float, 9, 9> A =
        r.velocityOnly != 0 ? noise_.velocityPriorInformation() : noise_.imuStatePriorInformation();
    return addNormalPrior(A, NoiseParameters::zeroPriorMean(), r.parameterBlocks[0]);
}

double CeresProblemAdapterImpl::residualBlockCost(ResidualBlockId id) {
    // Checking the set means a foreign handle throws instead of being reinterpreted as a pointer.
    if (!residualIds_.contains(id)) throw std::out_of_range("residual block id not of this problem");
    const auto block = reinterpret_cast<ceres::ResidualBlockId>(static_cast<std::uintptr_t>(id));
    double cost = 0;
    // A failed evaluation is reported as infinite cost.
    if (!problem_->EvaluateResidualBlock(block, false, &cost, nullptr, nullptr)) {
        return std::numeric_limits<double>::infinity();
    }
    return cost;
}

bool CeresProblemAdapterImpl::renormalizeOrientations() {
    for (double* q : orientationBlocks_) {
        // For q = (2, 0, 0, 0): s = 4, norm = 2, giving (1, 0, 0, 0). Blocks before a degenerate
        // one are already normalised when false is returned.
        const double s = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
        // NaN fails as well.
        if (!(s >= kSmallestQuaternionNorm2 && s <= kLargestQuaternionNorm2)) return false;
        const double norm = std::sqrt(s);
        for (int i = 0; i < 4; ++i) q[i] /= norm;
    }
    return true;
}

int CeresProblemAdapterImpl::solve(int maxIterations, double initialDamping) {
    // Dense Schur is chosen only when some point block is variable.
    const ceres::Solver::Options options = ceresSolverOptions(maxIterations, initialDamping, hasVariablePoints_);
    ceres::Solve(options, problem_.get(), &summary_);
    // Renormalisation runs before the outcome checks, so orientations are rescaled even when 2 is
    // returned.
    if (!renormalizeOrientations()) return 2;
    if (summary_.termination_type != ceres::CONVERGENCE && summary_.termination_type != ceres::NO_CONVERGENCE) {
        return 2;
    }
    if (!(summary_.final_cost <= kLargestFinalCost)) return 2;
    // 0 means the cost decreased; 1 means a usable solve without a decrease, including an equal
    // cost.
    return summary_.final_cost < summary_.initial_cost ? 0 : 1;
}

double CeresProblemAdapterImpl::debugEvaluate(Eigen::MatrixXd* jacobian, Eigen::VectorXd* residuals,
    Eigen::MatrixXd* hessian, Eigen::VectorXd* negativeGradient) {
    ceres::Problem::EvaluateOptions options;
    absl::flat_hash_set<const double*> listed;
    for (double* block : parameterBlocks_) {
        // Constant and repeated blocks are skipped; this order sets the Jacobian's column layout.
        if (!problem_->IsParameterBlockConstant(block) && listed.insert(block).second) {
            options.parameter_blocks.push_back(block);
        }
    }
    options.apply_loss_function = true;
    options.num_threads = 1;
    // Without variable blocks an empty list would stand for every block.
    const bool anyVariable = !options.parameter_blocks.empty();
    // The Hessian is built from the Jacobian, so the Jacobian is evaluated when either is wanted.
    const bool wantJacobian = anyVariable && (jacobian != nullptr || hessian != nullptr);
    double cost = 0;
    std::vector<double> r, g;
    ceres::CRSMatrix crs;
    problem_->Evaluate(options, &cost, &r, anyVariable ? &g : nullptr, wantJacobian ? &crs : nullptr);

    int columns = 0;
    // Columns follow tangent sizes, so each orientation block contributes 3 columns, not 4.
    for (const double* block : options.parameter_blocks) columns += problem_->ParameterBlockTangentSize(block);
    Eigen::MatrixXd J = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(r.size()), columns);
    // Expands the compressed-row Jacobian into a dense matrix; entries not listed stay zero.
    for (int row = 0; wantJacobian && row < crs.num_rows; ++row) {
        for (int k = crs.rows[row]; k < crs.rows[row + 1]; ++k) J(row, crs.cols[k]) = crs.values[k];
    }
    if (jacobian != nullptr) *jacobian = J;
    if (residuals != nullptr)
        *residuals = Eigen::Map<const Eigen::VectorXd>(r.data(), static_cast<Eigen::Index>(r.size()));
    // The Gauss-Newton approximation JᵀJ, built from the loss-weighted Jacobian.
    if (hessian != nullptr) *hessian = J.transpose() * J;
    if (negativeGradient != nullptr) {
        *negativeGradient = -Eigen::Map<const Eigen::VectorXd>(g.data(), static_cast<Eigen::Index>(g.size()));
        // With no variable block, an empty negative gradient is returned.
        if (!anyVariable) negativeGradient->resize(0);
    }
    return cost;
}

}  // namespace

std::unique_ptr<CeresProblemAdapter> CeresProblemAdapter::build(const odometry::Parameters& parameters) {
    return std::make_unique<CeresProblemAdapterImpl>(parameters);
}

ceres::Solver::Options ceresSolverOptions(int maxIterations, double initialDamping, bool denseSchur) {
    ceres::Solver::Options options;
    // Otherwise Ceres' default linear solver is kept.
    if (denseSchur) options.linear_solver_type = ceres::DENSE_SCHUR;
    options.max_num_iterations = maxIterations;
    // The initial radius is the inverse damping: a damping of 0.01 gives a radius of 100. Zero
    // selects the largest radius, and a negative value keeps Ceres' default.
    if (initialDamping > 0) {
        // A damping below 1e-16 would ask for more than the largest radius,
        // which Ceres refuses.
        options.initial_trust_region_radius = std::min(1 / initialDamping, options.max_trust_region_radius);
    } else if (initialDamping == 0) {
        options.initial_trust_region_radius = options.max_trust_region_radius;
    }
    return options;
}

}  // namespace optimization
}  // namespace slam
