// The filter's update kernels and its structured update against plain dense
// Eigen references, at every kernel level the processor has: the gathered
// product, the LDLᵀ against Eigen::LDLT (pivot order, zero pivots), and
// whole updates with sparse Jacobians of alternating shapes, with and
// without a gate on the same rows first.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Dense>

#include "common/kernel_levels.hpp"
#include "common/numeric_diff.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_kernels.hpp"
#include "odometry/filter/ekf_test_support.hpp"
#include "parameters/parameters.hpp"
#include "util/chi_squared.hpp"

namespace {

using Eigen::Index;
using odometry::EKF;
using odometry::Parameters;

double relativeDiff(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
    return test::maxAbsDiff(a, b) / std::max(1.0, b.cwiseAbs().maxCoeff());
}

// ---- Kernels ----

class KernelTest : public test::KernelLevelTest {};

// Every shape class of the tiling (row blocks of 8, 4, 2 and single rows,
// column blocks of 4 and 1, depth 0 and past one packed chunk), each flag,
// against the plain sums.
TEST_P(KernelTest, GatherProductMatchesThePlainSums) {
    std::mt19937 rng(11);
    for (Index rows : {1, 2, 3, 5, 8, 13, 21}) {
        for (Index cols : {1, 3, 4, 7, 21}) {
            for (Index depth : {0, 1, 6, 300}) {
                for (int flags = 0; flags < 16; ++flags) {
                    const bool subtract = flags & 1, accumulate = flags & 2, lower = flags & 4, mirror = flags & 8;
                    if (lower && cols > rows) continue;
                    // The mirror of a lower product: a square C.
                    if (mirror && (!lower || cols != rows)) continue;
                    const Eigen::MatrixXd A =
                        test::randomMatrix(static_cast<int>(rows + 3), static_cast<int>(depth), rng);
                    // B(j, t) = source(offset[t] + j·stride): rows of a
                    // column-major matrix picked in a scrambled order.
                    const Eigen::MatrixXd source =
                        test::randomMatrix(static_cast<int>(depth + 4), static_cast<int>(cols), rng);
                    std::vector<Index> offsets(static_cast<size_t>(depth));
                    for (Index t = 0; t < depth; ++t) offsets[static_cast<size_t>(t)] = (t * 3 + 1) % (depth + 4);
                    const Eigen::MatrixXd C0 =
                        test::randomMatrix(static_cast<int>(rows + 2), static_cast<int>(cols), rng);
                    Eigen::MatrixXd expected = C0;
                    for (Index i = 0; i < rows; ++i) {
                        for (Index j = 0; j < cols; ++j) {
                            if (lower && i < j) continue;
                            double sum = 0;
                            for (Index t = 0; t < depth; ++t)
                                sum += A(i, t) * source(offsets[static_cast<size_t>(t)], j);
                            const double signedSum = subtract ? -sum : sum;
                            expected(i, j) = accumulate ? C0(i, j) + signedSum : signedSum;
                            if (mirror) expected(j, i) = expected(i, j);
                        }
                    }
                    Eigen::MatrixXd C = C0;
                    odometry::GatherProduct product = odometry::GatherProduct::of(C.data(), C.rows(), rows, cols,
                        A.data(), A.rows(), source.data(), offsets.data(), source.rows(), depth);
                    product.subtract = subtract;
                    product.accumulate = accumulate;
                    product.lower = lower;
                    product.mirror = mirror;
                    odometry::gatherProduct(product);
                    // Rows past `rows` and the upper triangle of a lower
                    // product not mirrored stay as they were.
                    EXPECT_LT(test::maxAbsDiff(C, expected), 1e-13 * static_cast<double>(std::max<Index>(1, depth)))
                        << rows << " x " << cols << ", depth " << depth << ", flags " << flags;
                }
            }
        }
    }
}

struct LdltResult {
    std::vector<Index> transpositions;
    Eigen::VectorXd d;
    Eigen::MatrixXd L;
};

LdltResult factor(const Eigen::MatrixXd& S) {
    const Index m = S.rows();
    LdltResult out{std::vector<Index>(static_cast<size_t>(m)), Eigen::VectorXd(m), Eigen::MatrixXd()};
    // Only the lower triangle is read: the upper one holds garbage.
    Eigen::MatrixXd a = S;
    a.triangularView<Eigen::StrictlyUpper>().setConstant(1e300);
    std::vector<double> work(static_cast<size_t>(m * m));
    std::vector<Index> offsets(static_cast<size_t>(m));
    odometry::factorLdlt(a.data(), m, m, out.transpositions.data(), out.d.data(), work.data(), offsets.data());
    out.L = a.triangularView<Eigen::UnitLower>();
    return out;
}

void expectSameAsEigen(const Eigen::MatrixXd& S, const char* what) {
    SCOPED_TRACE(what);
    const Eigen::LDLT<Eigen::MatrixXd> eigen(S);
    const LdltResult ours = factor(S);
    const Index m = S.rows();
    for (Index k = 0; k < m; ++k) EXPECT_EQ(ours.transpositions[static_cast<size_t>(k)], eigen.transpositionsP()[k]);
    const double scale = std::max(1.0, S.cwiseAbs().maxCoeff());
    EXPECT_LT(test::maxAbsDiff(ours.d, eigen.vectorD()) / scale, 1e-11);
    EXPECT_LT(test::maxAbsDiff(ours.L, Eigen::MatrixXd(eigen.matrixL())), 1e-11);
    for (Index k = 0; k < m; ++k)
        EXPECT_EQ(ours.d[k] == 0.0, eigen.vectorD()[k] == 0.0) << "pivot " << k << " of " << m;
}

TEST_P(KernelTest, LdltMatchesEigen) {
    std::mt19937 rng(12);
    for (int m : {1, 2, 3, 7, 16, 33, 84}) expectSameAsEigen(test::randomSpd(m, 3.0, rng), "positive definite");
    // Indefinite: negative pivots, largest magnitude first.
    for (int m : {5, 30}) {
        const Eigen::MatrixXd A = test::randomMatrix(m, m, rng);
        expectSameAsEigen(A + A.transpose(), "indefinite");
    }
    // Ties on the diagonal: the first of equals is taken.
    Eigen::MatrixXd tied = Eigen::MatrixXd::Identity(9, 9) * 2.0;
    for (Index i = 1; i < 9; ++i) tied(i, i - 1) = tied(i - 1, i) = 0.25;
    expectSameAsEigen(tied, "ties");
    // Exact zero pivots: v·vᵀ + w·wᵀ with powers of two on disjoint rows is
    // factorised without rounding; the pivot of row 1 (second largest on the
    // diagonal) is exactly zero, its column stays unscaled, and later pivots
    // are not.
    Eigen::VectorXd v(6), w(6);
    v << 4, 2, 0, 0, 1, 0;
    w << 0, 0, 2, 1, 0, 0.5;
    expectSameAsEigen(v * v.transpose() + w * w.transpose(), "rank two");
    expectSameAsEigen(Eigen::MatrixXd::Zero(4, 4), "zero");
    Eigen::MatrixXd oneZeroRow = test::randomSpd(5, 1.0, rng);
    oneZeroRow.row(2).setZero();
    oneZeroRow.col(2).setZero();
    expectSameAsEigen(oneZeroRow, "a zero row");
}

TEST_P(KernelTest, TransposedSolveMatchesEigen) {
    std::mt19937 rng(13);
    for (int m : {1, 4, 5, 11, 40}) {
        for (int rows : {1, 7, 160}) {
            Eigen::MatrixXd L = test::randomMatrix(m, m, rng) * 0.3;
            const Eigen::MatrixXd X0 = test::randomMatrix(rows, m, rng);
            // X·L⁻ᵀ = (L⁻¹·Xᵀ)ᵀ.
            const Eigen::MatrixXd expected = L.triangularView<Eigen::UnitLower>().solve(X0.transpose()).transpose();
            Eigen::MatrixXd X = X0;
            std::vector<Index> offsets(static_cast<size_t>(m));
            odometry::solveUnitLowerTransposed(X.data(), rows, rows, L.data(), m, m, offsets.data());
            EXPECT_LT(relativeDiff(X, expected), 1e-12) << m << " x " << rows;
        }
    }
}

QUORVANE_INSTANTIATE_KERNEL_LEVELS(KernelTest);

// ---- Whole updates against the dense reference ----

struct Reference {
    Eigen::VectorXd x;
    Eigen::MatrixXd P;
};

// The plain dense update: H̃ = [H 0] over the whole state, HP = H̃·P,
// S = HP·H̃ᵀ + R factorised by Eigen::LDLT, W = S⁻¹·HP, x + Wᵀ·y, and
// P − HPᵀ·W or (Joseph) (I − Wᵀ·H̃)·P·(I − Wᵀ·H̃)ᵀ + Wᵀ·R·W.
Reference denseUpdate(const Eigen::VectorXd& x, const Eigen::MatrixXd& P, const Eigen::MatrixXd& Hnarrow,
    const Eigen::MatrixXd& R, const Eigen::VectorXd& y, bool joseph) {
    const Index n = x.size();
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(Hnarrow.rows(), n);
    H.leftCols(Hnarrow.cols()) = Hnarrow;
    const Eigen::MatrixXd HP = H * P;
    const Eigen::MatrixXd S = HP * H.transpose() + R;
    const Eigen::MatrixXd W = Eigen::LDLT<Eigen::MatrixXd>(S).solve(HP);
    if (!joseph) return {x + W.transpose() * y, P - HP.transpose() * W};
    const Eigen::MatrixXd A = Eigen::MatrixXd::Identity(n, n) - W.transpose() * H;
    return {x + W.transpose() * y, A * P * A.transpose() + W.transpose() * R * W};
}

double denseGateDistance(const Eigen::MatrixXd& P, const Eigen::MatrixXd& Hnarrow, const Eigen::MatrixXd& R,
    const Eigen::VectorXd& r, double scale) {
    const Index k = Hnarrow.cols();
    const Eigen::MatrixXd S = Hnarrow * P.topLeftCorner(k, k) * Hnarrow.transpose() + R;
    return scale * r.dot(Eigen::LDLT<Eigen::MatrixXd>(S).solve(r));
}

void normalizeQuaternions(Eigen::VectorXd& x, const odometry::EKFStateIndex& index, bool all) {
    for (int i = -1; i < (all ? static_cast<int>(index.trailPoseCount) : 0); ++i)
        x.segment<4>(index.orientationIndex(i)).normalize();
}

// A visual-like Jacobian: dense over the IMU block's first nine values and
// the poses of `poses` trail slots, zero elsewhere, cut after its last
// non-zero column.
Eigen::MatrixXd sparseJacobian(
    const odometry::EKFStateIndex& index, int m, const std::vector<int>& poses, std::mt19937& rng) {
    std::vector<int> columns;
    for (int c = 0; c < 9; ++c) columns.push_back(c);
    for (int slot : poses) {
        for (int c = 0; c < 3; ++c) columns.push_back(index.positionIndex(slot) + c);
        for (int c = 0; c < 4; ++c) columns.push_back(index.orientationIndex(slot) + c);
    }
    const int width = *std::max_element(columns.begin(), columns.end()) + 1;
    const Eigen::MatrixXd values = test::randomMatrix(m, static_cast<int>(columns.size()), rng);
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(m, width);
    for (size_t c = 0; c < columns.size(); ++c) H.col(columns[c]) = values.col(static_cast<Index>(c));
    return H;
}

// Runs at every kernel level, with the Joseph form (case true) or the short
// form of the covariance update.
class FastUpdateTest : public test::KernelLevelCaseTest<bool> {
protected:
    void SetUp() override {
        test::KernelLevelCaseTest<bool>::SetUp();
        if (IsSkipped()) return;
        parameters_.odometry.useJosephForm = joseph();
        scale_ = parameters_.odometry.noiseScale * parameters_.odometry.noiseScale;
    }
    bool joseph() const { return testCase(); }

