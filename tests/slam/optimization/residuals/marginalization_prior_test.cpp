// The marginalisation prior (kind 17) in both forms: cost, what reaches the
// solver's callback, its gradient and Jacobians against finite differences
// of the evaluated cost along the solver's moves, and a Levenberg-Marquardt
// run of a marginalised problem against the full problem.
#include "slam/optimization/residuals/marginalization_prior.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/error_text.hpp"
#include "parameters/parameters.hpp"
#include "slam/optimization/residual_samples.hpp"
#include "slam/optimization/residuals/factor_store.hpp"
#include "slam/optimization/solver/own_problem_adapter.hpp"

namespace {

using test::Quaternion4d;
constexpr int kSolverTangent = 15;  // position 3, orientation 3, state 9

// Collects what a prior sends: the normal equations in solver coordinates
// (every Hessian block, both triangles) and its residual rows with their
// Jacobian rows.
template <typename T>
class Collector : public aft::OptimizationProblem<T>::ResidualBlockCallback {
public:
    using Problem = aft::OptimizationProblem<T>;
    Eigen::MatrixXd hessian = Eigen::MatrixXd::Zero(kSolverTangent, kSolverTangent);
    Eigen::VectorXd gradient = Eigen::VectorXd::Zero(kSolverTangent);
    std::vector<double> rows;
    std::vector<int> rowOffsets;
    Eigen::MatrixXd jacobian = Eigen::MatrixXd::Zero(0, kSolverTangent);
    test::RecordingCallback<T> sequence;

    void beginBlock(const typename Problem::ResidualInfo& info) override {
        sequence.beginBlock(info);
        rows.push_back(static_cast<double>(info.residual[0]));
        rowOffsets.push_back(info.rowOffset);
        jacobian.conservativeResize(jacobian.rows() + 1, Eigen::NoChange);
        jacobian.row(jacobian.rows() - 1).setZero();
    }
    void addJacobianBlock(const typename Problem::JacobianBlockView& block) override {
        sequence.addJacobianBlock(block);
        for (int c = 0; c < block.cols; ++c) jacobian(jacobian.rows() - 1, block.tangentOffset + c) = block.values[c];
    }
    void endBlock() override { sequence.endBlock(); }
    void addHessianBlock(int row, int col, const typename Problem::MatrixView& block) override {
        sequence.addHessianBlock(row, col, block);
        for (int r = 0; r < block.rows; ++r) {
            for (int c = 0; c < block.cols; ++c) hessian(row + r, col + c) += block.values[r * block.cols + c];
        }
    }
    void addGradientBlock(int offset, const typename Problem::VectorView& block) override {
        sequence.addGradientBlock(offset, block);
        for (int i = 0; i < block.size; ++i) gradient[offset + i] += block.values[i];
    }
};

// Three variable blocks in the solver's order position (tangent 0),
// orientation (3), state (6), and a constant orientation. The prior lists
// them as state, orientation, constant orientation, position: local tangent
// offsets 0, 9, 12, 15 (N = 18), ambient 0, 9, 13, 17.
struct PriorProblem {
    std::vector<double> x = std::vector<double>(16);
    Quaternion4d constant;
    std::vector<aft::ParameterBlockEntry> table = std::vector<aft::ParameterBlockEntry>(4);
    std::vector<int> entries = {2, 1, 3, 0};
    slam::MarginalizationPrior prior;
    // Solver tangent offset of each local tangent range (−1: constant).
    const int solverOffsetOfLocal[4] = {6, 3, -1, 0};
    const int localOffset[4] = {0, 9, 12, 15};

