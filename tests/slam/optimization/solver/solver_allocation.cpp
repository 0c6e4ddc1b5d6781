// No heap allocation by the own solver once a problem has been solved: a
// repeated solve, a refill after clear() followed by a solve, and a
// marginalisation, in both precisions. A program of its own: it counts every
// allocation of the process (common/counting_allocator.hpp).
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "common/counting_allocator.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/map_records.hpp"
#include "slam/optimization/solver/bundle_adjustment_scene.hpp"
#include "slam/optimization/solver/own_problem_adapter.hpp"

namespace {

using test::allocationsDuring;

class SolverAllocation : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!QUORVANE_COUNT_ALLOCATIONS)
            GTEST_SKIP() << "allocations are counted only with glibc or a sanitizer's allocator";
        odometry::Parameters parameters;
        parameters.slam.singlePrecisionSolver = GetParam();
        adapter = aft::buildProblemAdapter(parameters, 1);
    }

    // The scene's bundle adjustment with two IMU states in the dense IMU
    // group (no residual on them: their block stays zero), so that the
    // dense elimination runs too.
    void fill() {
        for (auto& state : imuStates) adapter->addImuStateBlock({state.data(), false}, false);
        scene.addTo(*adapter);
    }

    test::BundleAdjustmentScene scene{{}};
    std::array<std::array<double, 9>, 2> imuStates{};
    std::unique_ptr<slam::ProblemAdapter> adapter;
};

TEST_P(SolverAllocation, NoneAfterTheFirstSolve) {
    fill();
    // The first solve sizes every buffer (and shows that the counter counts).
    int first = -1;
    EXPECT_GT(allocationsDuring([&] { first = adapter->solve(5, 1e-4); }), 0);
    ASSERT_EQ(first, 0);
    for (int round = 0; round < 2; ++round) {
        scene.reset();
        int result = -1;
        EXPECT_EQ(allocationsDuring([&] { result = adapter->solve(5, 1e-4); }), 0) << "round " << round;
        EXPECT_EQ(result, 0);
    }
    scene.reset();
    EXPECT_EQ(allocationsDuring([&] {
        adapter->clear();
        fill();
        adapter->solve(5, 1e-4);
    }),
        0);
}

TEST_P(SolverAllocation, NoneInARepeatedMarginalization) {
    fill();
    std::vector<double*> kept = {scene.keyFrames[1].position, scene.keyFrames[1].orientation};
    slam::MarginalizationPrior prior;
    ASSERT_TRUE(adapter->marginalize(kept, 1e-3f, prior));
    std::vector<double*> again = kept;  // marginalize takes its list by value
    bool result = false;
    EXPECT_EQ(allocationsDuring([&] { result = adapter->marginalize(std::move(again), 1e-3f, prior); }), 0);
    EXPECT_TRUE(result);
}

INSTANTIATE_TEST_SUITE_P(FloatAndDouble, SolverAllocation, ::testing::Values(true, false),
    [](const auto& info) { return info.param ? std::string("Float") : std::string("Double"); });

}  // namespace
