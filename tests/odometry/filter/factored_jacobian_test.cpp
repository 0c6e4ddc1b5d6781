// The factored update products (H = D + A·M) against the dense products of
// the same H, at every kernel level, on random factors of the visual rows'
// shapes; the filter's gate with and without the factors.
#include "odometry/filter/factored_jacobian.hpp"

#include <gtest/gtest.h>

#include <random>

#include <Eigen/Dense>

#include "common/kernel_levels.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_test_support.hpp"
#include "parameters/parameters.hpp"

namespace {

using Eigen::Index;

class FactoredProductTest : public test::KernelLevelTest {};

TEST_P(FactoredProductTest, MatchesTheDenseProducts) {
    std::mt19937 rng(3);
    struct Case {
        Index observations, n;
        int chainPoses, shift;
    };
    // Single observations, odd row blocks, no chain, no time shift, and the
    // run's shapes (about 25 observations over 12 poses of a 160-value state).
    for (const Case& c : {Case{1, 41, 1, 19}, Case{3, 55, 0, -1}, Case{7, 97, 4, -1}, Case{25, 160, 12, 19},
             Case{26, 160, 13, 19}, Case{60, 160, 20, 19}}) {
        const odometry::FactoredJacobian f = test::randomFactors(c.observations, c.n, 20, c.chainPoses, c.shift, rng);
        const Eigen::MatrixXd P = test::randomSpd(static_cast<int>(c.n), 0.3, rng);
        EXPECT_LT(test::factoredProductError(f, P), 1e-12) << c.observations << " observations";
    }
}

QUORVANE_INSTANTIATE_KERNEL_LEVELS(FactoredProductTest);

// The filter's gate decides as the dense gate does and leaves the products
// an update on the same rows uses: the updated states agree.
TEST(FactoredGate, SameDecisionsAndUpdates) {
    std::mt19937 rng(5);
    odometry::Parameters parameters;
    std::unique_ptr<odometry::EKF> dense = odometry::EKF::build(parameters);
    const Index n = dense->stateSize();
    const odometry::EKFStateIndex& index = dense->stateIndex();
    const int trail = index.positionIndex(0);
    const int shift = index.index(odometry::SFT);
    int accepted = 0, rejected = 0;
    for (int trial = 0; trial < 12; ++trial) {
        std::unique_ptr<odometry::EKF> a = odometry::EKF::build(parameters);
        a->setState(test::randomFilterState(index, rng));
        a->setCovariance(test::randomSpd(static_cast<int>(n), 1e-4, rng));
        std::unique_ptr<odometry::EKF> b = test::copyOf(*a, parameters);
        const odometry::FactoredJacobian f = test::randomFactors(12, n, trail, 6, shift, rng);
        const Eigen::MatrixXd H = test::denseOf(f, n);
        const Eigen::VectorXd predicted = Eigen::VectorXd::Zero(f.rows());
        // Residuals of the rows' own spread, some beyond the gate.
        const Eigen::VectorXd measured = (0.03 * trial) * test::randomMatrix(static_cast<int>(f.rows()), 1, rng);
        const double sigma = 0.01;
        const odometry::GateResult expected = a->isotropicChiSquaredTest(H, predicted, measured, sigma, -1);
        ASSERT_EQ(b->factoredChiSquaredTest(H, f, predicted, measured, sigma, -1), expected) << trial;
        (expected == odometry::GATE_ACCEPTED ? accepted : rejected)++;
        a->isotropicUpdate(H, predicted, measured, sigma);
        b->isotropicUpdate(H, predicted, measured, sigma);
        EXPECT_LT((a->state() - b->state()).cwiseAbs().maxCoeff(), 1e-12 * a->state().cwiseAbs().maxCoeff());
        EXPECT_LT(
            (a->covariance() - b->covariance()).cwiseAbs().maxCoeff(), 1e-12 * a->covariance().cwiseAbs().maxCoeff());
    }
    EXPECT_GT(accepted, 0);
    EXPECT_GT(rejected, 0);
}

}  // namespace