    explicit PriorProblem(int status, unsigned seed = 1) {
        std::mt19937 rng(seed);
        constant = test::randomUnitQuaternion(rng);
        const auto set = [&](int index, int ambient, int tangent, int size) {
            aft::ParameterBlockEntry& e = table[index];
            e.ambientOffset = ambient;
            e.tangentOffset = tangent;
            e.size = size;
            e.isQuaternion = size == 4;
            e.tangentSize = e.isQuaternion ? 3 : size;
        };
        set(0, 0, 0, 3);
        set(1, 3, 3, 4);
        set(2, 7, 6, 9);
        set(3, -1, -1, 4);
        table[3].constantValues = constant.data();

        prior.status = status;
        const int rows = status == slam::MarginalizationPrior::SQUARE_ROOT ? 7 : 18;
        Eigen::MatrixXd A(18, 18);
        test::fillRandom(A, rng, 0.5);
        if (status == slam::MarginalizationPrior::SQUARE_ROOT) {
            prior.matrix = A.topRows(rows);
        } else {
            prior.matrix = A.transpose() * A + Eigen::MatrixXd::Identity(18, 18);
        }
        prior.vector.resize(rows);
        test::fillRandom(prior.vector, rng);
        // Linearisation point: the state, a random orientation, the constant
        // orientation itself, a position.
        prior.linearizationPoint.resize(20);
        Eigen::Matrix<double, 9, 1> state;
        test::fillRandom(state, rng);
        prior.linearizationPoint << state, test::randomUnitQuaternion(rng), constant, test::randomVector(rng, -1, 1);
        atLinearisationPoint();
    }

    void atLinearisationPoint() {
        const Eigen::VectorXd& l = prior.linearizationPoint;
        Eigen::Map<Eigen::VectorXd>(x.data(), 16) << l.segment<3>(17), l.segment<4>(9), l.segment<9>(0);
        refresh();
    }
    void refresh() { table[1].setQuaternionPlusJacobian(&x[3]); }

    // Moves the variable blocks by a solver step t (position, orientation
    // by q ⊗ Exp(2τ), state).
    std::vector<double> moved(const Eigen::VectorXd& t) const {
        std::vector<double> out = x;
        for (int i = 0; i < 3; ++i) out[i] += t[i];
        const Quaternion4d q = test::quaternionPlus(Eigen::Map<const Quaternion4d>(&x[3]), t.segment<3>(3));
        std::copy(q.data(), q.data() + 4, &out[3]);
        for (int i = 0; i < 9; ++i) out[7 + i] += t[6 + i];
        return out;
    }

    template <typename T>
    T evaluate(const std::vector<double>& at, typename aft::OptimizationProblem<T>::ResidualBlockCallback* callback,
        int rowOffset = 5) const {
        return aft::evaluateMarginalizationPrior<T>(
            prior, rowOffset, at.data(), table.data(), entries.data(), static_cast<int>(entries.size()), callback);
    }

