#include "slam/optimization/solver/own_problem_adapter.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "common/error_text.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/map_records.hpp"
#include "slam/optimization/residuals/quaternion_routines.hpp"
#include "slam/optimization/solver/bundle_adjustment_scene.hpp"
#include "slam/optimization/solver/optimizer.hpp"

namespace {

using Reprojection = slam::ProblemAdapter::ResidualBlock::ReprojectionError;
using Adapter = std::unique_ptr<slam::ProblemAdapter>;

// huberThreshold 0 turns the reprojection loss off.
Adapter makeAdapter(bool singlePrecision = false, float huberThreshold = 1.5f) {
    odometry::Parameters parameters;
    parameters.slam.singlePrecisionSolver = singlePrecision;
    parameters.slam.reprojectionHuberThreshold = huberThreshold;
    return aft::buildProblemAdapter(parameters, 1);
}

template <typename T = double>
aft::OptimizationProblem<T>& view(slam::ProblemAdapter& adapter) {
    return dynamic_cast<aft::OptimizationProblem<T>&>(adapter);
}

// One key frame seeing one point through a camera at the key frame's origin.
struct OneObservation {
    double position[3] = {0, 0, 0};
    double orientation[4] = {0, 0, 0, 1};
    double cameraPosition[3] = {0, 0, 0};
    double cameraOrientation[4] = {0, 0, 0, 1};
    double point[3] = {0.2, -0.1, 2};

