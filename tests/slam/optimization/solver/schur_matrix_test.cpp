#include "slam/optimization/solver/schur_matrix.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "common/error_text.hpp"
#include "slam/optimization/solver/schur_block_store.hpp"

namespace {

using aft::SchurMatrix;

// Adds a column-major double block.
void add(SchurMatrix& schur, int row, int col, const Eigen::MatrixXd& block) {
    schur.addHessianBlock(row, col, SchurMatrix::BlockD(block.data(), block.rows(), block.cols()));
}

void addFloat(SchurMatrix& schur, int row, int col, const Eigen::MatrixXf& block) {
    schur.addHessianBlock(row, col, SchurMatrix::BlockF(block.data(), block.rows(), block.cols()));
}

Eigen::MatrixXd matrix(int rows, int cols, std::initializer_list<double> values) {
    Eigen::MatrixXd m(rows, cols);
    auto it = values.begin();
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) m(r, c) = *it++;
    }
    return m;
}

Eigen::VectorXd vector(std::initializer_list<double> values) {
    Eigen::VectorXd v(values.size());
    std::copy(values.begin(), values.end(), v.data());
    return v;
}

class SchurMatrixPrecision : public ::testing::TestWithParam<bool> {
protected:
    std::unique_ptr<SchurMatrix> schur = SchurMatrix::build(GetParam());
    double tolerance() const { return GetParam() ? 1e-6 : 1e-14; }
};

// One kept and one eliminated value, H = [[4, 1], [1, 2]], g = (1, 1).
TEST_P(SchurMatrixPrecision, TwoValueExample) {
    schur->resize(2, 1, 0);
    schur->setZero();
    add(*schur, 0, 0, matrix(1, 1, {4}));
    add(*schur, 1, 1, matrix(1, 1, {2}));
    add(*schur, 1, 0, matrix(1, 1, {1}));
    add(*schur, 0, 1, matrix(1, 1, {1000}));  // upper triangle: ignored
    const Eigen::VectorXd g = vector({1, 1});
    Eigen::VectorXd x(2);
    schur->setDamping(0);
    ASSERT_TRUE(schur->solve(x, g));
    EXPECT_NEAR(x[0], 1.0 / 7, tolerance());
    EXPECT_NEAR(x[1], 3.0 / 7, tolerance());
    // Damping 1 doubles the diagonal: [[8, 1], [1, 4]]; the same blocks serve.
    schur->setDamping(1);
    ASSERT_TRUE(schur->solve(x, g));
    EXPECT_NEAR(x[0], 3.0 / 31, tolerance());
    EXPECT_NEAR(x[1], 7.0 / 31, tolerance());
    // The float overloads give the same step.
    Eigen::VectorXf xf(2);
    ASSERT_TRUE(schur->solve(xf, g.cast<float>()));
    EXPECT_NEAR(xf[0], 3.0 / 31, 1e-6);
    EXPECT_NEAR(xf[1], 7.0 / 31, 1e-6);
}

// Two kept 1-value blocks, no eliminated value: the prior on the first
// eliminates the second, H = 4 − 1/2, b = 1 − 1/2.
TEST_P(SchurMatrixPrecision, PriorExampleAndWholeReducedSystem) {
    schur->resize(2, 2, 0);
    schur->setZero();
    add(*schur, 0, 0, matrix(1, 1, {4}));
    add(*schur, 1, 1, matrix(1, 1, {2}));
    add(*schur, 1, 0, matrix(1, 1, {1}));
    schur->setDamping(0);
    const Eigen::VectorXd g = vector({1, 1});
    Eigen::MatrixXd H;
    Eigen::VectorXd b;
    ASSERT_TRUE(schur->marginalizeToPrior(g, 0, 1, H, b));
    ASSERT_EQ(H.rows(), 1);
    EXPECT_NEAR(H(0, 0), 3.5, tolerance());
    EXPECT_NEAR(b[0], 0.5, tolerance());
    // The whole kept range: the reduced system itself.
    ASSERT_TRUE(schur->marginalizeToPrior(g, 0, 2, H, b));
    EXPECT_TRUE(H.isApprox(matrix(2, 2, {4, 1, 1, 2}), tolerance()));
    EXPECT_TRUE(b.isApprox(g, tolerance()));
    // Without eliminated values the solve is the LDLT solve of the damped matrix.
    schur->setDamping(0.5);
    Eigen::VectorXd x(2);
    ASSERT_TRUE(schur->solve(x, g));
    const Eigen::Vector2d expected = matrix(2, 2, {6, 1, 1, 3}).ldlt().solve(g);
    EXPECT_TRUE(x.isApprox(expected, tolerance()));
    // The float output overload.
    Eigen::MatrixXf Hf;
    Eigen::VectorXf bf;
    schur->setDamping(0);
    ASSERT_TRUE(schur->marginalizeToPrior(g.cast<float>(), 0, 1, Hf, bf));
    EXPECT_NEAR(Hf(0, 0), 3.5f, 1e-6f);
    EXPECT_NEAR(bf[0], 0.5f, 1e-6f);
}

