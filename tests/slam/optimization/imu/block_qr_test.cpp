// The block QR system: elimination with removal leaves rows whose normal
// equations are the dense Schur complement of the eliminated variables (and
// whose cost keeps the eliminated variables' minimum), on random systems of
// the IMU-factor merger's layout and of random sparsity; without removal
// the system only turns orthogonally; zero blocks, failures, replacement,
// clearing and reuse.
#include "slam/optimization/imu/block_qr.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <vector>

#include <Eigen/Dense>

namespace {

struct BlockEntry {
    int row, column;
    Eigen::MatrixXd values;
};

struct RhsEntry {
    int row;
    Eigen::VectorXd values;
};

// A block system kept alongside its dense form.
struct TestSystem {
    int rows = 0, cols = 0;
    std::vector<BlockEntry> blocks;
    std::vector<RhsEntry> rhs;

    void fill(aft::QRSystem& qr) const {
        for (const BlockEntry& b : blocks) qr.addBlock(b.row, b.column, b.values);
        for (const RhsEntry& r : rhs) qr.setRightHandSide(r.row, r.values);
    }
    Eigen::MatrixXd denseA() const {
        Eigen::MatrixXd A = Eigen::MatrixXd::Zero(rows, cols);
        for (const BlockEntry& b : blocks) A.block(b.row, b.column, b.values.rows(), b.values.cols()) = b.values;
        return A;
    }
    Eigen::VectorXd denseB() const {
        Eigen::VectorXd v = Eigen::VectorXd::Zero(rows);
        for (const RhsEntry& r : rhs) v.segment(r.row, r.values.size()) = r.values;
        return v;
    }
};

// The normal equations of min ‖A·x − b‖² reduced onto the columns `kept` by
// eliminating the others: H = AᵀA, g = Aᵀb; S = H_kk − H_ke·H_ee⁻¹·H_ek,
// s = g_k − H_ke·H_ee⁻¹·g_e and the minimum's constant c = bᵀb − g_eᵀ·H_ee⁻¹·g_e.
struct Reduced {
    Eigen::MatrixXd S;
    Eigen::VectorXd s;
    double c;
};

Reduced schurComplement(const Eigen::MatrixXd& A, const Eigen::VectorXd& b, const std::vector<int>& kept) {
    std::vector<int> eliminated;
    for (int i = 0; i < A.cols(); ++i) {
        if (std::find(kept.begin(), kept.end(), i) == kept.end()) eliminated.push_back(i);
    }
    const Eigen::MatrixXd H = A.transpose() * A;
    const Eigen::VectorXd g = A.transpose() * b;
    const Eigen::MatrixXd Hkk = H(kept, kept), Hke = H(kept, eliminated), Hee = H(eliminated, eliminated);
    const Eigen::LDLT<Eigen::MatrixXd> ldlt(Hee);
    Reduced r;
    r.S = Hkk - Hke * ldlt.solve(Hke.transpose());
    r.s = g(kept) - Hke * ldlt.solve(g(eliminated));
    r.c = b.squaredNorm() - g(eliminated).dot(ldlt.solve(g(eliminated)));
    return r;
}

std::vector<int> range(int first, int count) {
    std::vector<int> v(count);
    for (int i = 0; i < count; ++i) v[i] = first + i;
    return v;
}

Eigen::MatrixXd randomMatrix(std::mt19937& rng, int rows, int cols) {
    std::normal_distribution<double> normal;
    Eigen::MatrixXd m(rows, cols);
    for (int i = 0; i < m.size(); ++i) m.data()[i] = normal(rng);
    return m;
}

// Two 15-row factors over three key frames of 15 columns, in 3 x 3 blocks:
// rows 0-14 on key frames 0 and 1, rows 15-29 on key frames 1 and 2.
TestSystem mergerLayout(std::mt19937& rng) {
    TestSystem t;
    t.rows = 30;
    t.cols = 45;
    for (int factor = 0; factor < 2; ++factor) {
        for (int r = 0; r < 5; ++r) {
            const int row = 15 * factor + 3 * r;
            for (int c = 0; c < 10; ++c) t.blocks.push_back({row, 15 * factor + 3 * c, randomMatrix(rng, 3, 3)});
            t.rhs.push_back({row, randomMatrix(rng, 3, 1)});
        }
    }
    return t;
}

// Reads the remaining system over the given column groups and checks it
// against the reduced normal equations of the original.
void expectMarginal(aft::QRSystem& qr, const TestSystem& original, const std::vector<int>& remainingRows,
    const std::vector<std::pair<int, int>>& keptGroups) {
    std::vector<int> kept;
    Eigen::MatrixXd A(original.rows, 0);
    for (const auto& [first, count] : keptGroups) {
        const Eigen::MatrixXd part = qr.denseBlock(first, original.rows, count);
        A.conservativeResize(Eigen::NoChange, A.cols() + count);
        A.rightCols(count) = part;
        for (int i : range(first, count)) kept.push_back(i);
    }
    const Eigen::VectorXd b = qr.rightHandSide(original.rows);
    // Rows that left the system read as zero.
    for (int r = 0; r < original.rows; ++r) {
        if (std::find(remainingRows.begin(), remainingRows.end(), r) != remainingRows.end()) continue;
        EXPECT_EQ(A.row(r).cwiseAbs().maxCoeff(), 0.0) << r;
        EXPECT_EQ(b[r], 0.0) << r;
    }
    const Reduced expected = schurComplement(original.denseA(), original.denseB(), kept);
    const double scale = expected.S.cwiseAbs().maxCoeff();
    EXPECT_LT((A.transpose() * A - expected.S).cwiseAbs().maxCoeff(), 1e-10 * scale);
    EXPECT_LT((A.transpose() * b - expected.s).cwiseAbs().maxCoeff(), 1e-10 * scale);
    EXPECT_NEAR(b.squaredNorm(), expected.c, 1e-10 * expected.c);
}

TEST(QRSystem, MergingTwoFactorsLeavesTheMarginalOfTheOuterKeyFrames) {
    const auto qr = aft::QRSystem::build();
    for (unsigned seed : {1u, 2u, 3u}) {
        std::mt19937 rng(seed);
        const TestSystem t = mergerLayout(rng);
        qr->clear();  // the same system, reused
        t.fill(*qr);
        for (int k = 0; k < 5; ++k) EXPECT_TRUE(qr->eliminate(15 + 3 * k, 15 + 3 * k, true, true));
        expectMarginal(*qr, t, range(0, 15), {{0, 15}, {30, 15}});
    }
}

TEST(QRSystem, RandomSparsityMatchesTheSchurComplement) {
    // Six row blocks of 3 rows over four 3-column variables, each row block
    // on two random variables; the variable 1 is eliminated against one of
    // its row blocks, rows of other heights included.
    for (unsigned seed = 10; seed < 20; ++seed) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> pick(0, 3);
        TestSystem t;
        t.rows = 21;
        t.cols = 12;
        int pivotRow = -1;
        for (int r = 0; r < 6; ++r) {
            const int a = pick(rng);
            int b = pick(rng);
            while (b == a) b = pick(rng);
            for (int v : {a, b}) t.blocks.push_back({3 * r, 3 * v, randomMatrix(rng, 3, 3)});
            if ((a == 1 || b == 1) && pivotRow < 0) pivotRow = 3 * r;
            t.rhs.push_back({3 * r, randomMatrix(rng, 3, 1)});
        }
        if (pivotRow < 0) {
            t.blocks.push_back({0, 3, randomMatrix(rng, 3, 3)});
            pivotRow = 0;
        }
        // Rows 18-20 touch only variable 0, so variable 1 does not reach them.
        t.blocks.push_back({18, 0, randomMatrix(rng, 3, 3)});
        t.rhs.push_back({18, randomMatrix(rng, 3, 1)});
        const auto qr = aft::QRSystem::build();
        t.fill(*qr);
        ASSERT_TRUE(qr->eliminate(pivotRow, 3, true, true)) << seed;
        std::vector<int> remaining;
        for (int r : range(0, 21)) {
            if (r < pivotRow || r >= pivotRow + 3) remaining.push_back(r);
        }
        expectMarginal(*qr, t, remaining, {{0, 3}, {6, 6}});
    }
}