    Parameters parameters_;
    double scale_ = 1;
};

// A run of updates of alternating shapes on one filter, each against the
// dense update from the same mean and covariance: tall sparse (84 rows over
// three poses), a selection, a narrow dense block, one row, with isotropic
// and dense noise.
TEST_P(FastUpdateTest, AlternatingShapesMatchTheDenseUpdate) {
    const std::unique_ptr<EKF> ekf = EKF::build(parameters_);
    const odometry::EKFStateIndex& index = ekf->stateIndex();
    const int n = ekf->stateSize();
    std::mt19937 rng(21);
    ekf->setState(test::randomFilterState(index, rng));
    ekf->setCovariance(test::randomSpd(n, scale_, rng));

    for (int round = 0; round < 2; ++round) {
        for (int shape = 0; shape < 5; ++shape) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", shape " << shape);
            Eigen::MatrixXd H;
            switch (shape) {
                case 0: H = sparseJacobian(index, 84, {-1, 3, 7}, rng); break;
                case 1: H = Eigen::MatrixXd::Identity(3, 6); break;
                case 2: H = test::randomMatrix(10, 40, rng); break;
                case 3: H = sparseJacobian(index, 1, {12}, rng); break;
                default: H = sparseJacobian(index, 30, {-1, 0, 1, 2, 19}, rng); break;
            }
            const int m = static_cast<int>(H.rows());
            const Eigen::VectorXd x0 = ekf->state();
            const Eigen::MatrixXd P0 = ekf->covariance();
            const Eigen::VectorXd measured = H * x0.head(H.cols()) + 0.1 * test::randomMatrix(m, 1, rng);
            const Eigen::VectorXd predicted = H * x0.head(H.cols());
            Reference expected;
            if (shape % 2 == 0) {
                const double sigma = 0.3;
                ekf->isotropicUpdate(H, predicted, measured, sigma);
                const Eigen::MatrixXd R = sigma * sigma * scale_ * Eigen::MatrixXd::Identity(m, m);
                expected = denseUpdate(x0, P0, H, R, measured - predicted, joseph());
                normalizeQuaternions(expected.x, index, true);
            } else {
                const Eigen::MatrixXd R = test::randomSpd(m, 0.2 * scale_, rng);
                ekf->update(measured, H, R);
                expected = denseUpdate(x0, P0, H, R, measured - predicted, joseph());
                normalizeQuaternions(expected.x, index, false);
            }
            EXPECT_LT(test::maxAbsDiff(ekf->state(), expected.x), 1e-10);
            EXPECT_LT(relativeDiff(ekf->covariance(), expected.P), 1e-10);
            if (!joseph()) {
                EXPECT_EQ(ekf->covariance(), ekf->covariance().transpose());
            }
        }
    }
}