// A kept block without any Hessian block gives zero step components; a
// negative pivot fails, a zero pivot does not.
TEST_P(SchurMatrixPrecision, EmptyKeptBlockAndPivots) {
    schur->resize(4, 3, 0);
    schur->setZero();
    add(*schur, 0, 0, matrix(1, 1, {2}));
    add(*schur, 2, 2, matrix(1, 1, {4}));
    add(*schur, 3, 3, matrix(1, 1, {1}));
    add(*schur, 3, 2, matrix(1, 1, {1}));
    schur->setDamping(0);
    Eigen::VectorXd x(4);
    ASSERT_TRUE(schur->solve(x, vector({2, 5, 1, 1})));
    EXPECT_NEAR(x[0], 1, tolerance());
    EXPECT_EQ(x[1], 0);  // position 1 has no block: zero row and column
    EXPECT_NEAR(x[2], 0, tolerance());
    EXPECT_NEAR(x[3], 1, tolerance());

    // Elimination makes the kept diagonal 1 − 4/2 < 0.
    schur->resize(2, 1, 0);
    schur->setZero();
    add(*schur, 0, 0, matrix(1, 1, {1}));
    add(*schur, 1, 1, matrix(1, 1, {2}));
    add(*schur, 1, 0, matrix(1, 1, {2}));
    Eigen::VectorXd y(2);
    EXPECT_FALSE(schur->solve(y, vector({1, 1})));
    Eigen::MatrixXd H;
    Eigen::VectorXd b;
    // The prior has no kept value after its range, so no factorisation.
    EXPECT_TRUE(schur->marginalizeToPrior(vector({1, 1}), 0, 1, H, b));
    EXPECT_NEAR(H(0, 0), -1, tolerance());
}

// A singular point block (undamped, rank 2): the zero pivot gives a zero
// step component instead of an infinite one.
TEST_P(SchurMatrixPrecision, SingularPointBlock) {
    schur->resize(4, 1, 0);
    schur->setZero();
    add(*schur, 0, 0, matrix(1, 1, {1}));
    add(*schur, 1, 1, matrix(3, 3, {2, 0, 0, 0, 4, 0, 0, 0, 0}));
    add(*schur, 1, 0, matrix(3, 1, {0, 0, 0}));
    schur->setDamping(0);
    Eigen::VectorXd x(4);
    ASSERT_TRUE(schur->solve(x, vector({1, 2, 4, 5})));
    EXPECT_NEAR(x[0], 1, tolerance());
    EXPECT_NEAR(x[1], 1, tolerance());
    EXPECT_NEAR(x[2], 1, tolerance());
    EXPECT_EQ(x[3], 0);

    // No kept value at all: only eliminated blocks.
    schur->resize(3, 0, 0);
    schur->setZero();
    add(*schur, 0, 0, matrix(3, 3, {2, 0, 0, 0, 4, 0, 0, 0, 5}));
    Eigen::VectorXd y(3);
    ASSERT_TRUE(schur->solve(y, vector({2, 4, 10})));
    EXPECT_NEAR(y[2], 2, tolerance());
}

// A negative pivot inside the marginalised range fails the prior and leaves
// the outputs as they were.
TEST_P(SchurMatrixPrecision, PriorFailsOnNegativePivot) {
    schur->resize(2, 2, 0);
    schur->setZero();
    add(*schur, 0, 0, matrix(1, 1, {1}));
    add(*schur, 1, 1, matrix(1, 1, {-1}));
    schur->setDamping(0);
    Eigen::MatrixXd H = Eigen::MatrixXd::Constant(1, 1, 7);
    Eigen::VectorXd b = Eigen::VectorXd::Constant(1, 7);
    EXPECT_FALSE(schur->marginalizeToPrior(vector({1, 1}), 0, 1, H, b));
    EXPECT_EQ(H(0, 0), 7);
    EXPECT_EQ(b[0], 7);
}