// Two 6-row factors over three 3-column variables: rows 0-5 on columns 0
// and 3, rows 6-11 on columns 3 and 6, in 3-row blocks; column 9 holds one
// block in rows 12-14, which the eliminated column does not touch.
TestSystem twoSmallFactors() {
    std::mt19937 rng(7);
    TestSystem t;
    t.rows = 15;
    t.cols = 12;
    for (int row : {0, 3}) {
        for (int col : {0, 3}) t.blocks.push_back({row, col, randomMatrix(rng, 3, 3)});
    }
    for (int row : {6, 9}) {
        for (int col : {3, 6}) t.blocks.push_back({row, col, randomMatrix(rng, 3, 3)});
    }
    t.blocks.push_back({12, 9, randomMatrix(rng, 3, 3)});
    for (int row : {0, 3, 6, 9, 12}) t.rhs.push_back({row, randomMatrix(rng, 3, 1)});
    return t;
}

Eigen::MatrixXd dense(const aft::QRSystem& qr, Eigen::VectorXd* rhs = nullptr, long* nonZeros = nullptr) {
    Eigen::SparseMatrix<double> J;
    Eigen::SparseVector<double> b;
    qr.toSparse(J, b);
    if (rhs != nullptr) *rhs = Eigen::VectorXd(b);
    if (nonZeros != nullptr) *nonZeros = J.nonZeros();
    return Eigen::MatrixXd(J);
}

