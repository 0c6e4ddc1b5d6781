/*
 * Adapts the SLAM problem-building interface to the own optimiser. The caller's parameter blocks
 * are registered by address as entries in pose, camera, IMU and point groups, and residual records
 * go into a FactorStore that refers to entries by index. The first residual fixes the ordering:
 * poses then cameras form the kept part, followed by the IMU group and then the points. After
 * that, new variable blocks are refused. The same object is the OptimizationProblem the optimiser
 * iterates on. evaluate copies the caller's values into x and sums the store's costs, and
 * applyStep writes x ⊞ δ back into the caller's memory. solve and marginalize re-attach the
 * problem to the optimiser on every call.
 */
#include "slam/optimization/solver/own_problem_adapter.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/map/map_records.hpp"
#include "slam/optimization/problem/noise_parameters.hpp"
#include "slam/optimization/problem/optimization_problem.hpp"
#include "slam/optimization/residuals/factor_store.hpp"
#include "slam/optimization/residuals/marginalization_prior.hpp"
#include "slam/optimization/residuals/parameter_block_entry.hpp"
#include "slam/optimization/residuals/quaternion_routines.hpp"
#include "slam/optimization/residuals/residual_kinds.hpp"
#include "slam/optimization/solver/optimizer.hpp"
#include "util/error.hpp"

namespace aft {
namespace {

using slam::ProblemAdapter;
using ResidualBlockId = ProblemAdapter::ResidualBlockId;
using Record = ProblemAdapter::ResidualBlock;

// A prior coefficient above this makes the marginalisation fail.
constexpr double kLargestPriorCoefficient = 1e20;
// A final cost above this makes solve() fail.
constexpr double kLargestFinalCost = 1e10;

// The own adapter's interface with its optimiser type.
class ProblemAdapterWithGetType : public ProblemAdapter {
public:
    // Lets getProblemAdapterType reach the optimiser type through a dynamic_cast.
    virtual int getType() const = 0;
};

template <typename T>
class ProblemAdapterImpl final : public ProblemAdapterWithGetType, public OptimizationProblem<T> {
public:
    using Vector = typename OptimizationProblem<T>::Vector;
    using ParameterGroups = typename OptimizationProblem<T>::ParameterGroups;
    using Callback = typename OptimizationProblem<T>::ResidualBlockCallback;

    ProblemAdapterImpl(const slam::optimization::NoiseParameters& noise, int optimizerType)
        : store_(noise), optimizer_(Optimizer::build(std::is_same<T, float>::value, optimizerType)) {
        // clear() sets the tables, groups and flags to their empty state, including keptStart −1.
        clear();
    }

    // Block registration.
    void addImuStateBlock(const ParameterBlock& block, bool keptWithPoses) override {
        // Kept with poses, an IMU state block joins the pose group and lands in the kept part
        // instead of the eliminated IMU group.
        addParameterBlock(block.values, 9, block.constant, false, keptWithPoses ? poseGroup_ : imuGroup_);
    }
    void addPointBlock(const ParameterBlock& block) override {
        addParameterBlock(block.values, 3, block.constant, false, pointGroup_);
    }
    void addPoseBlocks(const PoseBlocks& blocks) override {
        addParameterBlock(blocks.position, 3, blocks.positionConstant, false, poseGroup_);
        // The orientation has 4 values but a 3-wide tangent. Position then orientation is their
        // order within the group, and so their order in the offsets.
        addParameterBlock(blocks.orientation, 4, blocks.orientationConstant, true, poseGroup_);
    }
    void addPoseAndIntrinsicsBlocks(const CameraBlocks& blocks) override {
        addParameterBlock(blocks.position, 3, blocks.positionConstant, false, cameraGroup_);
        addParameterBlock(blocks.orientation, 4, blocks.orientationConstant, true, cameraGroup_);
        // Fixed intrinsics are never registered, so a residual naming their address fails in
        // entryOf.
        if (!blocks.intrinsicsFixed) {
            addParameterBlock(blocks.intrinsics, blocks.intrinsicsSize, false, false, cameraGroup_);
        }
    }

