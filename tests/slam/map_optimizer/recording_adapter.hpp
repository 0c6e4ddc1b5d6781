// A problem adapter that keeps what it is given: the calls in order, the
// records of the kinds the builders' tests read, and the constant flags of
// the blocks. Residual ids count from 1. A test may script the answers: the
// result of solve, and a cost for the reprojection residuals of chosen
// (key-frame position, map point) block pairs; both survive clear().
#ifndef QUORVANE_TESTS_SLAM_MAP_OPTIMIZER_RECORDING_ADAPTER_HPP
#define QUORVANE_TESTS_SLAM_MAP_OPTIMIZER_RECORDING_ADAPTER_HPP

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "slam/optimization/problem/problem_adapter.hpp"

namespace maptest {

// Every call that records appends its name to calls, and each residual call returns calls.size()
// right after that append. Ids are therefore 1-based positions in calls, and block declarations
// use up positions too: declaring a point and then adding a reprojection returns id 2.
class RecordingAdapter final : public slam::ProblemAdapter {
public:
    using Records = ResidualBlock;

    std::vector<std::string> calls;
    // Redeclaring the same pointer overwrites its flag. Orientation blocks and non-fixed
    // intrinsics are entered here without any entry in calls.
    std::map<const double*, bool> constant;  // every declared block
    std::vector<Records::ReprojectionError> reprojections;
    std::vector<Records::ReprojectionErrorWithDepth> depthReprojections;
    std::vector<Records::ReprojectionErrorWithDepthAndIntrinsics> depthAndIntrinsics;
    std::vector<Records::PosePrior> posePriors;
    std::vector<Records::AbsolutePositionPrior> positionOnlyPriors;
    std::vector<Records::PoseGraphConstraint> poseGraphs;
    std::vector<Records::RobustPoseGraphConstraint> robustPoseGraphs;
    std::vector<Records::GravityPrior> gravityPriors;

    using BlockPair = std::pair<const double*, const double*>;
    // solve ignores its arguments and returns this value unchanged.
    int solveResult = 1;
    // Pairs of parameterBlocks[0] and parameterBlocks[2] from the three reprojection kinds.
    // residualBlockCost returns costlyCost for an id whose pair is in this set, and 0 otherwise.
    std::set<BlockPair> costlyObservations;
    double costlyCost = 1e6;

    // Counts exact matches only. After two reprojections and one finalize, count("reprojection")
    // is 2 and count("finalize") is 1.
    int count(const std::string& call) const {
        int n = 0;
        for (const std::string& c : calls) n += c == call;
        return n;
    }

