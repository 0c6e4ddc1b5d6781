// The Ceres back end of the problem adapter: its solve rules (trust radius,
// dense Schur for pure bundle adjustment, quaternion renormalisation, status
// codes), the switch weight's bounds, block costs without the loss, the
// normal prior's mean, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "common/error_text.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/map_records.hpp"
#include "slam/optimization/ceres/ceres_problem_adapter.hpp"
#include "slam/optimization/ceres/variable_intrinsics_cost_functions.hpp"
#include "slam/optimization/residual_samples.hpp"

namespace {

using slam::ProblemAdapter;
using slam::optimization::CeresProblemAdapter;
using test::Records;

// An adapter built from default parameters.
std::unique_ptr<CeresProblemAdapter> ceresAdapter() {
    odometry::Parameters parameters;
    return CeresProblemAdapter::build(parameters);
}

// Expected radii: 0.01 gives 100 (its reciprocal), 0 gives Ceres' default maximum, a negative
// damping gives 1e4, and 1e−20 gives 1e16.
TEST(CeresSolverOptions, TrustRadiusAndLinearSolver) {
    const ceres::Solver::Options defaults;
    struct Case {
        double damping;
        double radius;
    };
    for (const Case& c :
        {Case{0.01, 100}, Case{0, defaults.max_trust_region_radius}, Case{-1, 1e4}, Case{1e-20, 1e16}}) {
        const ceres::Solver::Options o = slam::optimization::ceresSolverOptions(5, c.damping, false);
        EXPECT_EQ(o.initial_trust_region_radius, c.radius) << c.damping;
        EXPECT_EQ(o.max_num_iterations, 5);
        EXPECT_EQ(o.linear_solver_type, ceres::SPARSE_NORMAL_CHOLESKY);
        EXPECT_EQ(o.minimizer_type, ceres::TRUST_REGION);
        EXPECT_EQ(o.trust_region_strategy_type, ceres::LEVENBERG_MARQUARDT);
        EXPECT_EQ(o.num_threads, 1);
    }
    // The third argument selects dense Schur instead of sparse normal Cholesky.
    EXPECT_EQ(slam::optimization::ceresSolverOptions(5, 0.01, true).linear_solver_type, ceres::DENSE_SCHUR);
}

// One key frame seeing three points through an identity camera, the points
// variable, the key frame held by a pose prior.
struct SmallBundle {
    double position[3] = {0.1, -0.2, 0.05};
    double orientation[4] = {0, 0, 0, 1};
    double cameraPosition[3] = {0, 0, 0};
    double cameraOrientation[4] = {0, 0, 0, 1};
    std::vector<Eigen::Vector3d> points = {{0.3, 0.1, 3}, {-0.4, 0.2, 4}, {0.1, -0.5, 2.5}};
    double imuState[9] = {};