    // Residual blocks.
    ResidualBlockId addMarginalizationPrior(
        const slam::MarginalizationPrior& prior, const std::vector<double*>& blocks) override;
    // This kind, both depth-and-intrinsics reprojection kinds and the robust pose-graph constraint
    // are refused with a check failure or an error.
    ResidualBlockId addNormalPrior(const Record::NormalPrior&) override { util::throwCheckFailure(329); }
    ResidualBlockId addImuStatePrior(const Record::ImuStatePrior& r) override { return addResidual(r); }
    ResidualBlockId addVioFactor(const Record::VioFactor& r) override { return addResidual(r); }
    ResidualBlockId addRecoveredImuFactor(const slam::optimization::ImuBlock<NonLinearRecoveredImuFactor>& r) override {
        return addResidual(r);
    }
    ResidualBlockId addImuFactor(const Record::ImuFactor& r) override { return addResidual(r); }
    ResidualBlockId addGaugeFixConstraint(const Record::GaugeFixConstraint& r) override { return addResidual(r); }
    ResidualBlockId addGravityPrior(const Record::GravityPrior& r) override { return addResidual(r); }
    ResidualBlockId addAbsolutePositionPrior(const Record::AbsolutePositionPrior& r) override { return addResidual(r); }
    ResidualBlockId addPosePrior(const Record::PosePrior& r) override { return addResidual(r); }
    ResidualBlockId addOrientationPrior(const Record::OrientationPrior& r) override { return addResidual(r); }
    ResidualBlockId addPositionPrior(const Record::PositionPrior& r) override { return addResidual(r); }
    ResidualBlockId addRobustPoseGraphConstraint(const Record::RobustPoseGraphConstraint&) override {
        util::throwErrorMessage(
            "the own solver cannot take a robust pose-graph constraint (it has no registration for the "
            "switch-weight block); use the Ceres back end");
    }
    ResidualBlockId addPoseGraphConstraint(const Record::PoseGraphConstraint& r) override { return addResidual(r); }
    ResidualBlockId addReprojectionErrorWithDepthAndIntrinsics(
        const Record::ReprojectionErrorWithDepthAndIntrinsics&) override {
        util::throwCheckFailure(324);
    }
    ResidualBlockId addReprojectionErrorWithVariableCamera(
        const Record::ReprojectionErrorWithVariableCamera&) override {
        util::throwCheckFailure(319);
    }
    ResidualBlockId addReprojectionErrorWithDepth(const Record::ReprojectionErrorWithDepth& r) override {
        return addResidual(r);
    }
    ResidualBlockId addReprojectionError(const Record::ReprojectionError& r) override { return addResidual(r); }

    void finalize() override;
    double residualBlockCost(ResidualBlockId id) override;
    int solve(int maxIterations, double initialDamping) override;
    // Steps of the last solve that reached the optimiser, -1 before any.
    int lastSolveIterations() const override { return lastSummary_.status == 0 ? -1 : lastSummary_.iterations; }
    void evaluate() override {
        // A cost-only pass with no callback that fills x_, which residualBlockCost then reads.
        x_.resize(ambientTotal_);
        evaluate(x_, nullptr);
    }
    void reserved() override {}
    bool marginalize(std::vector<double*> blocks, float damping, slam::MarginalizationPrior& prior) override;
    double debugEvaluate(Eigen::MatrixXd* jacobian, Eigen::VectorXd* residuals, Eigen::MatrixXd* reducedHessian,
        Eigen::VectorXd* gradient) override {
        prepareForOptimizer();
        // Re-attaching restarts the driver, with −1 keeping its default damping.
        optimizer_->setProblem(static_cast<OptimizationProblem<T>&>(*this), T(-1));
        return optimizer_->debugEvaluate(jacobian, residuals, reducedHessian, gradient);
    }
    void clear() override;
    int getType() const override { return optimizer_->getType(); }