    // `weight` on the residual; the observation `offset` from the exact projection.
    void addTo(slam::ProblemAdapter& adapter, bool poseConstant, float weight = 500, float offset = 0.002f) {
        adapter.addPoseBlocks({position, orientation, poseConstant, poseConstant});
        adapter.addPoseBlocks({cameraPosition, cameraOrientation, true, true});
        adapter.addPointBlock({point, true});
        Reprojection record;
        record.observation =
            Eigen::Vector2f(static_cast<float>(point[0] / point[2]) + offset, static_cast<float>(point[1] / point[2]));
        record.sqrtInformation = Eigen::Matrix2f::Identity() * weight;
        double* blocks[5] = {position, orientation, point, cameraPosition, cameraOrientation};
        std::copy(blocks, blocks + 5, record.parameterBlocks);
        adapter.addReprojectionError(record);
    }
};

// Blocks registered in any interleaving take the group order: pose group
// (poses and IMU states kept with them), camera group, IMU group, points.
// Read back through applyStep: from zero values, a step of 0, 1, 2, ...
// writes each block's tangent offsets into it.
TEST(OwnProblemAdapter, OrderingByGroups) {
    const Adapter adapter = makeAdapter();
    std::array<double, 3> pointA{}, pointB{}, position1{}, position2{}, cameraPosition{};
    std::array<double, 4> orientation1{0, 0, 0, 1}, orientation2{0, 0, 0, 1}, cameraOrientation{0, 0, 0, 1};
    std::array<double, 4> intrinsics{};
    std::array<double, 9> imu1{}, imu2{};
    adapter->addPointBlock({pointA.data(), false});
    adapter->addPoseBlocks({position1.data(), orientation1.data(), false, false});
    adapter->addImuStateBlock({imu1.data(), false}, false);
    adapter->addPoseAndIntrinsicsBlocks(
        {cameraPosition.data(), cameraOrientation.data(), intrinsics.data(), 4, true, false, false});
    adapter->addImuStateBlock({imu2.data(), false}, true);
    adapter->addPointBlock({pointB.data(), false});
    adapter->addPoseBlocks({position2.data(), orientation2.data(), true, false});
    adapter->finalize();

    auto& problem = view(*adapter);
    // Variable: points 2 x 3, pose 1 (3 + 3), IMU 2 x 9, camera orientation 3
    // and intrinsics 4 (its position is constant), orientation 2.
    EXPECT_EQ(problem.numTangentParameters(), 6 + 6 + 18 + 7 + 3);
    EXPECT_EQ(problem.numParameters(), 6 + 7 + 18 + 8 + 4);
    EXPECT_EQ(problem.parameterGroups().keptStart, 0);
    EXPECT_EQ(problem.parameterGroups().keptSize, 6 + 9 + 3 + 7);
    ASSERT_EQ(problem.parameterGroups().groups.size(), 1u);
    EXPECT_EQ(problem.parameterGroups().groups[0].start, 25);
    EXPECT_EQ(problem.parameterGroups().groups[0].size, 9);
    EXPECT_EQ(problem.parameterGroups().groups[0].kind, 1);

    Eigen::VectorXd x;
    problem.evaluate(x, nullptr);
    const Eigen::VectorXd delta = Eigen::VectorXd::LinSpaced(40, 0, 39);
    problem.applyStep(x, delta);
    const auto expectOffsets = [](const double* values, int size, int offset, const char* name) {
        for (int i = 0; i < size; ++i) EXPECT_EQ(values[i], offset + i) << name << " " << i;
    };
    // Pose group: position 1 (0), orientation 1 (3), IMU 2 (6), orientation 2
    // (15); camera group: camera orientation (18), intrinsics (21); IMU group:
    // IMU 1 (25); points A (34), B (37).
    expectOffsets(position1.data(), 3, 0, "position 1");
    expectOffsets(imu2.data(), 9, 6, "IMU 2");
    expectOffsets(intrinsics.data(), 4, 21, "intrinsics");
    expectOffsets(imu1.data(), 9, 25, "IMU 1");
    expectOffsets(pointA.data(), 3, 34, "point A");
    expectOffsets(pointB.data(), 3, 37, "point B");
    const auto expectRotated = [&](const std::array<double, 4>& q, int offset, const char* name) {
        const Eigen::Vector4d expected =
            aft::quaternionBoxPlus<double>(Eigen::Vector4d(0, 0, 0, 1), delta.segment<3>(offset));
        EXPECT_TRUE(Eigen::Map<const Eigen::Vector4d>(q.data()).isApprox(expected, 1e-15)) << name;
    };
    expectRotated(orientation1, 3, "orientation 1");
    expectRotated(orientation2, 15, "orientation 2");
    expectRotated(cameraOrientation, 18, "camera orientation");
    EXPECT_EQ(position2, (std::array<double, 3>{0, 0, 0}));
    EXPECT_EQ(cameraPosition, (std::array<double, 3>{0, 0, 0}));

    // A zero step writes the loaded values back exactly.
    problem.evaluate(x, nullptr);
    const std::array<double, 4> before = orientation1;
    problem.applyStep(x, Eigen::VectorXd::Zero(40));
    EXPECT_EQ(orientation1, before);
    EXPECT_EQ(pointB[2], 39);
}

// Without finalize(), the optimiser's first use declares the IMU group (its
// couplings would otherwise fold into diagonal blocks); a problem without
// IMU states needs no declaration.
TEST(OwnProblemAdapter, ImuGroupDeclaredBeforeSolving) {
    const Adapter adapter = makeAdapter();
    double position[3] = {}, orientation[4] = {0, 0, 0, 1};
    std::array<double, 9> imu{};
    adapter->addPoseBlocks({position, orientation, false, false});
    adapter->addImuStateBlock({imu.data(), false}, false);
    EXPECT_EQ(adapter->solve(3, 0.01), 1);  // no residual: converged at once
    const auto& groups = view(*adapter).parameterGroups().groups;
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].start, 6);
    EXPECT_EQ(groups[0].size, 9);
    adapter->solve(3, 0.01);
    EXPECT_EQ(view(*adapter).parameterGroups().groups.size(), 1u);

    adapter->clear();
    adapter->addPoseBlocks({position, orientation, false, false});
    adapter->solve(3, 0.01);
    EXPECT_TRUE(view(*adapter).parameterGroups().groups.empty());
}

// Camera blocks: two blocks with fixed intrinsics, three without, the
// intrinsics variable even with a constant pose.
TEST(OwnProblemAdapter, CameraBlocks) {
    const Adapter adapter = makeAdapter();
    double position[3] = {}, orientation[4] = {0, 0, 0, 1}, intrinsics[3] = {};
    adapter->addPoseAndIntrinsicsBlocks({position, orientation, intrinsics, 3, true, true, true});
    EXPECT_EQ(view(*adapter).numTangentParameters(), 0);
    adapter->clear();
    adapter->addPoseAndIntrinsicsBlocks({position, orientation, intrinsics, 3, true, true, false});
    EXPECT_EQ(view(*adapter).numTangentParameters(), 3);
    adapter->clear();
    adapter->addPoseAndIntrinsicsBlocks({position, orientation, intrinsics, 3, false, false, true});
    EXPECT_EQ(view(*adapter).numTangentParameters(), 6);
    EXPECT_EQ(view(*adapter).numParameters(), 7);
}