// The gate before an update on the same rows changes nothing in the update
// (bit for bit), whether or not the gate's products are still valid; its
// distance is the dense one.
TEST_P(FastUpdateTest, GateThenUpdateIsTheUpdateAlone) {
    const std::unique_ptr<EKF> gated = EKF::build(parameters_);
    const odometry::EKFStateIndex& index = gated->stateIndex();
    const int n = gated->stateSize();
    std::mt19937 rng(22);
    const Eigen::VectorXd x0 = test::randomFilterState(index, rng);
    const Eigen::MatrixXd P0 = test::randomSpd(n, scale_, rng);
    const Eigen::MatrixXd P1 = test::randomSpd(n, scale_, rng);
    gated->setState(x0);
    gated->setCovariance(P0);
    const std::unique_ptr<EKF> plain = test::copyOf(*gated, parameters_);

    const double updateSigma = 0.3;
    for (int step = 0; step < 6; ++step) {
        SCOPED_TRACE(testing::Message() << "step " << step);
        // A tiny gate deviation rejects the taller measurements.
        const double gateSigma = step % 3 == 1 ? 1e-3 : 2.0;
        Eigen::MatrixXd H = sparseJacobian(index, step % 2 ? 12 : 84, {-1, step, step + 5}, rng);
        const int m = static_cast<int>(H.rows());
        const Eigen::VectorXd predicted = Eigen::VectorXd::Zero(m);
        const Eigen::VectorXd measured = 0.05 * test::randomMatrix(m, 1, rng);
        const Eigen::MatrixXd Rgate = gateSigma * gateSigma * scale_ * Eigen::MatrixXd::Identity(m, m);
        const double d2 = denseGateDistance(gated->covariance(), H, Rgate, measured, scale_);
        const int expectedResult = d2 > util::chiSquared95[static_cast<size_t>(m)] ? 3 : 0;
        EXPECT_EQ(gated->isotropicChiSquaredTest(H, predicted, measured, gateSigma, -1.0), expectedResult);
        // Steps 2 and 3: the covariance or H changes between gate and update,
        // so the update must not use what the gate computed.
        if (step == 2) {
            gated->setCovariance(P1);
            plain->setCovariance(P1);
        }
        if (step == 3) H(m - 1, 2) += 0.5;
        gated->isotropicUpdate(H, predicted, measured, updateSigma);
        plain->isotropicUpdate(H, predicted, measured, updateSigma);
        EXPECT_EQ(gated->state(), plain->state());
        EXPECT_EQ(gated->covariance(), plain->covariance());
    }
    // And the last of them against the dense update.
    const Eigen::MatrixXd H = sparseJacobian(index, 40, {-1, 2, 9}, rng);
    const Eigen::VectorXd measured = 0.05 * test::randomMatrix(40, 1, rng);
    const Eigen::VectorXd x = gated->state();
    const Eigen::MatrixXd P = gated->covariance();
    const Eigen::MatrixXd R = updateSigma * updateSigma * scale_ * Eigen::MatrixXd::Identity(40, 40);
    gated->isotropicChiSquaredTest(H, Eigen::VectorXd::Zero(40), measured, 2.0, -1.0);
    gated->isotropicUpdate(H, Eigen::VectorXd::Zero(40), measured, updateSigma);
    Reference expected = denseUpdate(x, P, H, R, measured, joseph());
    normalizeQuaternions(expected.x, index, true);
    EXPECT_LT(test::maxAbsDiff(gated->state(), expected.x), 1e-10);
    EXPECT_LT(relativeDiff(gated->covariance(), expected.P), 1e-10);
}