    // The optimiser's view.
    int numResiduals() const override { return store_.rowCount(); }
    int numParameters() const override { return ambientTotal_; }
    int numTangentParameters() const override { return tangentTotal_; }
    T evaluate(Eigen::VectorXd& x, Callback* callback) override;
    bool applyStep(const Eigen::VectorXd& x, const Vector& delta) override;
    const ParameterGroups& parameterGroups() const override { return groups_; }

private:
    void addParameterBlock(double* address, int size, bool constant, bool isQuaternion, std::vector<int>& group);
    template <typename Kind>
    ResidualBlockId addResidual(const Kind& record);
    // The table entry of a registered address; an unknown one fails check
    // kUnknownBlockAddress.
    int entryOf(const double* address) const;
    // Assigns the offsets, group by group (once).
    void fixOrdering();
    void placeGroup(const std::vector<int>& group, int& ambient, int& tangent);
    // Before any use by the optimiser: the ordering fixed, and the IMU group
    // declared when it has blocks (without it its couplings would fold into
    // diagonal blocks).
    void prepareForOptimizer();
    // Copies the variable blocks' current values into x; refreshes the
    // orientation blocks' plus-Jacobians.
    void loadValues(Eigen::VectorXd& x);

    FactorStore store_;
    std::unique_ptr<Optimizer> optimizer_;
    std::vector<ParameterBlockEntry> entries_;
    // Address to entry index. Registering an address again keeps its first index, because emplace
    // does not overwrite.
    absl::flat_hash_map<const double*, int> addressTable_;
    // Each address appears once, so clear() can erase exactly these from the table.
    std::vector<const double*> registered_;           // every address registered, for clear()
    // Only variable blocks get offsets, group membership and updates from applyStep.
    std::vector<std::pair<int, double*>> variables_;  // (entry, caller's address) of variable blocks
    std::vector<int> poseGroup_, cameraGroup_, imuGroup_, pointGroup_;
    int ambientTotal_ = 0;
    int tangentTotal_ = 0;
    // The start and width of the IMU tangent range, set by fixOrdering.
    int imuStart_ = 0;
    int imuSize_ = 0;
    ParameterGroups groups_;
    bool orderingFixed_ = false;
    bool finalized_ = false;
    Eigen::VectorXd x_;  // values loaded by evaluate(), read by residualBlockCost() and marginalize()
    Optimizer::Summary lastSummary_;
    Eigen::MatrixXd marginalHessian_;
    Eigen::VectorXd marginalRhs_;
    std::vector<char> covered_;  // kept tangent positions seen, marginalize()'s check
};

template <typename T>
void ProblemAdapterImpl<T>::addParameterBlock(
    double* address, int size, bool constant, bool isQuaternion, std::vector<int>& group) {
    // Once offsets are assigned, only constant blocks may still be added, since they need no
    // offset.
    if (!constant && orderingFixed_) util::throwCheckFailure(kBlockAfterOrdering);
    ParameterBlockEntry entry;
    entry.size = size;
    entry.tangentSize = isQuaternion ? 3 : size;
    entry.isQuaternion = isQuaternion;
    // A non-null constantValues marks a constant block; marginalize rejects those.
    entry.constantValues = constant ? address : nullptr;
    const int index = static_cast<int>(entries_.size());
    if (addressTable_.emplace(address, index).second) registered_.push_back(address);
    entries_.push_back(entry);
    // Constant blocks count toward no total and join no group.
    if (constant) return;
    variables_.emplace_back(index, address);
    tangentTotal_ += entry.tangentSize;
    ambientTotal_ += entry.size;
    group.push_back(index);
}

template <typename T>
int ProblemAdapterImpl<T>::entryOf(const double* address) const {
    const auto it = addressTable_.find(address);
    if (it == addressTable_.end()) util::throwCheckFailure(kUnknownBlockAddress);
    return it->second;
}

template <typename T>
void ProblemAdapterImpl<T>::placeGroup(const std::vector<int>& group, int& ambient, int& tangent) {
    for (const int index : group) {
        ParameterBlockEntry& entry = entries_[static_cast<std::size_t>(index)];
        // A group holding a position (3) and an orientation (4 values, 3 tangent) starting at 0
        // gets offsets (0,0) and (3,3) and ends at ambient 7, tangent 6.
        entry.ambientOffset = ambient;
        entry.tangentOffset = tangent;
        ambient += entry.size;
        tangent += entry.tangentSize;
    }
}

template <typename T>
void ProblemAdapterImpl<T>::fixOrdering() {
    if (orderingFixed_) return;
    int ambient = 0;
    int tangent = 0;
    placeGroup(poseGroup_, ambient, tangent);
    placeGroup(cameraGroup_, ambient, tangent);
    groups_.keptStart = 0;
    // For example, two poses (6 tangent each) and one camera with 4 intrinsics (3+3+4) give
    // keptSize 22, and the IMU group starts at 22.
    groups_.keptSize = tangent;
    imuStart_ = tangent;
    placeGroup(imuGroup_, ambient, tangent);
    imuSize_ = tangent - imuStart_;
    // Points come last.
    placeGroup(pointGroup_, ambient, tangent);
    orderingFixed_ = true;
}

template <typename T>
void ProblemAdapterImpl<T>::finalize() {
    fixOrdering();
    typename OptimizationProblem<T>::ParameterGroup imu;
    // imu.start equals imuStart_, because the IMU group directly follows the kept part.
    imu.start = groups_.keptSize;
    imu.size = imuSize_;
    // The Schur core takes the size of the last kind-1 group as its dense eliminated block.
    imu.kind = 1;
    groups_.groups.push_back(imu);
    finalized_ = true;
}

template <typename T>
void ProblemAdapterImpl<T>::prepareForOptimizer() {
    fixOrdering();
    // Adds the IMU group only when it has blocks and finalize has not run yet.
    if (!finalized_ && imuSize_ > 0) finalize();
}

template <typename T>
template <typename Kind>
ResidualBlockId ProblemAdapterImpl<T>::addResidual(const Kind& record) {
    // Chosen at compile time: only kinds the store can evaluate are built.
    if constexpr (isBuiltResidualKind<Kind>) {
        // The first residual fixes the ordering, so every variable block must be registered before
        // it.
        fixOrdering();
        typename FactorStore::EntryIndices<Kind> entries;
        // Each of the record's parameter addresses becomes an entry index; an unknown address
        // fails.
        for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = entryOf(record.parameterBlocks[i]);
        return static_cast<ResidualBlockId>(store_.add(record, entries));
    } else {
        // No evaluator for this kind in the store.
        util::throwCheckFailure(85);
    }
}

template <typename T>
ResidualBlockId ProblemAdapterImpl<T>::addMarginalizationPrior(
    const slam::MarginalizationPrior& prior, const std::vector<double*>& blocks) {
    fixOrdering();
    std::vector<int> entries;
    entries.reserve(blocks.size());
    int tangent = 0;
    int ambient = 0;
    for (const double* address : blocks) {
        entries.push_back(entryOf(address));
        const ParameterBlockEntry& entry = entries_[static_cast<std::size_t>(entries.back())];
        // Each block is checked against the size limit, then the summed tangent and ambient sizes
        // are checked against the prior.
        if (entry.size > kLargestPriorBlock) util::throwCheckFailure(kPriorDoesNotFit);
        tangent += entry.tangentSize;
        ambient += entry.size;
    }
    if (!marginalizationPriorFits(prior, tangent, ambient)) util::throwCheckFailure(kPriorDoesNotFit);
    return static_cast<ResidualBlockId>(store_.addMarginalizationPrior(prior, entries));
}

template <typename T>
void ProblemAdapterImpl<T>::loadValues(Eigen::VectorXd& x) {
    // The buffer is resized only when its size differs.
    if (x.size() != ambientTotal_) x.resize(ambientTotal_);
    for (const auto& [index, address] : variables_) {
        ParameterBlockEntry& entry = entries_[static_cast<std::size_t>(index)];
        std::copy(address, address + entry.size, x.data() + entry.ambientOffset);
        // Refreshed here so the quaternion blocks' plus-Jacobians match the values just loaded.
        if (entry.isQuaternion) entry.setQuaternionPlusJacobian(address);
    }
}

template <typename T>
T ProblemAdapterImpl<T>::evaluate(Eigen::VectorXd& x, Callback* callback) {
    fixOrdering();
    loadValues(x);
    // The objective in one scale, ½·Σρ_k(|r_k|²), the one the normal
    // equations linearise (and Ceres' cost): the reprojection kinds report
    // ½·ρ, every other block its plain squared norm, halved here.
    double cost = 0;
    const int count = store_.size();
    for (int i = 0; i < count; ++i) {
        const double c = static_cast<double>(store_.evaluate<T>(i, x.data(), entries_, callback));
        // A reprojection block reporting 0.3 adds 0.3, while an IMU factor reporting 2.0 adds 1.0.
        cost += store_.reportsHalfCost(i) ? c : 0.5 * c;
    }
    return static_cast<T>(cost);
}

template <typename T>
bool ProblemAdapterImpl<T>::applyStep(const Eigen::VectorXd& x, const Vector& delta) {
    for (const auto& [index, address] : variables_) {
        const ParameterBlockEntry& entry = entries_[static_cast<std::size_t>(index)];
        // The step starts from x, the values loaded by the last evaluate, not from the caller's
        // memory. Each call therefore starts from the same point whatever an earlier step wrote.
        const double* value = x.data() + entry.ambientOffset;
        if (entry.isQuaternion) {
            const QuaternionCoefficients<double> q = Eigen::Map<const QuaternionCoefficients<double>>(value);
            const Eigen::Vector3d tau = delta.template segment<3>(entry.tangentOffset).template cast<double>();
            Eigen::Map<QuaternionCoefficients<double>> out(address);
            // Box-plus with the 3-vector at the orientation's tangent offset; the result goes
            // directly into the caller's quaternion.
            out = quaternionBoxPlus<double>(q, tau);
        } else {
            for (int j = 0; j < entry.size; ++j) {
                // Plain addition for blocks whose tangent equals their ambient size.
                address[j] = value[j] + static_cast<double>(delta[entry.tangentOffset + j]);
            }
        }
    }
    return true;
}

template <typename T>
double ProblemAdapterImpl<T>::residualBlockCost(ResidualBlockId id) {
    // Ids are 1-based: id 1 is store entry 0.
    if (id < 1 || id > static_cast<ResidualBlockId>(store_.size())) {
        throw std::out_of_range("residual block id out of range");
    }
    // Without an evaluate() since the problem was built, the current values.
    if (x_.size() != ambientTotal_) {
        fixOrdering();
        loadValues(x_);
    }
    return static_cast<double>(store_.evaluate<T>(static_cast<int>(id - 1), x_.data(), entries_, nullptr));
}

template <typename T>
int ProblemAdapterImpl<T>::solve(int maxIterations, double initialDamping) {
    prepareForOptimizer();
    // Reset first, so a solve that returns early reports −1 iterations.
    lastSummary_ = Optimizer::Summary();
    // Returns 1 when the problem has no variable parameters.
    if (!optimizer_->setProblem(static_cast<OptimizationProblem<T>&>(*this), static_cast<T>(initialDamping))) {
        return 1;
    }
    lastSummary_ = optimizer_->solve(maxIterations);
    const Optimizer::Summary& s = lastSummary_;
    // Return codes: 2 for failure or a final cost above 1e10. 1 when no step was accepted, for
    // example 5 iterations with 5 rejected, or when the cost did not drop. 0 for a decrease.
    if (s.status == Optimizer::Summary::FAILED) return 2;
    if (s.finalCost > kLargestFinalCost) return 2;
    if (s.iterations - s.rejected <= 0) return 1;
    return s.finalCost < s.initialCost ? 0 : 1;
}

template <typename T>
bool ProblemAdapterImpl<T>::marginalize(std::vector<double*> blocks, float damping, slam::MarginalizationPrior& prior) {
    prepareForOptimizer();
    // The kept blocks: variable, each once, their tangent ranges covering
    // 0 .. n−1 of the kept part.
    int n = 0;
    int m = 0;
    for (const double* address : blocks) {
        const ParameterBlockEntry& entry = entries_[static_cast<std::size_t>(entryOf(address))];
        // Constant blocks have no tangent range and cannot be kept.
        if (entry.constantValues != nullptr) util::throwCheckFailure(kKeptBlocksNotFirst);
        n += entry.tangentSize;
        m += entry.size;
    }
    // Each kept tangent position is marked once. A block reaching past n or overlapping an earlier
    // one fails, so the n marks exactly tile 0 .. n−1.
    covered_.assign(static_cast<std::size_t>(n), 0);
    for (const double* address : blocks) {
        const ParameterBlockEntry& entry = entries_[static_cast<std::size_t>(entryOf(address))];
        if (entry.tangentOffset + entry.tangentSize > n) util::throwCheckFailure(kKeptBlocksNotFirst);
        for (int j = 0; j < entry.tangentSize; ++j) {
            char& position = covered_[static_cast<std::size_t>(entry.tangentOffset + j)];
            if (position != 0) util::throwCheckFailure(kKeptBlocksNotFirst);
            position = 1;
        }
    }
    // The kept blocks must lie within the kept part of the ordering.
    if (n > groups_.keptSize) util::throwCheckFailure(kKeptBlocksNotFirst);

    marginalHessian_.resize(n, n);
    marginalRhs_.resize(n);
    prior.matrix.resize(n, n);
    prior.vector.resize(n);
    prior.linearizationPoint.resize(m);
    prior.status = slam::MarginalizationPrior::INFORMATION;
    x_.resize(ambientTotal_);
    // Attaching restarts the driver with its default damping.
    if (!optimizer_->setProblem(static_cast<OptimizationProblem<T>&>(*this), T(-1))) {
        util::warn("unexpected empty problem");
        return false;
    }
    // Tangent positions 0 .. n−1 are exactly the listed blocks, as the checks above ensure.
    if (!optimizer_->marginalize(0, n, damping, marginalHessian_, marginalRhs_, x_)) return false;

    // Rows, columns and values in the order of the kept list.
    int t = 0;
    int o = 0;
    // Rows and columns follow the caller's list, not the offsets. If the orientation at offset 3
    // is listed before the position at 0, prior rows 0..2 come from offsets 3..5.
    for (const double* address : blocks) {
        const ParameterBlockEntry& entry = entries_[static_cast<std::size_t>(entryOf(address))];
        // Taken from x_, which the marginalisation just loaded.
        prior.linearizationPoint.segment(o, entry.size) = x_.segment(entry.ambientOffset, entry.size);
        prior.vector.segment(t, entry.tangentSize) = marginalRhs_.segment(entry.tangentOffset, entry.tangentSize);
        int c = 0;
        for (const double* other : blocks) {
            const ParameterBlockEntry& column = entries_[static_cast<std::size_t>(entryOf(other))];
            prior.matrix.block(t, c, entry.tangentSize, column.tangentSize) = marginalHessian_.block(
                entry.tangentOffset, column.tangentOffset, entry.tangentSize, column.tangentSize);
            c += column.tangentSize;
        }
        t += entry.tangentSize;
        o += entry.size;
    }
    double largest = 0;
    // Guarded because the maximum of an empty matrix is undefined; n = 0 gives 0.
    if (n > 0) largest = std::max(prior.vector.cwiseAbs().maxCoeff(), prior.matrix.cwiseAbs().maxCoeff());
    // The prior's fields are already written when this rejects them.
    if (std::isnan(largest) || largest > kLargestPriorCoefficient) {
        util::warnf(
            "marginalization failed numerically with large coefficients (%g > %g)", largest, kLargestPriorCoefficient);
        return false;
    }
    return true;
}

template <typename T>
void ProblemAdapterImpl<T>::clear() {
    store_.clear();
    // Only the addresses this adapter registered are erased.
    for (const double* address : registered_) addressTable_.erase(address);
    registered_.clear();
    variables_.clear();
    entries_.clear();
    poseGroup_.clear();
    cameraGroup_.clear();
    imuGroup_.clear();
    pointGroup_.clear();
    groups_.groups.clear();
    groups_.keptStart = -1;
    groups_.keptSize = 0;
    ambientTotal_ = 0;
    tangentTotal_ = 0;
    imuStart_ = 0;
    imuSize_ = 0;
    // Unfixed so that variable blocks can be registered again.
    orderingFixed_ = false;
    finalized_ = false;
}

}  // namespace

std::unique_ptr<slam::ProblemAdapter> buildProblemAdapter(const odometry::Parameters& parameters, int optimizerType) {
    const slam::optimization::NoiseParameters noise(parameters);
    // The adapter's precision comes from the parameters and also sets the optimiser's.
    if (parameters.slam.singlePrecisionSolver) return std::make_unique<ProblemAdapterImpl<float>>(noise, optimizerType);
    return std::make_unique<ProblemAdapterImpl<double>>(noise, optimizerType);
}

int getProblemAdapterType(const slam::ProblemAdapter& adapter) {
    const auto* own = dynamic_cast<const ProblemAdapterWithGetType*>(&adapter);
    // Adapters of any other implementation report −1.
    return own != nullptr ? own->getType() : -1;
}

}  // namespace aft