    // The bool argument is ignored; the block's own constant flag is what gets recorded.
    void addImuStateBlock(const ParameterBlock& b, bool) override { declare("imuState", b.values, b.constant); }
    void addPointBlock(const ParameterBlock& b) override { declare("point", b.values, b.constant); }
    void addPoseBlocks(const PoseBlocks& b) override {
        declare("pose", b.position, b.positionConstant);
        // The orientation half is recorded without a call entry, so count("pose") counts each pose
        // pair once.
        constant[b.orientation] = b.orientationConstant;
    }
    void addPoseAndIntrinsicsBlocks(const CameraBlocks& b) override {
        declare("camera", b.position, b.positionConstant);
        constant[b.orientation] = b.orientationConstant;
        // A fixed intrinsics block is not entered at all, so its pointer stays absent from
        // constant rather than mapping to true.
        if (!b.intrinsicsFixed) constant[b.intrinsics] = false;
    }
    ResidualBlockId addMarginalizationPrior(const slam::MarginalizationPrior&, const std::vector<double*>&) override {
        return add("marginalizationPrior");
    }
    ResidualBlockId addNormalPrior(const Records::NormalPrior&) override { return add("normalPrior"); }
    ResidualBlockId addImuStatePrior(const Records::ImuStatePrior&) override { return add("imuStatePrior"); }
    ResidualBlockId addVioFactor(const Records::VioFactor&) override { return add("vioFactor"); }
    ResidualBlockId addRecoveredImuFactor(
        const slam::optimization::ImuBlock<aft::NonLinearRecoveredImuFactor>&) override {
        return add("recoveredImuFactor");
    }
    ResidualBlockId addImuFactor(const Records::ImuFactor&) override { return add("imuFactor"); }
    ResidualBlockId addGaugeFixConstraint(const Records::GaugeFixConstraint&) override { return add("gaugeFix"); }
    ResidualBlockId addGravityPrior(const Records::GravityPrior& r) override {
        return keep(gravityPriors, r, "gravityPrior");
    }
    ResidualBlockId addAbsolutePositionPrior(const Records::AbsolutePositionPrior& r) override {
        return keep(positionOnlyPriors, r, "absolutePositionPrior");
    }
    ResidualBlockId addPosePrior(const Records::PosePrior& r) override { return keep(posePriors, r, "posePrior"); }
    ResidualBlockId addOrientationPrior(const Records::OrientationPrior&) override { return add("orientationPrior"); }
    ResidualBlockId addPositionPrior(const Records::PositionPrior&) override { return add("positionPrior"); }
    ResidualBlockId addRobustPoseGraphConstraint(const Records::RobustPoseGraphConstraint& r) override {
        return keep(robustPoseGraphs, r, "robustPoseGraph");
    }
    ResidualBlockId addPoseGraphConstraint(const Records::PoseGraphConstraint& r) override {
        return keep(poseGraphs, r, "poseGraph");
    }
    ResidualBlockId addReprojectionErrorWithDepthAndIntrinsics(
        const Records::ReprojectionErrorWithDepthAndIntrinsics& r) override {
        const ResidualBlockId id = keep(depthAndIntrinsics, r, "depthAndIntrinsics");
        // The id is the lookup key for residualBlockCost, and the pair matches the layout stored
        // in costlyObservations.
        observationBlocks_[id] = {r.parameterBlocks[0], r.parameterBlocks[2]};
        return id;
    }
    ResidualBlockId addReprojectionErrorWithVariableCamera(
        const Records::ReprojectionErrorWithVariableCamera&) override {
        return add("variableCamera");
    }
    ResidualBlockId addReprojectionErrorWithDepth(const Records::ReprojectionErrorWithDepth& r) override {
        const ResidualBlockId id = keep(depthReprojections, r, "reprojectionWithDepth");
        observationBlocks_[id] = {r.parameterBlocks[0], r.parameterBlocks[2]};
        return id;
    }
    ResidualBlockId addReprojectionError(const Records::ReprojectionError& r) override {
        const ResidualBlockId id = keep(reprojections, r, "reprojection");
        observationBlocks_[id] = {r.parameterBlocks[0], r.parameterBlocks[2]};
        return id;
    }
    void finalize() override { calls.push_back("finalize"); }
    // Ids from any other kind of residual, or unknown ids, miss observationBlocks_ and cost 0.0.
    double residualBlockCost(ResidualBlockId id) override {
        const auto it = observationBlocks_.find(id);
        return it != observationBlocks_.end() && costlyObservations.count(it->second) != 0 ? costlyCost : 0.0;
    }
    int solve(int, double) override { return solveResult; }
    void evaluate() override {}
    void reserved() override {}
    // Reports failure and leaves the prior argument untouched.
    bool marginalize(std::vector<double*>, float, slam::MarginalizationPrior&) override { return false; }
    double debugEvaluate(Eigen::MatrixXd*, Eigen::VectorXd*, Eigen::MatrixXd*, Eigen::VectorXd*) override { return 0; }
    // Rebuilding from a default-constructed adapter resets every call, record, flag and
    // observation entry, and ids restart at 1. Only the three scripted answers are carried over.
    void clear() override {
        RecordingAdapter fresh;
        fresh.solveResult = solveResult;
        fresh.costlyObservations = std::move(costlyObservations);
        fresh.costlyCost = costlyCost;
        *this = std::move(fresh);
    }

private:
    void declare(const std::string& call, const double* block, bool isConstant) {
        calls.push_back(call);
        constant[block] = isConstant;
    }
    template <typename Record>
    ResidualBlockId keep(std::vector<Record>& records, const Record& record, const std::string& call) {
        records.push_back(record);
        return add(call);
    }
    ResidualBlockId add(const std::string& call) {
        calls.push_back(call);
        // Because the push comes first, the smallest id is 1, never 0.
        return static_cast<ResidualBlockId>(calls.size());
    }

    // Filled only by the three reprojection adds; it is emptied by clear() along with everything
    // else.
    std::map<ResidualBlockId, BlockPair> observationBlocks_;
};

}  // namespace maptest

#endif