// The acceptance bound of a step: an infinite element fails in both
// precisions; a double step of 1e101 fails, one of 1e99 passes.
TEST_P(SchurMatrixPrecision, StepBounds) {
    const auto solveOne = [&](double h, double g, Eigen::VectorXd& x) {
        schur->resize(1, 1, 0);
        schur->setZero();
        add(*schur, 0, 0, matrix(1, 1, {h}));
        schur->setDamping(0);
        return schur->solve(x, vector({g}));
    };
    Eigen::VectorXd x(1);
    if (GetParam()) {
        EXPECT_FALSE(solveOne(1e-30, 1e10, x));  // 1e40 overflows a float
        Eigen::VectorXf xf(1);
        schur->setZero();
        add(*schur, 0, 0, matrix(1, 1, {1e-30}));
        EXPECT_FALSE(schur->solve(xf, Eigen::VectorXf(Eigen::VectorXf::Constant(1, 1e10f))));
    } else {
        EXPECT_FALSE(solveOne(1e-300, 1e10, x));  // infinite
        EXPECT_FALSE(solveOne(1e-101, 1, x));
        EXPECT_TRUE(solveOne(1e-99, 1, x));
        EXPECT_NEAR(x[0], 1e99, 1e85);
        Eigen::VectorXf xf(1);
        EXPECT_FALSE(schur->solve(xf, Eigen::VectorXf(Eigen::VectorXf::Constant(1, 1))));  // 1e99 is infinite in float
    }
}

// debugDump with damping off reports the undamped reduced matrix and leaves
// the damping in force.
TEST_P(SchurMatrixPrecision, DebugDumpKeepsTheDamping) {
    schur->resize(2, 1, 0);
    schur->setZero();
    add(*schur, 0, 0, matrix(1, 1, {4}));
    add(*schur, 1, 1, matrix(1, 1, {2}));
    add(*schur, 1, 0, matrix(1, 1, {1}));
    schur->setDamping(1);
    Eigen::MatrixXd reduced, hessian;
    Eigen::VectorXd keptStep;
    const Eigen::VectorXd g = vector({1, 1});
    schur->debugDump(false, g, &hessian, &reduced, &keptStep);
    EXPECT_NEAR(reduced(0, 0), 4 - 0.5, tolerance());
    EXPECT_NEAR(keptStep[0], 1.0 / 7, tolerance());
    EXPECT_TRUE(hessian.isApprox(matrix(2, 2, {4, 1, 1, 2})));
    schur->debugDump(true, g, nullptr, &reduced, nullptr);
    EXPECT_NEAR(reduced(0, 0), 8 - 0.25, tolerance());
    Eigen::VectorXd x(2);
    ASSERT_TRUE(schur->solve(x, g));
    EXPECT_NEAR(x[0], 3.0 / 31, tolerance());
}

INSTANTIATE_TEST_SUITE_P(FloatAndDouble, SchurMatrixPrecision, ::testing::Values(true, false),
    [](const auto& info) { return info.param ? std::string("Float") : std::string("Double"); });