    // The true flags mark blocks as constant: the camera and, unless variableImuState is set, the
    // IMU state. The key frame and the points stay variable.
    void build(ProblemAdapter& adapter, bool variableImuState) {
        adapter.addPoseBlocks({position, orientation, false, false});
        adapter.addPoseAndIntrinsicsBlocks({cameraPosition, cameraOrientation, nullptr, 0, true, true, true});
        for (Eigen::Vector3d& p : points) adapter.addPointBlock({p.data(), false});
        adapter.addImuStateBlock({imuState, !variableImuState}, false);
        Records::PosePrior prior;
        prior.sqrtInformation *= 100;
        prior.parameterBlocks[0] = position;
        prior.parameterBlocks[1] = orientation;
        adapter.addPosePrior(prior);
        Records::ImuStatePrior imuPrior;
        imuPrior.parameterBlocks[0] = imuState;
        adapter.addImuStatePrior(imuPrior);
        for (Eigen::Vector3d& p : points) {
            Records::ReprojectionError r;
            // Each observation is offset from the exact projection by (0.01, −0.02), so the start
            // cost is not zero.
            r.observation = (p.head<2>() / p.z()).cast<float>() + Eigen::Vector2f(0.01f, -0.02f);
            r.sqrtInformation *= 100;
            double* blocks[5] = {position, orientation, p.data(), cameraPosition, cameraOrientation};
            std::copy(blocks, blocks + 5, r.parameterBlocks);
            adapter.addReprojectionError(r);
        }
    }
};

// Variable map points: the points are eliminated (dense Schur), with or
// without a variable velocity and bias block.
TEST(CeresProblemAdapter, DenseSchurWithVariablePoints) {
    for (const bool variableImuState : {false, true}) {
        const auto adapter = ceresAdapter();
        SmallBundle bundle;
        bundle.build(*adapter, variableImuState);
        // Status 0 means the cost fell.
        EXPECT_EQ(adapter->solve(5, 0.01), 0);
        EXPECT_EQ(adapter->summary().linear_solver_type_used, ceres::DENSE_SCHUR);
        // The reported iteration count must equal the successful plus unsuccessful steps.
        EXPECT_EQ(adapter->lastSolveIterations(),
            adapter->summary().num_successful_steps + adapter->summary().num_unsuccessful_steps);
    }
}

// 0 when the cost fell, 1 at the minimum already; orientations come back of
// unit length.
TEST(CeresProblemAdapter, StatusAndRenormalisedOrientations) {
    const auto adapter = ceresAdapter();
    double position[3] = {1, 2, 3};
    // Starts with a norm of about 0.975, so a unit norm afterwards shows the adapter renormalised
    // it.
    double orientation[4] = {0.3, -0.2, 0.1, 0.9};
    adapter->addPoseBlocks({position, orientation, false, false});
    Records::PosePrior prior;
    prior.rotation = Eigen::Vector4d(0.1, 0.2, -0.3, 0.9).normalized();
    prior.parameterBlocks[0] = position;
    prior.parameterBlocks[1] = orientation;
    adapter->addPosePrior(prior);
    EXPECT_EQ(adapter->solve(20, 0.01), 0);
    EXPECT_NEAR(Eigen::Map<Eigen::Vector4d>(orientation).norm(), 1, 1e-15);
    EXPECT_LT(Eigen::Map<Eigen::Vector3d>(position).norm(), 1e-6);
    // A second solve from the minimum cannot lower the cost, so the status is 1.
    EXPECT_EQ(adapter->solve(20, 0.01), 1);
}

// 2 for a degenerate orientation (left as it is), and for a final cost above
// 1e10.
TEST(CeresProblemAdapter, FailureStatus) {
    {
        const auto adapter = ceresAdapter();
        double position[3] = {};
        double orientation[4] = {0, 0, 0, 1e-4};
        // Both blocks are constant and have no residuals; the near-zero orientation is reported as
        // failure and not normalised.
        adapter->addPoseBlocks({position, orientation, true, true});
        EXPECT_EQ(adapter->solve(5, 0.01), 2);
        EXPECT_EQ(orientation[3], 1e-4);
    }
    {
        const auto adapter = ceresAdapter();
        double position[3] = {1, 0, 0};
        adapter->addPointBlock({position, false});
        Records::PositionPrior prior;
        // The 1e6 scale on the prior lifts the cost above 1e10 at the start.
        prior.sqrtInformation *= 1e6f;
        prior.parameterBlocks[0] = position;
        adapter->addPositionPrior(prior);
        // Zero iterations leave the cost at its start, which gives status 2; five iterations bring
        // it down and give status 0.
        EXPECT_EQ(adapter->solve(0, 0.01), 2);
        EXPECT_EQ(adapter->solve(5, 0.01), 0);
    }
}

// An outlying loop closure pulls its switch weight down, never below 0 nor
// above 1.
TEST(CeresProblemAdapter, SwitchWeightStaysInItsBounds) {
    const auto adapter = ceresAdapter();
    double p1[3] = {0, 0, 0}, q1[4] = {0, 0, 0, 1}, p2[3] = {1, 0, 0}, q2[4] = {0, 0, 0, 1};
    double weight = 1;
    // Both poses are constant, so only the switch weight can move.
    adapter->addPoseBlocks({p1, q1, true, true});
    adapter->addPoseBlocks({p2, q2, true, true});
    Records::RobustPoseGraphConstraint r;
    // The constraint claims a 5 m translation while the poses are 1 m apart.
    r.translation = Eigen::Vector3d(5, 0, 0);
    r.sqrtInformation *= 10;
    r.switchPriorWeight = 1;
    double* blocks[5] = {p1, q1, p2, q2, &weight};
    std::copy(blocks, blocks + 5, r.parameterBlocks);
    adapter->addRobustPoseGraphConstraint(r);
    EXPECT_EQ(adapter->problem().GetParameterLowerBound(&weight, 0), 0.0);
    EXPECT_EQ(adapter->problem().GetParameterUpperBound(&weight, 0), 1.0);
    EXPECT_NE(adapter->solve(50, 0.01), 2);
    EXPECT_GE(weight, 0.0);
    // Switching the constraint off is the cheaper state, so the weight falls below 0.1 while
    // staying at or above its lower bound.
    EXPECT_LT(weight, 0.1);
}

// ½|r|² of the block without the Huber loss; debugEvaluate's cost applies it.
TEST(CeresProblemAdapter, ResidualBlockCostWithoutLoss) {
    const auto adapter = ceresAdapter();
    std::mt19937 rng(3);
    auto sample = test::makeSample(Records::ReprojectionError(), rng);
    sample.record.observation += Eigen::Vector2f(0.5f, -0.3f);
    sample.record.sqrtInformation *= 20;  // |r| far beyond the Huber threshold (1.5)
    for (std::size_t b = 0; b < 5; ++b) sample.record.parameterBlocks[b] = sample.blocks[b].data();
    const ProblemAdapter::ResidualBlockId id = adapter->addReprojectionError(sample.record);
    Eigen::Vector2d r;
    const double* values[5];
    for (std::size_t b = 0; b < 5; ++b) values[b] = sample.blocks[b].data();
    ASSERT_TRUE(sample.record.evaluate<double>(nullptr, values, r.data(), nullptr));
    // Relative tolerance of 1e−12 of the squared norm.
    EXPECT_NEAR(adapter->residualBlockCost(id), 0.5 * r.squaredNorm(), 1e-12 * r.squaredNorm());
    // Under the Huber loss the cost of a residual this large is below ½|r|².
    EXPECT_LT(adapter->debugEvaluate(nullptr, nullptr, nullptr, nullptr), 0.5 * r.squaredNorm());
    // Only one block exists, so an id past it must throw.
    EXPECT_THROW(adapter->residualBlockCost(id + 8), std::out_of_range);
}

// A·(x − b) with A = w·I and b one on the leading entries.
TEST(CeresProblemAdapter, NormalPriorMean) {
    const auto adapter = ceresAdapter();
    double intrinsics[4] = {1.5, 0.5, 0.25, -1};
    double cameraPosition[3] = {}, cameraOrientation[4] = {0, 0, 0, 1};
    adapter->addPoseAndIntrinsicsBlocks({cameraPosition, cameraOrientation, intrinsics, 4, true, true, false});
    Records::NormalPrior prior;
    prior.weight = 2;
    prior.size = 4;
    prior.onesCount = 2;
    prior.parameterBlocks[0] = intrinsics;
    const ProblemAdapter::ResidualBlockId id = adapter->addNormalPrior(prior);
    // Residual 2·(1.5−1, 0.5−1, 0.25−0, −1−0) = (1, −1, 0.5, −2), so the cost is ½·6.25 = 3.125.
    const double expected = 0.5 * 4 * (0.25 + 0.25 + 0.0625 + 1);
    EXPECT_NEAR(adapter->residualBlockCost(id), expected, 1e-12);
    Eigen::VectorXd residuals;
    adapter->debugEvaluate(nullptr, &residuals, nullptr, nullptr);
    EXPECT_TRUE(residuals.isApprox(Eigen::Vector4d(1, -1, 0.5, -2)));
}

// Each refused call throws its fixed text, and none of them may leave a residual block in the
// problem.
TEST(CeresProblemAdapter, Refusals) {
    const auto adapter = ceresAdapter();
    slam::MarginalizationPrior prior;
    EXPECT_EQ(test::errorText([&] { adapter->addMarginalizationPrior(prior, {}); }), "Quorvane error: x:354");
    EXPECT_EQ(test::errorText([&] { adapter->marginalize({}, 0.1f, prior); }), "Quorvane error: x:414");
    Records::ReprojectionErrorWithDepthAndIntrinsics depth;
    depth.intrinsicCount = 5;
    Records::ReprojectionErrorWithVariableCamera camera;
    camera.intrinsicCount = 5;
    EXPECT_EQ(test::errorText([&] { adapter->addReprojectionErrorWithDepthAndIntrinsics(depth); }),
        "Quorvane error: unsupported number of intrinsics 5");
    EXPECT_EQ(test::errorText([&] { adapter->addReprojectionErrorWithVariableCamera(camera); }),
        "Quorvane error: unsupported number of intrinsics 5");
    // A count of 0 is rejected by the cost-function factory itself, not only by the adapter.
    camera.intrinsicCount = 0;
    EXPECT_EQ(test::errorText([&] { slam::optimization::makeVariableCameraCostFunction(camera); }),
        "Quorvane error: unsupported number of intrinsics 0");
    EXPECT_EQ(adapter->problem().NumResidualBlocks(), 0);
}

}  // namespace