// Refused operations and internal checks.
TEST(OwnProblemAdapter, RefusalsAndChecks) {
    const Adapter adapter = makeAdapter();
    EXPECT_EQ(aft::getProblemAdapterType(*adapter), 1);
    EXPECT_EQ(test::errorText([&] { adapter->addNormalPrior({}); }), "Quorvane error: x:329");
    EXPECT_EQ(
        test::errorText([&] { adapter->addReprojectionErrorWithDepthAndIntrinsics({}); }), "Quorvane error: x:324");
    EXPECT_EQ(test::errorText([&] { adapter->addReprojectionErrorWithVariableCamera({}); }), "Quorvane error: x:319");
    EXPECT_EQ(test::errorText([&] { adapter->addRobustPoseGraphConstraint({}); }),
        "Quorvane error: the own solver cannot take a robust pose-graph constraint (it has no registration for the "
        "switch-weight block); use the Ceres back end");

    // A record naming an unregistered block.
    OneObservation scene;
    adapter->addPoseBlocks({scene.position, scene.orientation, false, false});
    Reprojection record;
    double* blocks[5] = {scene.position, scene.orientation, scene.point, scene.cameraPosition, scene.cameraOrientation};
    std::copy(blocks, blocks + 5, record.parameterBlocks);
    EXPECT_EQ(test::errorText([&] { adapter->addReprojectionError(record); }), "Quorvane error: x:9110");

    // After the first residual the ordering is fixed: a variable block is
    // refused, a constant one still taken.
    adapter->clear();
    scene.addTo(*adapter, false);
    double late[3] = {};
    EXPECT_EQ(test::errorText([&] { adapter->addPointBlock({late, false}); }), "Quorvane error: x:9111");
    EXPECT_NO_THROW(adapter->addPointBlock({late, true}));

    EXPECT_EQ(test::errorText([] { aft::Optimizer::build(false, 2); }), "Quorvane error: x:131");
    EXPECT_EQ(test::errorText([] { aft::Optimizer::build(false, 7); }), "Quorvane error: not supported");
    const auto single = aft::Optimizer::build(true, 0);
    EXPECT_EQ(test::errorText([&] { single->setProblem(view<double>(*adapter), 0.01); }), "Quorvane error: x:38");
    EXPECT_EQ(single->getType(), 1);
}

// Residual ids count from 1 in the order of addition and restart after
// clear; residualBlockCost takes only those ids and evaluates one block at
// the values of the last evaluate().
TEST(OwnProblemAdapter, ResidualIdsAndCosts) {
    const Adapter adapter = makeAdapter();
    OneObservation scene;
    scene.addTo(*adapter, false);
    Reprojection second;
    second.observation = Eigen::Vector2f(0.1f, -0.05f);
    second.sqrtInformation = Eigen::Matrix2f::Identity() * 100;
    double* blocks[5] = {scene.position, scene.orientation, scene.point, scene.cameraPosition, scene.cameraOrientation};
    std::copy(blocks, blocks + 5, second.parameterBlocks);
    EXPECT_EQ(adapter->addReprojectionError(second), 2u);
    adapter->finalize();
    // Before any evaluate() the current values serve.
    EXPECT_NEAR(adapter->residualBlockCost(1), 0.5, 1e-4);
    adapter->evaluate();
    // r = 500·(0.1 − 0.102, 0) for the first, 100·(0.1 − 0.1, −0.05 + 0.05) = 0
    // for the second; cost ½|r|² (inside the Huber threshold).
    EXPECT_NEAR(adapter->residualBlockCost(1), 0.5, 1e-4);
    EXPECT_NEAR(adapter->residualBlockCost(2), 0, 1e-9);
    EXPECT_THROW(adapter->residualBlockCost(0), std::out_of_range);
    EXPECT_THROW(adapter->residualBlockCost(3), std::out_of_range);
    // The cost is that of the loaded values, not of the current ones.
    scene.position[2] = -2;
    EXPECT_NEAR(adapter->residualBlockCost(1), 0.5, 1e-4);

    adapter->clear();
    OneObservation other;
    other.addTo(*adapter, false);
    adapter->finalize();
    adapter->evaluate();
    EXPECT_THROW(adapter->residualBlockCost(2), std::out_of_range);
    EXPECT_NEAR(adapter->residualBlockCost(1), 0.5, 1e-4);
    EXPECT_EQ(view(*adapter).numResiduals(), 2);
}