// Where blocks land, read back through the debug Hessian.
TEST(SchurMatrix, BlockPlacement) {
    const auto schur = SchurMatrix::build(false);
    // Upper-triangle blocks are ignored; (9, 5) with 12 kept values joins the
    // kept off-diagonal part, mirrored in the dump.
    schur->resize(20, 12, 0);
    schur->setZero();
    add(*schur, 5, 9, Eigen::MatrixXd::Constant(3, 3, 1));
    add(*schur, 9, 5, Eigen::MatrixXd::Constant(3, 3, 2));
    Eigen::MatrixXd H;
    schur->debugDump(false, Eigen::VectorXd(Eigen::VectorXd::Zero(20)), &H, nullptr, nullptr);
    EXPECT_EQ(H.block(9, 5, 3, 3), Eigen::MatrixXd::Constant(3, 3, 2));
    EXPECT_EQ(H.block(5, 9, 3, 3), Eigen::MatrixXd::Constant(3, 3, 2));
    EXPECT_EQ(H.cwiseAbs().sum(), 36);

    // Dense range of 18 after 30 kept values: a 9x9 diagonal block at 39 and
    // its coupling at (39, 30) inside the dense range, a coupling to a kept
    // value (39, 3) in the coupling part, a point block at 48.
    schur->resize(51, 30, 18);
    schur->setZero();
    add(*schur, 39, 39, Eigen::MatrixXd::Constant(9, 9, 1));
    add(*schur, 39, 30, Eigen::MatrixXd::Constant(9, 9, 2));
    add(*schur, 39, 3, Eigen::MatrixXd::Constant(9, 3, 3));
    add(*schur, 48, 48, Eigen::MatrixXd::Constant(3, 3, 4));
    add(*schur, 48, 6, Eigen::MatrixXd::Constant(3, 3, 5));
    schur->debugDump(false, Eigen::VectorXd(Eigen::VectorXd::Zero(51)), &H, nullptr, nullptr);
    EXPECT_EQ(H.block(39, 39, 9, 9), Eigen::MatrixXd::Constant(9, 9, 1));
    EXPECT_EQ(H.block(39, 30, 9, 9), Eigen::MatrixXd::Constant(9, 9, 2));
    EXPECT_EQ(H.block(30, 39, 9, 9), Eigen::MatrixXd::Zero(9, 9));  // the dense block as accumulated
    EXPECT_EQ(H.block(39, 3, 9, 3), Eigen::MatrixXd::Constant(9, 3, 3));
    EXPECT_EQ(H.block(3, 39, 3, 9), Eigen::MatrixXd::Constant(3, 9, 3));
    EXPECT_EQ(H.block(48, 48, 3, 3), Eigen::MatrixXd::Constant(3, 3, 4));
    EXPECT_EQ(H.block(48, 6, 3, 3), Eigen::MatrixXd::Constant(3, 3, 5));
    EXPECT_EQ(H.block(6, 48, 3, 3), Eigen::MatrixXd::Constant(3, 3, 5));
    EXPECT_EQ(H.cwiseAbs().sum(), 81 + 2 * 81 + 2 * 3 * 27 + 4 * 9 + 2 * 5 * 9);
}

// Two additions at one position sum; after setZero the position starts
// from zero, even with a block of another shape.
TEST(SchurMatrix, AccumulationCycles) {
    const auto schur = SchurMatrix::build(true);
    schur->resize(10, 4, 0);
    schur->setZero();
    add(*schur, 4, 4, Eigen::MatrixXd::Identity(3, 3));
    addFloat(*schur, 4, 4, 2 * Eigen::MatrixXf::Identity(3, 3));
    add(*schur, 4, 0, Eigen::MatrixXd::Constant(3, 4, 1));
    add(*schur, 4, 0, Eigen::MatrixXd::Constant(3, 4, 1));
    Eigen::MatrixXd H;
    schur->debugDump(false, Eigen::VectorXd(Eigen::VectorXd::Zero(10)), &H, nullptr, nullptr);
    EXPECT_EQ(H.block(4, 4, 3, 3), 3 * Eigen::MatrixXd::Identity(3, 3));
    EXPECT_EQ(H.block(4, 0, 3, 4), Eigen::MatrixXd::Constant(3, 4, 2));
    schur->setZero();
    add(*schur, 4, 4, Eigen::MatrixXd::Constant(6, 6, 1));
    schur->debugDump(false, Eigen::VectorXd(Eigen::VectorXd::Zero(10)), &H, nullptr, nullptr);
    EXPECT_EQ(H.block(4, 4, 6, 6), Eigen::MatrixXd::Constant(6, 6, 1));
    EXPECT_EQ(H.cwiseAbs().sum(), 36);
}

// A random sparse system of the solver's shape: kept blocks of 3 and 9
// values, a dense range of two 9-value blocks coupled with each other and
// with kept blocks, and points coupled with kept blocks only. H = JᵀJ of a
// random sparse J, accumulated residual block by residual block.
struct RandomSystem {
    std::vector<int> keptWidths = {3, 3, 3, 9, 3, 3, 3};
    int denseBlocks = 2;
    int points = 12;
    int kept = 0, dense = 0, size = 0;
    std::vector<int> keptOffsets;
    Eigen::MatrixXd H;
    Eigen::VectorXd g;