// A batch: blocks gated one by one, then stacked into one update with rows
// that were never gated, a block gated under another covariance, a repeated
// block and blocks out of gate order. The update is the one without gates
// (the kept rows are the same products) and the dense one.
TEST_P(FastUpdateTest, BatchOfGatedBlocksIsTheUpdateWithoutGates) {
    const std::unique_ptr<EKF> gated = EKF::build(parameters_);
    const odometry::EKFStateIndex& index = gated->stateIndex();
    const int n = gated->stateSize();
    std::mt19937 rng(24);
    gated->setState(test::randomFilterState(index, rng));
    gated->setCovariance(test::randomSpd(n, scale_, rng));
    const std::unique_ptr<EKF> plain = test::copyOf(*gated, parameters_);

    // Full-width blocks, as a batch holds them.
    std::vector<Eigen::MatrixXd> blocks;
    for (int b = 0; b < 6; ++b) {
        Eigen::MatrixXd H = Eigen::MatrixXd::Zero(b == 2 ? 30 : 8, n);
        const Eigen::MatrixXd sparse = sparseJacobian(index, static_cast<int>(H.rows()), {-1, b, b + 7}, rng);
        H.leftCols(sparse.cols()) = sparse;
        blocks.push_back(H);
    }
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        // Block 4 is gated under a covariance that then changes; block 5 is
        // never gated.
        const Eigen::MatrixXd P = gated->covariance();
        for (int b : {4, 0, 1, 2, 3}) {
            const Eigen::Index m = blocks[static_cast<size_t>(b)].rows();
            gated->isotropicChiSquaredTest(blocks[static_cast<size_t>(b)], Eigen::VectorXd::Zero(m),
                Eigen::VectorXd::Constant(m, 1e-3), b == 1 ? 1e-6 : 2.0, -1.0);
            if (b == 4) {
                gated->setCovariance(P * 1.5);
                plain->setCovariance(P * 1.5);
            }
        }
        const std::vector<int> order = round == 0 ? std::vector<int>{0, 1, 5, 2, 3, 4} : std::vector<int>{3, 0, 0, 2};
        Eigen::Index rows = 0;
        for (int b : order) rows += blocks[static_cast<size_t>(b)].rows();
        Eigen::MatrixXd H(rows, n);
        rows = 0;
        for (int b : order) {
            H.middleRows(rows, blocks[static_cast<size_t>(b)].rows()) = blocks[static_cast<size_t>(b)];
            rows += blocks[static_cast<size_t>(b)].rows();
        }
        const Eigen::VectorXd measured = 0.05 * test::randomMatrix(static_cast<int>(rows), 1, rng);
        const Eigen::VectorXd predicted = Eigen::VectorXd::Zero(rows);
        const Eigen::VectorXd x0 = gated->state();
        const Eigen::MatrixXd P0 = gated->covariance();
        const double sigma = 0.3;
        gated->isotropicUpdate(H, predicted, measured, sigma);
        plain->isotropicUpdate(H, predicted, measured, sigma);
        EXPECT_LT(test::maxAbsDiff(gated->state(), plain->state()), 1e-13);
        EXPECT_LT(relativeDiff(gated->covariance(), plain->covariance()), 1e-13);
        const Eigen::MatrixXd R = sigma * sigma * scale_ * Eigen::MatrixXd::Identity(rows, rows);
        Reference expected = denseUpdate(x0, P0, H, R, measured, joseph());
        normalizeQuaternions(expected.x, index, true);
        EXPECT_LT(test::maxAbsDiff(gated->state(), expected.x), 1e-10);
        EXPECT_LT(relativeDiff(gated->covariance(), expected.P), 1e-10);
    }
}

