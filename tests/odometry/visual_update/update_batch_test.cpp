// The visual update's batch of accepted tracks against the same tracks
// applied one by one. With a linear measurement model (rows that leave every
// quaternion alone, whose renormalisation is the filter's one nonlinear step)
// a Kalman update of stacked independent rows equals the updates of its
// blocks in turn, each predicted at the state its predecessors left: the
// batch must reproduce that, flushes and its carried predictions included.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_test_support.hpp"
#include "odometry/visual_update/update_batch.hpp"
#include "parameters/parameters.hpp"

namespace {

struct Block {
    Eigen::MatrixXd H;
    Eigen::VectorXd measured;
};

// The state values outside every quaternion.
std::vector<int> linearColumns(const odometry::EKFStateIndex& index) {
    std::vector<bool> quaternion(static_cast<std::size_t>(index.size()), false);
    for (int i = -1; i < index.trailPoseCount; ++i) {
        for (int k = 0; k < 4; ++k) quaternion[static_cast<std::size_t>(index.orientationIndex(i) + k)] = true;
    }
    std::vector<int> columns;
    for (int c = 0; c < index.size(); ++c) {
        if (!quaternion[static_cast<std::size_t>(c)]) columns.push_back(c);
    }
    return columns;
}

// A filter whose quaternions are uncorrelated with everything else, so that
// rows over the other values never move them.
std::unique_ptr<odometry::EKF> filterOf(const odometry::Parameters& parameters, std::mt19937& rng) {
    std::unique_ptr<odometry::EKF> ekf = odometry::EKF::build(parameters);
    const odometry::EKFStateIndex& index = ekf->stateIndex();
    const std::vector<int> columns = linearColumns(index);
    const int n = index.size();
    const double scale = parameters.odometry.noiseScale * parameters.odometry.noiseScale;
    const Eigen::MatrixXd spd = test::randomSpd(static_cast<int>(columns.size()), scale, rng);
    Eigen::MatrixXd P = scale * Eigen::MatrixXd::Identity(n, n);
    for (std::size_t a = 0; a < columns.size(); ++a) {
        for (std::size_t b = 0; b < columns.size(); ++b) P(columns[a], columns[b]) = spd(a, b);
    }
    ekf->setState(test::randomFilterState(index, rng));
    ekf->setCovariance(P);
    return ekf;
}

std::vector<Block> blocksOf(
    const std::vector<int>& rowCounts, const odometry::EKFStateIndex& index, std::mt19937& rng) {
    const std::vector<int> columns = linearColumns(index);
    std::vector<Block> blocks;
    for (int rows : rowCounts) {
        Block block{Eigen::MatrixXd::Zero(rows, index.size()), test::randomMatrix(rows, 1, rng)};
        const Eigen::MatrixXd values = test::randomMatrix(rows, static_cast<int>(columns.size()), rng);
        for (std::size_t c = 0; c < columns.size(); ++c)
            block.H.col(columns[c]) = values.col(static_cast<Eigen::Index>(c));
        blocks.push_back(block);
    }
    return blocks;
}

TEST(UpdateBatch, BatchedEqualsOneByOne) {
    struct Case {
        const char* name;
        Eigen::Index height;
        std::vector<int> rows;
    };
    const Case cases[] = {
        {"everything fits", 100, {4, 6, 2, 8}},
        {"flushes on the way", 10, {4, 4, 6, 2, 8, 4, 4}},
        {"a block taller than the batch", 6, {4, 8, 2, 2, 10, 4}},
        {"no batch at all", 0, {2, 4}},
    };
    const double deviation = 0.5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        std::mt19937 rng(17);
        const std::unique_ptr<odometry::EKF> batched = filterOf(parameters, rng);
        const std::unique_ptr<odometry::EKF> single = test::copyOf(*batched, parameters);
        const Eigen::VectorXd start = batched->state();
        const std::vector<Block> blocks = blocksOf(c.rows, batched->stateIndex(), rng);

        odometry::UpdateBatch batch;
        batch.begin(c.height, batched->stateSize(), deviation);
        for (const Block& block : blocks) {
            // Each track is linearised at the filter's state when it comes.
            Eigen::VectorXd predicted = block.H * batched->state();
            batch.add(*batched, block.H, predicted, block.measured);
        }
        batch.flush(*batched);
        EXPECT_EQ(batch.rows(), 0);

        for (const Block& block : blocks) {
            const Eigen::VectorXd predicted = block.H * single->state();
            single->isotropicUpdate(block.H, predicted, block.measured, deviation);
        }
        const double stateScale = 1 + single->state().cwiseAbs().maxCoeff();
        const double covarianceScale = single->covariance().cwiseAbs().maxCoeff();
        EXPECT_LT((batched->state() - single->state()).cwiseAbs().maxCoeff(), 1e-10 * stateScale);
        EXPECT_LT((batched->covariance() - single->covariance()).cwiseAbs().maxCoeff(), 1e-10 * covarianceScale);
        EXPECT_GT((single->state() - start).norm(), 1e-3) << "the updates change the filter";
    }
}

TEST(UpdateBatch, WithoutTheCarryAFlushedCorrectionWouldCountTwice) {
    // Two identical tracks through a batch that holds one: the second one's
    // prediction, made before the first was applied, is carried to the state
    // the flush left, so it pulls no further than a second measurement of
    // the same value does one by one.
    odometry::Parameters parameters;
    std::mt19937 rng(5);
    const std::unique_ptr<odometry::EKF> batched = filterOf(parameters, rng);
    const std::unique_ptr<odometry::EKF> single = test::copyOf(*batched, parameters);
    const std::vector<Block> blocks = blocksOf({4}, batched->stateIndex(), rng);
    const Block& block = blocks.front();

    odometry::UpdateBatch batch;
    batch.begin(4, batched->stateSize(), 0.5);
    Eigen::VectorXd first = block.H * batched->state();
    Eigen::VectorXd second = first;
    batch.add(*batched, block.H, first, block.measured);
    EXPECT_EQ(batch.rows(), 4);
    const Eigen::VectorXd before = batched->state();
    batch.add(*batched, block.H, second, block.measured);
    const Eigen::VectorXd carried = first + block.H * (batched->state() - before);
    EXPECT_LT((second - carried).cwiseAbs().maxCoeff(), 1e-12 * (1 + carried.norm()))
        << "the prediction follows the flush";
    batch.flush(*batched);

    for (int k = 0; k < 2; ++k) {
        single->isotropicUpdate(block.H, block.H * single->state(), block.measured, 0.5);
    }
    EXPECT_LT((batched->state() - single->state()).cwiseAbs().maxCoeff(), 1e-10 * (1 + single->state().norm()));
}

}  // namespace