    RandomSystem(unsigned seed, SchurMatrix& schur) {
        std::mt19937 rng(seed);
        std::normal_distribution<double> normal;
        for (int w : keptWidths) {
            keptOffsets.push_back(kept);
            kept += w;
        }
        dense = 9 * denseBlocks;
        size = kept + dense + 3 * points;
        H.setZero(size, size);
        schur.resize(size, kept, dense);
        schur.setZero();
        std::uniform_int_distribution<int> pickKept(0, static_cast<int>(keptWidths.size()) - 1);
        // (offset, width) of the blocks of one residual block.
        const auto residual = [&](int rows, const std::vector<std::pair<int, int>>& blocks) {
            std::vector<Eigen::MatrixXd> J;
            for (const auto& [offset, width] : blocks) {
                Eigen::MatrixXd Jb(rows, width);
                for (int i = 0; i < Jb.size(); ++i) Jb.data()[i] = normal(rng);
                J.push_back(Jb);
            }
            for (size_t p = 0; p < blocks.size(); ++p) {
                for (size_t q = 0; q < blocks.size(); ++q) {
                    const Eigen::MatrixXd block = J[p].transpose() * J[q];
                    H.block(blocks[p].first, blocks[q].first, blocks[p].second, blocks[q].second) += block;
                    add(schur, blocks[p].first, blocks[q].first, block);  // upper ones ignored
                }
            }
        };
        const auto keptBlock = [&] {
            const int i = pickKept(rng);
            return std::make_pair(keptOffsets[i], keptWidths[i]);
        };
        // A square factor on every block (H positive definite), kept-only
        // factors, dense factors, and points seen by 2-4 kept blocks.
        for (size_t i = 0; i < keptWidths.size(); ++i) residual(keptWidths[i], {{keptOffsets[i], keptWidths[i]}});
        for (int d = 0; d < denseBlocks; ++d) residual(9, {{kept + 9 * d, 9}});
        for (int i = 0; i < points; ++i) residual(3, {{kept + dense + 3 * i, 3}});
        for (size_t i = 0; i + 1 < keptWidths.size(); ++i) {
            residual(6, {{keptOffsets[i], keptWidths[i]}, {keptOffsets[i + 1], keptWidths[i + 1]}});
        }
        for (int d = 0; d < denseBlocks; ++d) {
            residual(15, {keptBlock(), {kept + 9 * d, 9}, {kept + 9 * ((d + 1) % denseBlocks), 9}});
        }
        for (int i = 0; i < points; ++i) {
            const int offset = kept + dense + 3 * i;
            const int seen = 2 + i % 3;
            std::vector<std::pair<int, int>> blocks;
            for (int s = 0; s < seen; ++s) {
                auto b = keptBlock();
                bool duplicate = false;
                for (const auto& other : blocks) duplicate = duplicate || other.first == b.first;
                if (!duplicate) blocks.push_back(b);
            }
            for (const auto& b : blocks) residual(2, {{offset, 3}, b});
        }
        g.resize(size);
        for (int i = 0; i < size; ++i) g[i] = normal(rng);
    }

    Eigen::MatrixXd damped(double lambda) const {
        Eigen::MatrixXd Hl = H;
        Hl.diagonal() *= 1 + lambda;
        return Hl;
    }
};

class SchurMatrixRandom : public ::testing::TestWithParam<bool> {};

// The step agrees with a dense solve of the damped normal equations.
TEST_P(SchurMatrixRandom, StepAgreesWithDenseSolve) {
    const bool single = GetParam();
    for (unsigned seed = 1; seed <= 5; ++seed) {
        const auto schur = SchurMatrix::build(single);
        const RandomSystem system(seed, *schur);
        for (double lambda : {1e-4, 1e-2, 1.0}) {
            schur->setDamping(lambda);
            const Eigen::VectorXd expected = system.damped(lambda).ldlt().solve(system.g);
            Eigen::VectorXd x(system.size);
            ASSERT_TRUE(schur->solve(x, system.g)) << "seed " << seed << ", damping " << lambda;
            const double error = (x - expected).norm() / expected.norm();
            EXPECT_LT(error, single ? 2e-3 : 1e-10) << "seed " << seed << ", damping " << lambda;
        }
    }
}