// An information-form prior adds no residual rows; a square-root one adds
// one per row of its matrix.
TEST(OwnProblemAdapter, PriorRows) {
    for (const int status : {0, 1}) {
        const Adapter adapter = makeAdapter();
        OneObservation scene;
        scene.addTo(*adapter, false);
        slam::MarginalizationPrior prior;
        prior.status = status;
        prior.matrix = Eigen::MatrixXd::Identity(6, 6);
        prior.vector = Eigen::VectorXd::Zero(6);
        prior.linearizationPoint = Eigen::VectorXd::Zero(7);
        EXPECT_EQ(adapter->addMarginalizationPrior(prior, {scene.position, scene.orientation}), 2u);
        EXPECT_EQ(view(*adapter).numResiduals(), status == 0 ? 2 : 8);
    }
}

// solve's results: 1 for a problem without variables (values untouched), 2
// without iterations, 1 for a problem converged from the start (its final
// cost is the cost before the step, not below the initial one), 0 after an
// improvement, 2 for a NaN cost.
TEST(OwnProblemAdapter, SolveResults) {
    for (const bool single : {false, true}) {
        SCOPED_TRACE(single ? "float" : "double");
        {
            const Adapter adapter = makeAdapter(single);
            OneObservation scene;
            scene.addTo(*adapter, true);
            adapter->finalize();
            EXPECT_EQ(adapter->solve(10, 0.01), 1);
            EXPECT_EQ(scene.position[0], 0);
        }
        {
            const Adapter adapter = makeAdapter(single);
            OneObservation scene;
            scene.addTo(*adapter, false);
            adapter->finalize();
            EXPECT_EQ(adapter->solve(0, 0.01), 2);
            const auto optimizer = aft::Optimizer::build(single, 1);
            if (single) {
                optimizer->setProblem(view<float>(*adapter), 0.01f);
            } else {
                optimizer->setProblem(view<double>(*adapter), 0.01);
            }
            const aft::Optimizer::Summary summary = optimizer->solve(0);
            EXPECT_EQ(summary.status, 4);
            EXPECT_EQ(summary.iterations, 0);
            EXPECT_EQ(summary.finalCost, -1);
            EXPECT_EQ(adapter->solve(5, 0.01), 0);
        }
        {
            // The observation at the exact projection: cost ~1e-11.
            const Adapter adapter = makeAdapter(single);
            OneObservation scene;
            scene.addTo(*adapter, false, 500, 0);
            adapter->finalize();
            const auto optimizer = aft::Optimizer::build(single, 1);
            if (single) {
                optimizer->setProblem(view<float>(*adapter), 0.01f);
            } else {
                optimizer->setProblem(view<double>(*adapter), 0.01);
            }
            const aft::Optimizer::Summary summary = optimizer->solve(10);
            EXPECT_EQ(summary.status, 1);
            EXPECT_EQ(summary.iterations, 1);
            EXPECT_EQ(summary.rejected, 0);
            EXPECT_LT(summary.initialCost, 1e-6);
            EXPECT_EQ(summary.finalCost, summary.initialCost);
            EXPECT_EQ(adapter->solve(10, 0.01), 1);
            EXPECT_EQ(scene.position[0], 0);
        }
        {
            // The point at the camera centre: 0/0.
            const Adapter adapter = makeAdapter(single);
            OneObservation scene;
            scene.point[0] = scene.point[1] = scene.point[2] = 0;
            scene.addTo(*adapter, false);
            adapter->finalize();
            EXPECT_EQ(adapter->solve(10, 0.01), 2);
            EXPECT_EQ(scene.position[0], 0);
        }
    }
}