// A general gate with dense noise and then an update with another noise on
// the same rows (the heading update's pattern).
TEST_P(FastUpdateTest, GeneralGateAndUpdateWithOtherNoise) {
    const std::unique_ptr<EKF> ekf = EKF::build(parameters_);
    const odometry::EKFStateIndex& index = ekf->stateIndex();
    std::mt19937 rng(23);
    ekf->setState(test::randomFilterState(index, rng));
    ekf->setCovariance(test::randomSpd(ekf->stateSize(), scale_, rng));
    const Eigen::MatrixXd H = sparseJacobian(index, 6, {4}, rng);
    const Eigen::MatrixXd R = test::randomSpd(6, 0.1 * scale_, rng);
    const Eigen::VectorXd r = 0.01 * test::randomMatrix(6, 1, rng);
    const Eigen::VectorXd x0 = ekf->state();
    const Eigen::MatrixXd P0 = ekf->covariance();
    const Eigen::MatrixXd gateNoise = 2.0 * R;
    for (double residualScale : {1.0, 1e5}) {
        const Eigen::VectorXd residual = residualScale * r;
        const double d2 = denseGateDistance(P0, H, gateNoise, residual, scale_);
        EXPECT_EQ(ekf->chiSquaredTest(residual, H, gateNoise),
            residualScale > 1 ? odometry::GATE_CHI2_REJECTED : odometry::GATE_ACCEPTED);
        EXPECT_EQ(ekf->chiSquaredTest(residual, H, gateNoise),
            d2 > util::chiSquared95[6] ? odometry::GATE_CHI2_REJECTED : odometry::GATE_ACCEPTED);
    }
    ekf->updateWithResidual(r, H, R);
    Reference expected = denseUpdate(x0, P0, H, R, r, joseph());
    normalizeQuaternions(expected.x, index, false);
    EXPECT_LT(test::maxAbsDiff(ekf->state(), expected.x), 1e-10);
    EXPECT_LT(relativeDiff(ekf->covariance(), expected.P), 1e-10);
}