    // The prior's H or J mapped to solver columns (the constant block dropped).
    Eigen::MatrixXd solverColumns(const Eigen::MatrixXd& local) const {
        Eigen::MatrixXd out = Eigen::MatrixXd::Zero(local.rows(), kSolverTangent);
        const int widths[4] = {9, 3, 3, 3};
        for (int k = 0; k < 4; ++k) {
            if (solverOffsetOfLocal[k] >= 0) {
                out.middleCols(solverOffsetOfLocal[k], widths[k]) = local.middleCols(localOffset[k], widths[k]);
            }
        }
        return out;
    }
    Eigen::MatrixXd solverMatrix(const Eigen::MatrixXd& H) const {
        const Eigen::MatrixXd columns = solverColumns(H);
        return solverColumns(columns.transpose()).transpose();
    }
};

template <typename T>
class MarginalizationPriorTest : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(MarginalizationPriorTest, Scalars);

// At the linearisation point the information form costs 0 and sends every
// variable pair's H_ij and every variable block's b_i as stored; the
// constant block receives nothing.
TYPED_TEST(MarginalizationPriorTest, InformationFormAtTheLinearisationPoint) {
    using T = TypeParam;
    const double tolerance = std::is_same_v<T, float> ? 1e-5 : 1e-12;
    const PriorProblem problem(slam::MarginalizationPrior::INFORMATION);
    Collector<T> callback;
    EXPECT_NEAR(problem.evaluate<T>(problem.x, &callback), 0, tolerance);
    EXPECT_EQ(callback.sequence.sequence(),
        "hessian 6,6; hessian 6,3; hessian 6,0; gradient 6; hessian 3,6; hessian 3,3; hessian 3,0; gradient 3; "
        "hessian 0,6; hessian 0,3; hessian 0,0; gradient 0");
    EXPECT_LT((callback.hessian - problem.solverMatrix(problem.prior.matrix)).norm(),
        tolerance * problem.prior.matrix.norm());
    const Eigen::VectorXd b = problem.solverColumns(problem.prior.vector.transpose()).transpose();
    EXPECT_LT((callback.gradient - b).norm(), tolerance * b.norm());
    EXPECT_EQ(problem.evaluate<T>(problem.x, nullptr), problem.evaluate<T>(problem.x, &callback));
}

// Moving the orientation by τ (|τ| = 0.1): δ = τ, cost τᵀ·H_oo·τ − 2·b_oᵀ·τ,
// gradient b − H·δ.
TYPED_TEST(MarginalizationPriorTest, InformationFormWithOneOrientationMoved) {
    using T = TypeParam;
    const double tolerance = std::is_same_v<T, float> ? 1e-4 : 1e-11;
    PriorProblem problem(slam::MarginalizationPrior::INFORMATION);
    const Eigen::Vector3d tau = Eigen::Vector3d(0.06, -0.07, 0.0412310562561766).normalized() * 0.1;
    Eigen::VectorXd step = Eigen::VectorXd::Zero(kSolverTangent);
    step.segment<3>(3) = tau;
    problem.x = problem.moved(step);
    problem.refresh();
    const Eigen::Matrix3d H_oo = problem.prior.matrix.block<3, 3>(9, 9);
    const Eigen::Vector3d b_o = problem.prior.vector.segment<3>(9);
    Collector<T> callback;
    EXPECT_NEAR(problem.evaluate<T>(problem.x, &callback), tau.dot(H_oo * tau) - 2 * b_o.dot(tau), tolerance);
    Eigen::VectorXd delta = Eigen::VectorXd::Zero(18);
    delta.segment<3>(9) = tau;
    const Eigen::VectorXd local = problem.prior.vector - problem.prior.matrix * delta;
    // The orientation's rows go through dδ/dτ, not the identity away from
    // the linearisation point: compare the other blocks exactly.
    const Eigen::VectorXd expected = problem.solverColumns(local.transpose()).transpose();
    EXPECT_LT((callback.gradient.head(3) - expected.head(3)).norm(), tolerance * expected.norm());
    EXPECT_LT((callback.gradient.tail(9) - expected.tail(9)).norm(), tolerance * expected.norm());
}

// The gradient and the square-root form's Jacobian rows against central
// differences of the evaluated cost and rows along the solver's moves, at a
// deviation from the linearisation point in every block (the constant one
// included).
TYPED_TEST(MarginalizationPriorTest, DerivativesMatchFiniteDifferences) {
    using T = TypeParam;
    using Point = Eigen::Matrix<T, Eigen::Dynamic, 1>;
    std::mt19937 rng(3);
    for (const int status : {0, 1}) {
        SCOPED_TRACE("form " + std::to_string(status));
        PriorProblem problem(status);
        Eigen::VectorXd step(kSolverTangent);
        test::fillRandom(step, rng, 0.2);
        problem.x = problem.moved(step);
        problem.refresh();
        problem.constant = test::nearby(problem.constant, rng, 0.2);  // away from its own linearisation

        Collector<T> callback;
        problem.evaluate<T>(problem.x, &callback);
        const auto cost = [&](const Point& t) {
            return problem.evaluate<T>(problem.moved(t.template cast<double>()), nullptr);
        };
        // d(cost)/dτ: −2·(the gradient blocks) in the information form,
        // 2·Σ r_m·J_m in the square-root form.
        const Eigen::Map<const Eigen::VectorXd> r(
            callback.rows.data(), static_cast<Eigen::Index>(callback.rows.size()));
        const Eigen::RowVectorXd dCost = status == 0 ? Eigen::RowVectorXd(-2 * callback.gradient.transpose())
                                                     : Eigen::RowVectorXd(2 * r.transpose() * callback.jacobian);
        EXPECT_TRUE(test::jacobianMatches(dCost, cost, Point::Zero(kSolverTangent).eval()));
        if (status == 1) {
            const auto rows = [&](const Point& t) {
                Collector<T> at;
                problem.evaluate<T>(problem.moved(t.template cast<double>()), &at);
                return Eigen::Map<const Eigen::VectorXd>(at.rows.data(), at.rows.size()).template cast<T>().eval();
            };
            EXPECT_TRUE(test::jacobianMatches(callback.jacobian, rows, Point::Zero(kSolverTangent).eval()));
        }
    }
}

// Square-root form: one residual block of size 1 per row, row offsets from
// the prior's, one Jacobian row per variable block in list order; at the
// linearisation point the cost is Σ r0²; a constant block's deviation counts
// in the rows without a Jacobian of its own.
TYPED_TEST(MarginalizationPriorTest, SquareRootForm) {
    using T = TypeParam;
    const double tolerance = std::is_same_v<T, float> ? 1e-5 : 1e-12;
    PriorProblem problem(slam::MarginalizationPrior::SQUARE_ROOT);
    Collector<T> callback;
    EXPECT_NEAR(problem.evaluate<T>(problem.x, &callback, 40), problem.prior.vector.squaredNorm(),
        tolerance * problem.prior.vector.squaredNorm());
    std::string expected;
    for (int m = 0; m < 7; ++m) {
        expected += (m ? "; " : "") + std::string("begin 1 @") + std::to_string(40 + m) +
            "; jacobian 1x9 @6; jacobian 1x3 @3; jacobian 1x3 @0; end";
    }
    EXPECT_EQ(callback.sequence.sequence(), expected);
    EXPECT_LT((callback.jacobian - problem.solverColumns(problem.prior.matrix)).norm(), tolerance * 10);

    // The constant orientation turned by σ: every row moves by J_c·σ.
    const Eigen::Vector3d sigma(0.05, -0.02, 0.03);
    problem.constant = test::quaternionPlus(problem.constant, sigma);
    Collector<T> moved;
    problem.evaluate<T>(problem.x, &moved);
    const Eigen::VectorXd rows = Eigen::Map<const Eigen::VectorXd>(moved.rows.data(), 7);
    EXPECT_LT((rows - (problem.prior.vector + problem.prior.matrix.middleCols<3>(12) * sigma)).norm(), 1e-5);
    EXPECT_LT((moved.jacobian - callback.jacobian).norm(), tolerance * 10);
    EXPECT_EQ(problem.evaluate<T>(problem.x, nullptr), problem.evaluate<T>(problem.x, &moved));
}

TYPED_TEST(MarginalizationPriorTest, UnknownFormIsRefused) {
    PriorProblem problem(slam::MarginalizationPrior::INFORMATION);
    problem.prior.status = 2;
    Collector<TypeParam> callback;
    EXPECT_EQ(test::errorText([&] { problem.evaluate<TypeParam>(problem.x, &callback); }), "Quorvane error: x:878");
    EXPECT_EQ(callback.sequence.sequence(), "");
}

// The store keeps the prior apart as (17, 0), counts its rows in the
// square-root form only, and evaluates it like the direct call.
TEST(MarginalizationPrior, ThroughTheStore) {
    for (const int status : {0, 1}) {
        const PriorProblem problem(status);
        aft::FactorStore store;
        EXPECT_THROW(store.evaluateKind<double>(17, 0, 0, problem.x.data(), problem.table, nullptr), std::out_of_range);
        test::Sample<test::Records::PositionPrior> position;
        store.add(position.record, {0});
        EXPECT_EQ(store.addMarginalizationPrior(problem.prior, problem.entries), 2);
        EXPECT_EQ(store.kind(1), 17);
        EXPECT_EQ(store.rowOffset(1), 3);
        EXPECT_EQ(store.rowCount(), status == 1 ? 10 : 3);
        EXPECT_EQ(store.evaluate<double>(1, problem.x.data(), problem.table, nullptr),
            problem.evaluate<double>(problem.x, nullptr, 3));
    }
}

// The adapter refuses a prior whose sizes differ from its blocks' (it would
// be read out of bounds at every evaluation).
TEST(MarginalizationPrior, SizesMustFitTheBlocks) {
    const auto adapter = aft::buildProblemAdapter(odometry::Parameters(), 1);
    double position[3] = {}, orientation[4] = {0, 0, 0, 1};
    adapter->addPoseBlocks({position, orientation});
    for (const int status : {0, 1}) {
        slam::MarginalizationPrior prior;
        prior.status = status;
        prior.matrix = Eigen::MatrixXd::Identity(6, 6);
        prior.vector = Eigen::VectorXd::Zero(6);
        prior.linearizationPoint = Eigen::VectorXd::Zero(7);
        EXPECT_EQ(
            test::errorText([&] { adapter->addMarginalizationPrior(prior, {position}); }), "Quorvane error: x:9113");
        prior.linearizationPoint = Eigen::VectorXd::Zero(6);
        EXPECT_EQ(test::errorText([&] {
            adapter->addMarginalizationPrior(prior, {position, orientation});
        }),
            "Quorvane error: x:9113");
        prior.linearizationPoint = Eigen::VectorXd::Zero(7);
        prior.vector = Eigen::VectorXd::Zero(status == 0 ? 5 : 7);
        EXPECT_EQ(test::errorText([&] {
            adapter->addMarginalizationPrior(prior, {position, orientation});
        }),
            "Quorvane error: x:9113");
    }
}

// A chain of four poses with a prior on the first, relative constraints
// between neighbours and two loop constraints, solved whole; then pose 0
// marginalised (its prior and its two constraints) at that solution, and the
// rest solved again from perturbed values with the prior: the same poses.
TEST(MarginalizationPrior, MarginalisedProblemReachesTheFullMinimum) {
    using PoseGraph = test::Records::PoseGraphConstraint;
    struct Pose {
        double p[3];
        double q[4];
    };
    std::mt19937 rng(5);
    std::vector<Pose> truth(4);
    for (int k = 0; k < 4; ++k) {
        const Eigen::Vector3d p = test::randomVector(rng, -2, 2);
        const Quaternion4d q = test::randomUnitQuaternion(rng);
        std::copy(p.data(), p.data() + 3, truth[k].p);
        std::copy(q.data(), q.data() + 4, truth[k].q);
    }
    // Noisy measurements of pose a relative to pose b.
    const auto measure = [&](int a, int b) {
        PoseGraph c;
        const Eigen::Matrix3d Rb = test::rotationOf(Eigen::Map<const Quaternion4d>(truth[b].q));
        c.translation = Rb.transpose() *
                (Eigen::Map<const Eigen::Vector3d>(truth[a].p) - Eigen::Map<const Eigen::Vector3d>(truth[b].p)) +
            test::randomVector(rng, -0.05, 0.05);
        c.rotation = test::nearby(
            aft::quaternionProduct<double>(aft::quaternionConjugate<double>(Eigen::Map<const Quaternion4d>(truth[b].q)),
                Eigen::Map<const Quaternion4d>(truth[a].q)),
            rng, 0.03);
        c.sqrtInformation = test::randomWeight<6>(rng);
        return c;
    };
    const std::vector<std::pair<int, int>> edges = {{1, 0}, {2, 1}, {3, 2}, {3, 0}, {3, 1}};
    std::vector<PoseGraph> constraints;
    for (const auto& [a, b] : edges) constraints.push_back(measure(a, b));
    test::Records::PosePrior anchor;
    anchor.translation = Eigen::Map<const Eigen::Vector3d>(truth[0].p);
    anchor.rotation = Eigen::Map<const Quaternion4d>(truth[0].q);

    for (const bool single : {false, true}) {
        SCOPED_TRACE(single ? "float" : "double");
        odometry::Parameters parameters;
        parameters.slam.singlePrecisionSolver = single;
        std::vector<Pose> poses = truth;
        const auto add = [&](slam::ProblemAdapter& adapter, const std::vector<int>& order) {
            for (const int k : order) adapter.addPoseBlocks({poses[k].p, poses[k].q});
        };
        const auto constrain = [&](slam::ProblemAdapter& adapter, int index) {
            PoseGraph c = constraints[index];
            const auto [a, b] = edges[index];
            c.parameterBlocks[0] = poses[a].p;
            c.parameterBlocks[1] = poses[a].q;
            c.parameterBlocks[2] = poses[b].p;
            c.parameterBlocks[3] = poses[b].q;
            adapter.addPoseGraphConstraint(c);
        };
        const auto anchored = [&](slam::ProblemAdapter& adapter) {
            test::Records::PosePrior prior = anchor;
            prior.parameterBlocks[0] = poses[0].p;
            prior.parameterBlocks[1] = poses[0].q;
            adapter.addPosePrior(prior);
        };

        const auto full = aft::buildProblemAdapter(parameters, 1);
        add(*full, {0, 1, 2, 3});
        anchored(*full);
        for (int i = 0; i < 5; ++i) constrain(*full, i);
        full->finalize();
        ASSERT_NE(full->solve(50, 1e-4), 2);
        const std::vector<Pose> solution = poses;

        // Pose 0 with everything that touches it, kept blocks first.
        const auto marginalisation = aft::buildProblemAdapter(parameters, 1);
        add(*marginalisation, {1, 3, 0});
        anchored(*marginalisation);
        for (int i : {0, 3}) constrain(*marginalisation, i);
        marginalisation->finalize();
        slam::MarginalizationPrior prior;
        ASSERT_TRUE(marginalisation->marginalize({poses[1].p, poses[1].q, poses[3].p, poses[3].q}, 0, prior));

        for (int k = 1; k < 4; ++k) {
            const Eigen::Vector3d p =
                Eigen::Map<const Eigen::Vector3d>(poses[k].p) + test::randomVector(rng, -0.3, 0.3);
            const Quaternion4d q = test::nearby(Eigen::Map<const Quaternion4d>(poses[k].q), rng, 0.15);
            std::copy(p.data(), p.data() + 3, poses[k].p);
            std::copy(q.data(), q.data() + 4, poses[k].q);
        }
        const auto reduced = aft::buildProblemAdapter(parameters, 1);
        add(*reduced, {1, 2, 3});
        for (int i : {1, 2, 4}) constrain(*reduced, i);
        reduced->addMarginalizationPrior(prior, {poses[1].p, poses[1].q, poses[3].p, poses[3].q});
        reduced->finalize();
        EXPECT_EQ(reduced->solve(50, 1e-4), 0);
        const double tolerance = single ? 2e-4 : 1e-8;
        for (int k = 1; k < 4; ++k) {
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(poses[k].p[i], solution[k].p[i], tolerance) << k;
            const Quaternion4d q = Eigen::Map<const Quaternion4d>(poses[k].q);
            const Quaternion4d expected = Eigen::Map<const Quaternion4d>(solution[k].q);
            EXPECT_LT(aft::quaternionBoxMinus<double>(q, expected).norm(), tolerance) << k;
        }
    }
}

}  // namespace