TEST(QRSystem, EliminationOfTheMiddleVariable) {
    const TestSystem t = twoSmallFactors();
    const auto qr = aft::QRSystem::build();
    t.fill(*qr);
    long before = 0;
    dense(*qr, nullptr, &before);
    EXPECT_EQ(before, 8 * 9 + 9);  // four rows of two blocks and the lone block
    ASSERT_TRUE(qr->eliminate(6, 3, true, true));
    expectMarginal(*qr, t, {0, 1, 2, 3, 4, 5, 9, 10, 11, 12, 13, 14}, {{0, 3}, {6, 6}});

    // Columns 0, 6 and 9 now hold blocks in rows 0-5 and 9-11 (zero blocks
    // for 9, whose values are as before), column 3 is gone.
    long after = 0;
    const Eigen::MatrixXd A = dense(*qr, nullptr, &after);
    EXPECT_EQ(after, 3 * 9 * 3 + 9);
    EXPECT_EQ(A.cols(), 12);
    EXPECT_EQ(A.block(0, 3, 15, 3).cwiseAbs().maxCoeff(), 0.0);
    EXPECT_EQ(A.block(12, 9, 3, 3), t.blocks.back().values);
    EXPECT_EQ(A.block(0, 9, 12, 3).cwiseAbs().maxCoeff(), 0.0);
}

TEST(QRSystem, WithoutRemovalTheSystemOnlyTurns) {
    const TestSystem t = twoSmallFactors();
    const auto qr = aft::QRSystem::build();
    t.fill(*qr);
    ASSERT_TRUE(qr->eliminate(6, 3, false, true));
    Eigen::VectorXd b;
    long nonZeros = 0;
    const Eigen::MatrixXd A = dense(*qr, &b, &nonZeros);
    // The pivot row holds an upper-triangular block, every other row is zero
    // in the eliminated column.
    const Eigen::Matrix3d R = A.block(6, 3, 3, 3);
    EXPECT_TRUE(R.isUpperTriangular(0));
    EXPECT_EQ(A.block(0, 3, 6, 3).cwiseAbs().maxCoeff(), 0.0);
    EXPECT_EQ(A.block(9, 3, 6, 3).cwiseAbs().maxCoeff(), 0.0);
    // An orthogonal transformation: the normal equations and the cost stay.
    const Eigen::MatrixXd A0 = t.denseA();
    const Eigen::VectorXd b0 = t.denseB();
    const double scale = (A0.transpose() * A0).cwiseAbs().maxCoeff();
    EXPECT_LT((A.transpose() * A - A0.transpose() * A0).cwiseAbs().maxCoeff(), 1e-12 * scale);
    EXPECT_LT((A.transpose() * b - A0.transpose() * b0).cwiseAbs().maxCoeff(), 1e-12 * scale);
    EXPECT_NEAR(b.squaredNorm(), b0.squaredNorm(), 1e-12 * b0.squaredNorm());
    // Zero blocks fill every column at the eliminated column's rows 0-11,
    // the unrelated column 9 included (its values unchanged).
    EXPECT_EQ(nonZeros, 4 * 4 * 9 + 9);
    EXPECT_EQ(A.block(12, 9, 3, 3), t.blocks.back().values);
    EXPECT_EQ(A.block(0, 9, 12, 3).cwiseAbs().maxCoeff(), 0.0);
}