// Symmetrising is (P + Pᵀ)/2 bit for bit on a skewed P of a size that splits
// the tiles, and leaves the exactly symmetric P of a short-form update as it
// is (the update mirrors its lower triangle tile by tile).
TEST_P(FastUpdateTest, SymmetrizingIsTheMeanOfPAndItsTranspose) {
    const std::unique_ptr<EKF> ekf = EKF::build(parameters_);
    const odometry::EKFStateIndex& index = ekf->stateIndex();
    const int n = ekf->stateSize();
    std::mt19937 rng(5);
    ekf->setState(test::randomFilterState(index, rng));
    const Eigen::MatrixXd spd = test::randomSpd(n, scale_, rng);
    const Eigen::MatrixXd skewed = spd + 1e-3 * scale_ * test::randomMatrix(n, n, rng);
    ekf->setCovariance(skewed);
    ekf->symmetrizeCovariance();
    const Eigen::MatrixXd expected = (skewed + skewed.transpose()) / 2;
    EXPECT_EQ(ekf->covariance(), expected);

    ekf->setCovariance(spd);
    const Eigen::MatrixXd H = sparseJacobian(index, 37, {-1, 2, 5}, rng);
    const Eigen::VectorXd predicted = H * ekf->state().head(H.cols());
    const Eigen::VectorXd measured = predicted + 0.01 * test::randomMatrix(37, 1, rng);
    ekf->isotropicUpdate(H, predicted, measured, 0.3);
    const Eigen::MatrixXd updated = ekf->covariance();
    if (!joseph()) {
        EXPECT_EQ(updated, updated.transpose());
    }
    ekf->symmetrizeCovariance();
    EXPECT_EQ(ekf->covariance(), (updated + updated.transpose()) / 2);
}

QUORVANE_INSTANTIATE_KERNEL_LEVELS_AND_CASES(
    FastUpdateTest, bool, ::testing::Bool(), [](bool joseph) { return joseph ? "Joseph" : "Short"; });

}  // namespace