// A problem wrapper whose evaluations after a step report a larger cost,
// so that every step is rejected.
class RejectingProblem : public aft::OptimizationProblem<double> {
public:
    explicit RejectingProblem(aft::OptimizationProblem<double>& inner) : inner_(inner) {}
    int numResiduals() const override { return inner_.numResiduals(); }
    int numParameters() const override { return inner_.numParameters(); }
    int numTangentParameters() const override { return inner_.numTangentParameters(); }
    double evaluate(Eigen::VectorXd& x, ResidualBlockCallback* callback) override {
        const double cost = inner_.evaluate(x, callback);
        if (callback == nullptr) valuesDuringStep = x;
        return callback == nullptr ? cost + 1e6 : cost;
    }
    bool applyStep(const Eigen::VectorXd& x, const Vector& delta) override { return inner_.applyStep(x, delta); }
    const ParameterGroups& parameterGroups() const override { return inner_.parameterGroups(); }

    Eigen::VectorXd valuesDuringStep;

private:
    aft::OptimizationProblem<double>& inner_;
};

// A rejected step leaves the caller's values exactly as they were.
TEST(OwnProblemAdapter, RejectedStepRestoresExactly) {
    test::BundleAdjustmentScene scene({});
    const Adapter adapter = makeAdapter();
    scene.addTo(*adapter);
    const Eigen::VectorXd before = scene.values();
    RejectingProblem rejecting(view(*adapter));
    const auto optimizer = aft::Optimizer::build(false, 1);
    optimizer->setProblem(rejecting, 1e-4);
    const aft::Optimizer::Summary summary = optimizer->solve(1);
    EXPECT_EQ(summary.iterations, 1);
    EXPECT_EQ(summary.rejected, 1);
    EXPECT_EQ(summary.status, 2);
    Eigen::VectorXd loaded;
    view(*adapter).evaluate(loaded, nullptr);
    ASSERT_EQ(rejecting.valuesDuringStep.size(), loaded.size());
    EXPECT_GT((rejecting.valuesDuringStep - loaded).cwiseAbs().maxCoeff(), 1e-3);  // the step moved them
    const Eigen::VectorXd after = scene.values();
    for (Eigen::Index i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]) << i;
}

// Marginalisation of the first key frames' poses against a dense Schur
// complement of the same normal equations (J from debugEvaluate), the kept
// list in registration order and permuted.
TEST(OwnProblemAdapter, MarginalizationAgreesWithDenseSchurComplement) {
    for (const bool single : {false, true}) {
        SCOPED_TRACE(single ? "float" : "double");
        test::BundleAdjustmentScene scene({});
        const Adapter adapter = makeAdapter(single);
        scene.addTo(*adapter);
        Eigen::MatrixXd J;
        Eigen::VectorXd r;
        adapter->debugEvaluate(&J, &r, nullptr, nullptr);
        const float damping = 1e-3f;
        Eigen::MatrixXd H = J.transpose() * J;
        H.diagonal() *= 1 + static_cast<double>(damping);
        const Eigen::VectorXd g = -J.transpose() * r;
        const int n = 12;  // positions and orientations of key frames 1 and 2
        const int rest = static_cast<int>(H.rows()) - n;
        const Eigen::LDLT<Eigen::MatrixXd> ldlt(H.bottomRightCorner(rest, rest));
        const Eigen::MatrixXd expectedH =
            H.topLeftCorner(n, n) - H.bottomLeftCorner(rest, n).transpose() * ldlt.solve(H.bottomLeftCorner(rest, n));
        const Eigen::VectorXd expectedB =
            g.head(n) - H.bottomLeftCorner(rest, n).transpose() * ldlt.solve(g.tail(rest));

        auto& k1 = scene.keyFrames[1];
        auto& k2 = scene.keyFrames[2];
        slam::MarginalizationPrior prior;
        ASSERT_TRUE(adapter->marginalize({k1.position, k1.orientation, k2.position, k2.orientation}, damping, prior));
        EXPECT_EQ(prior.status, 0);
        const double tolerance = single ? 1e-3 : 1e-8;
        EXPECT_LT((prior.matrix - expectedH).norm() / expectedH.norm(), tolerance);
        EXPECT_LT((prior.vector - expectedB).norm() / expectedB.norm(), tolerance);
        ASSERT_EQ(prior.linearizationPoint.size(), 14);
        EXPECT_EQ(prior.linearizationPoint.segment<3>(0), Eigen::Map<const Eigen::Vector3d>(k1.position));
        EXPECT_EQ(prior.linearizationPoint.segment<4>(3), Eigen::Map<const Eigen::Vector4d>(k1.orientation));
        EXPECT_EQ(prior.linearizationPoint.segment<4>(10), Eigen::Map<const Eigen::Vector4d>(k2.orientation));

        // Permuted: (orientation 2, position 1, position 2, orientation 1).
        slam::MarginalizationPrior permuted;
        ASSERT_TRUE(
            adapter->marginalize({k2.orientation, k1.position, k2.position, k1.orientation}, damping, permuted));
        const int order[4] = {9, 0, 6, 3};  // tangent offsets of the listed blocks
        for (int a = 0; a < 4; ++a) {
            for (int b = 0; b < 4; ++b) {
                EXPECT_EQ(permuted.matrix.block(3 * a, 3 * b, 3, 3), prior.matrix.block(order[a], order[b], 3, 3));
            }
            EXPECT_EQ(permuted.vector.segment<3>(3 * a), prior.vector.segment<3>(order[a]));
        }
        EXPECT_EQ(permuted.linearizationPoint.head<4>(), Eigen::Map<const Eigen::Vector4d>(k2.orientation));
    }
}

