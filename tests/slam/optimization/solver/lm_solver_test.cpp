#include "slam/optimization/solver/lm_solver.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <vector>

namespace {

// A scripted problem: linearize returns the next cost of a queue, solveStep
// the next outcome of another; every call is recorded.
template <typename T>
class ScriptedProblem : public aft::LMProblem<T> {
public:
    using Vector = typename aft::LMProblem<T>::Vector;

    std::deque<double> costs;
    std::deque<bool> solves;
    std::vector<std::string> calls;
    std::vector<double> dampings;
    std::vector<double> rejectionDampings;

    T linearize(Eigen::VectorXd&, bool relinearize) override {
        calls.push_back(relinearize ? "linearize" : "cost");
        const double cost = costs.empty() ? 1.0 : costs.front();
        if (!costs.empty()) costs.pop_front();
        return static_cast<T>(cost);
    }
    void setDamping(double lambda) override { dampings.push_back(lambda); }
    void afterRejection(double damping) override { rejectionDampings.push_back(damping); }
    bool solveStep(Vector& step) override {
        calls.push_back("solve");
        step.setConstant(T(0.5));
        const bool ok = solves.empty() || solves.front();
        if (!solves.empty()) solves.pop_front();
        return ok;
    }
    void applyStep(const Eigen::VectorXd&, const Vector& step) override {
        calls.push_back(step.isZero() ? "restore" : "apply");
    }
};

template <typename T>
class LMSolverTest : public ::testing::Test {
protected:
    ScriptedProblem<T> problem;
    std::unique_ptr<aft::LMSolver<T>> solver = aft::LMSolver<T>::build(problem);
    void SetUp() override { solver->resize(4, 3); }
};

using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(LMSolverTest, Precisions);

// Three accepted steps take λ from 0.01 to 1e-5, two rejected ones to 1e-3;
// a rejected step restores the values and re-solves the same linearisation.
TYPED_TEST(LMSolverTest, DampingSchedule) {
    auto& p = this->problem;
    // (before, after) per step: 10 → 5 → 4 → 4 (equal counts as accepted), then two rejections.
    p.costs = {10, 5, 5, 4, 4, 4, 4, 6, 4, 7};
    for (int i = 0; i < 3; ++i) {
        const auto r = this->solver->step();
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.accepted);
    }
    for (int i = 0; i < 2; ++i) {
        const auto r = this->solver->step();
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(r.accepted);
        EXPECT_EQ(r.costBefore, 4);
    }
    const std::vector<double> expected = {0.01, 1e-3, 1e-4, 1e-5, 1e-4};
    ASSERT_EQ(p.dampings.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(p.dampings[i], expected[i], 1e-6 * expected[i]) << i;
    }
    EXPECT_EQ(p.rejectionDampings.size(), 2u);
    // The two rejected steps restore the values; the second re-solves
    // without relinearising.
    const std::vector<std::string> tail(p.calls.end() - 10, p.calls.end());
    EXPECT_EQ(tail,
        (std::vector<std::string>{
            "linearize", "solve", "apply", "cost", "restore", "cost", "solve", "apply", "cost", "restore"}));
    // The next step runs with λ = 1e-3.
    p.costs = {4, 3};
    this->solver->step();
    EXPECT_NEAR(p.dampings.back(), 1e-3, 1e-9);
}

// The tenth consecutive rejection stops the driver; afterwards every step
// returns at once without evaluating, until the next resize.
TYPED_TEST(LMSolverTest, TenRejectionsStop) {
    auto& p = this->problem;
    for (int i = 0; i < 10; ++i) {
        p.costs = {5, 6};
        const auto r = this->solver->step();
        EXPECT_FALSE(r.accepted);
        EXPECT_EQ(r.status, i < 9 ? 1 : 4) << i;
    }
    const size_t calls = p.calls.size();
    const auto r = this->solver->step();
    EXPECT_EQ(r.status, 4);
    EXPECT_FALSE(r.accepted);
    EXPECT_EQ(r.costBefore, -1);
    EXPECT_EQ(r.costAfter, -1);
    EXPECT_EQ(p.calls.size(), calls);
    this->solver->resize(4, 3);
    p.costs = {5, 4};
    EXPECT_TRUE(this->solver->step().accepted);
}

// A cost already below 1e-6 converges without solving or moving the values.
TYPED_TEST(LMSolverTest, ConvergedAtTheStart) {
    auto& p = this->problem;
    p.costs = {1e-7};
    const auto r = this->solver->step();
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.accepted);
    EXPECT_NEAR(r.costBefore, 1e-7, 1e-12);
    EXPECT_EQ(r.costAfter, -1);
    EXPECT_EQ(p.calls, (std::vector<std::string>{"linearize"}));
}

// The failure paths: a negative or NaN cost before the step, a negative new
// cost (values restored), a NaN new cost (rejected), a failed solve
// (rejected with twice the cost, nothing applied), a new cost under the
// threshold (converged, values kept).
TYPED_TEST(LMSolverTest, FailuresAndEdges) {
    auto& p = this->problem;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::deque<double> costs;
        std::deque<bool> solves;
        int status;
        bool accepted;
        double costAfter;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"negative before", {-1}, {}, 3, false, -1, {"linearize"}},
        {"NaN before", {nan}, {}, 3, false, -1, {"linearize"}},
        {"negative after", {5, -2}, {}, 3, false, -1, {"linearize", "solve", "apply", "cost", "restore"}},
        {"NaN after", {5, nan}, {}, 1, false, nan, {"linearize", "solve", "apply", "cost", "restore"}},
        {"failed solve", {5}, {false}, 1, false, 10, {"linearize", "solve"}},
        {"converged after", {5, 1e-8}, {}, 2, true, 1e-8, {"linearize", "solve", "apply", "cost"}},
    };
    for (const Case& c : cases) {
        this->solver->resize(4, 3);
        p.calls.clear();
        p.costs = c.costs;
        p.solves = c.solves;
        const auto r = this->solver->step();
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.accepted, c.accepted) << c.name;
        if (std::isnan(c.costAfter)) {
            EXPECT_TRUE(std::isnan(r.costAfter)) << c.name;
        } else {
            EXPECT_NEAR(r.costAfter, c.costAfter, 1e-6 * std::abs(c.costAfter)) << c.name;
        }
        EXPECT_EQ(p.calls, c.calls) << c.name;
    }
}

}  // namespace