// The prior is the Schur complement of the damped H onto the prior's range,
// the kept values before it dropped.
TEST_P(SchurMatrixRandom, PriorAgreesWithDenseSchurComplement) {
    const bool single = GetParam();
    for (unsigned seed = 1; seed <= 5; ++seed) {
        const auto schur = SchurMatrix::build(single);
        const RandomSystem system(seed, *schur);
        const double lambda = 1e-3;
        schur->setDamping(lambda);
        const Eigen::MatrixXd Hl = system.damped(lambda);
        for (const auto& [first, count] : {std::pair<int, int>{0, 6}, {3, 9}, {0, system.kept}, {6, 12}}) {
            const int restStart = first + count;
            const int rest = system.size - restStart;
            const Eigen::MatrixXd Hpp = Hl.block(first, first, count, count);
            const Eigen::MatrixXd Hrp = Hl.block(restStart, first, rest, count);
            const Eigen::MatrixXd Hrr = Hl.block(restStart, restStart, rest, rest);
            const Eigen::LDLT<Eigen::MatrixXd> ldlt(Hrr);
            const Eigen::MatrixXd expectedH = Hpp - Hrp.transpose() * ldlt.solve(Hrp);
            const Eigen::VectorXd expectedB =
                system.g.segment(first, count) - Hrp.transpose() * ldlt.solve(system.g.segment(restStart, rest));
            Eigen::MatrixXd H;
            Eigen::VectorXd b;
            ASSERT_TRUE(schur->marginalizeToPrior(system.g, first, count, H, b));
            ASSERT_EQ(H.rows(), count);
            const double tolerance = single ? 2e-3 : 1e-10;
            EXPECT_LT((H - expectedH).norm() / expectedH.norm(), tolerance) << "seed " << seed << " range " << first;
            EXPECT_LT((b - expectedB).norm() / expectedB.norm(), tolerance) << "seed " << seed << " range " << first;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FloatAndDouble, SchurMatrixRandom, ::testing::Values(true, false),
    [](const auto& info) { return info.param ? std::string("Float") : std::string("Double"); });

// The block stores: small and large blocks, visiting order, the dense range.
TEST(NestedBlockStore, PlacementAndVisitingOrder) {
    aft::NestedBlockStore<double, true> store;
    store.resize(60, 0, 0);
    std::vector<std::string> visits;
    const auto record = [&](int key, const auto& block) {
        visits.push_back(std::to_string(key) + ":" + std::to_string(block.rows()));
        return true;
    };
    EXPECT_TRUE(store.forEachBlock(record));
    EXPECT_TRUE(visits.empty());

    store.add(12, 12, Eigen::Matrix3d::Identity());
    store.add(30, 30, Eigen::Matrix4d::Identity());
    store.add(3, 3, Eigen::Matrix3d::Identity());
    store.add(40, 40, Eigen::Matrix<double, 9, 9>::Identity());
    store.add(12, 12, Eigen::Matrix3d::Identity());
    EXPECT_EQ(store.smallCount(), 2);
    EXPECT_EQ(store.largeCount(), 2);
    EXPECT_EQ(*store.smallBlock(12), 2 * Eigen::Matrix3d::Identity());
    EXPECT_TRUE(store.forEachBlock(record));
    EXPECT_EQ(visits, (std::vector<std::string>{"12:3", "3:3", "30:4", "40:9"}));

    // A visitor's false stops the visit.
    int calls = 0;
    EXPECT_FALSE(store.forEachBlock([&](int, const auto&) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2);

    // With a dense range its blocks go to the dense block, visited last.
    store.resize(60, 30, 18);
    store.add(39, 39, Eigen::Matrix<double, 9, 9>::Constant(1));
    store.add(39, 30, Eigen::Matrix<double, 9, 9>::Constant(2));
    store.add(50, 50, Eigen::Matrix3d::Identity());
    EXPECT_EQ(store.largeCount(), 0);
    EXPECT_EQ(store.dense()(9, 9), 1);
    EXPECT_EQ(store.dense()(9, 0), 2);
    visits.clear();
    store.forEachBlock(record);
    EXPECT_EQ(visits, (std::vector<std::string>{"50:3", "30:18"}));
}

// An off-diagonal block outside the dense range would fold into the
// diagonal block of its row: the checking store refuses it.
TEST(NestedBlockStore, OffRangeCouplingIsRefused) {
    aft::NestedBlockStore<float, true> checked;
    checked.resize(20, 0, 0);
    EXPECT_EQ(test::errorText([&] { checked.add(9, 6, Eigen::Matrix3f::Identity()); }), "Quorvane error: x:9102");
    EXPECT_EQ(test::errorText([&] { checked.add(20, 20, Eigen::Matrix3f::Identity()); }), "Quorvane error: x:9101");
    aft::NestedBlockStore<float, false> unchecked;
    unchecked.resize(20, 0, 0);
    unchecked.add(9, 6, Eigen::Matrix3f::Identity());
    EXPECT_EQ(*unchecked.smallBlock(9), Eigen::Matrix3f::Identity());
}

}  // namespace