TEST(QRSystem, NumericallyZeroColumnIsRefusedUnchanged) {
    const auto qr = aft::QRSystem::build();
    Eigen::Matrix3d pivot = Eigen::Matrix3d::Identity();
    pivot(0, 0) = 1e-5;
    qr->addBlock(0, 0, pivot);
    qr->addBlock(0, 3, Eigen::Matrix3d::Constant(2));
    qr->addBlock(3, 3, Eigen::Matrix3d::Constant(4));
    qr->setRightHandSide(3, Eigen::Vector3d(1, 2, 3));
    Eigen::VectorXd b0, b1;
    long n0 = 0, n1 = 0;
    const Eigen::MatrixXd A0 = dense(*qr, &b0, &n0);
    EXPECT_FALSE(qr->eliminate(0, 0, true, true));
    const Eigen::MatrixXd A1 = dense(*qr, &b1, &n1);
    EXPECT_EQ(A1, A0);
    EXPECT_EQ(b1, b0);
    EXPECT_EQ(n1, n0);
}

TEST(QRSystem, FailuresAndBadIds) {
    const auto qr = aft::QRSystem::build();
    qr->addBlock(0, 0, Eigen::Matrix3d::Identity());
    qr->addBlock(3, 6, Eigen::Matrix<double, 3, 2>::Ones());
    EXPECT_THROW(qr->eliminate(0, 3, true, true), std::out_of_range);   // no such column
    EXPECT_THROW(qr->eliminate(3, 0, true, true), std::out_of_range);   // no block of row 3 in column 0
    EXPECT_THROW(qr->eliminate(3, 6, true, true), std::runtime_error);  // 3 x 2 pivot
    EXPECT_THROW(qr->addBlock(-1, 0, Eigen::Matrix3d::Identity()), std::invalid_argument);
    EXPECT_THROW(qr->addBlock(0, -3, Eigen::Matrix3d::Identity()), std::invalid_argument);
    EXPECT_THROW(qr->setRightHandSide(-1, Eigen::Vector3d::Ones()), std::invalid_argument);
    // Reading a size that the blocks do not fit in.
    qr->setRightHandSide(3, Eigen::Vector3d::Ones());
    EXPECT_THROW(qr->rightHandSide(5), std::out_of_range);
    EXPECT_THROW(qr->denseBlock(0, 2, 3), std::out_of_range);
    EXPECT_THROW(qr->denseBlock(5, 6, 2), std::out_of_range);
    EXPECT_EQ(qr->denseBlock(6, 6, 2).bottomRows<3>(), (Eigen::Matrix<double, 3, 2>::Ones()));
}

TEST(QRSystem, ReplacingClearingAndReuse) {
    const auto qr = aft::QRSystem::build();
    qr->addBlock(0, 0, Eigen::Matrix3d::Constant(1));
    qr->addBlock(0, 0, Eigen::Matrix3d::Constant(2));
    qr->setRightHandSide(0, Eigen::Vector3d::Constant(1));
    qr->setRightHandSide(0, Eigen::Vector3d::Constant(3));
    EXPECT_EQ(qr->denseBlock(0, 3, 3), Eigen::MatrixXd::Constant(3, 3, 2));
    EXPECT_EQ(qr->rightHandSide(3), Eigen::VectorXd::Constant(3, 3));

    qr->clear();
    EXPECT_EQ(qr->denseBlock(0, 3, 3), Eigen::MatrixXd::Zero(3, 3));
    EXPECT_EQ(qr->rightHandSide(3), Eigen::VectorXd::Zero(3));
    EXPECT_EQ(dense(*qr).size(), 0);

    // A cleared system gives what a fresh one gives.
    const TestSystem t = twoSmallFactors();
    const auto fresh = aft::QRSystem::build();
    for (aft::QRSystem* system : {qr.get(), fresh.get()}) {
        t.fill(*system);
        ASSERT_TRUE(system->eliminate(6, 3, true, true));
    }
    EXPECT_EQ(qr->denseBlock(0, 15, 12), fresh->denseBlock(0, 15, 12));
    EXPECT_EQ(qr->rightHandSide(15), fresh->rightHandSide(15));
}

}  // namespace