// Keeping every kept-part block gives the damped reduced matrix itself.
TEST(OwnProblemAdapter, MarginalizationOfTheWholeKeptPart) {
    test::BundleAdjustmentScene scene({});
    const Adapter adapter = makeAdapter();
    scene.addTo(*adapter);
    std::vector<double*> kept;
    for (size_t k = 1; k < scene.keyFrames.size(); ++k) {
        kept.push_back(scene.keyFrames[k].position);
        kept.push_back(scene.keyFrames[k].orientation);
    }
    slam::MarginalizationPrior prior;
    ASSERT_TRUE(adapter->marginalize(kept, 0.01f, prior));
    Eigen::MatrixXd reduced;
    // The debug view's reduced matrix carries the Schur matrix's last damping,
    // the marginalisation's.
    adapter->debugEvaluate(nullptr, nullptr, &reduced, nullptr);
    ASSERT_EQ(reduced.rows(), prior.matrix.rows());
    EXPECT_LT((reduced - prior.matrix).norm(), 1e-9 * reduced.norm());
}

// Marginalisation failures: kept blocks not first (internal check), an
// unknown block (internal check), an empty problem (warning), coefficients
// above 1e20 (warning).
TEST(OwnProblemAdapter, MarginalizationFailures) {
    test::BundleAdjustmentScene scene({});
    const Adapter adapter = makeAdapter();
    scene.addTo(*adapter);
    slam::MarginalizationPrior prior;
    EXPECT_EQ(test::errorText([&] { adapter->marginalize({scene.keyFrames[2].position}, 0, prior); }),
        "Quorvane error: x:9112");
    EXPECT_EQ(
        test::errorText([&] { adapter->marginalize({scene.points[0].data()}, 0, prior); }), "Quorvane error: x:9112");
    double unknown[3] = {};
    EXPECT_EQ(test::errorText([&] { adapter->marginalize({unknown}, 0, prior); }), "Quorvane error: x:9110");

    const Adapter empty = makeAdapter();
    OneObservation constant;
    constant.addTo(*empty, true);
    empty->finalize();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(empty->marginalize({}, 0, prior));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Quorvane WARN: unexpected empty problem\n");

    const Adapter heavy = makeAdapter(false, 0);
    OneObservation strong;
    strong.addTo(*heavy, false, 1e12f);
    heavy->finalize();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(heavy->marginalize({strong.position, strong.orientation}, 0, prior));
    const std::string warning = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(warning.rfind("Quorvane WARN: marginalization failed numerically with large coefficients (", 0), 0u)
        << warning;
    EXPECT_NE(warning.find(" > 1e+20)\n"), std::string::npos) << warning;
    EXPECT_EQ(prior.status, 0);
    EXPECT_EQ(prior.matrix.rows(), 6);

    // The same with a moderate weight succeeds.
    const Adapter moderate = makeAdapter();
    OneObservation normal;
    normal.addTo(*moderate, false);
    moderate->finalize();
    EXPECT_TRUE(moderate->marginalize({normal.orientation, normal.position}, 0, prior));
}

}  // namespace
