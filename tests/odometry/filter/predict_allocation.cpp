// No heap allocation in EKF::predict once the filter has run a step, nor in
// the Kalman updates once each shape has been seen.
//
// A program of its own: it counts every allocation of the process
// (common/counting_allocator.hpp).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "common/counting_allocator.hpp"
#include "odometry/filter/ekf.hpp"
#include "parameters/parameters.hpp"

namespace {

using test::allocationsDuring;

class PredictAllocation : public ::testing::Test {
protected:
    void SetUp() override {
        if (!QUORVANE_COUNT_ALLOCATIONS)
            GTEST_SKIP() << "allocations are counted only with glibc or a sanitizer's allocator";
    }
};

TEST_F(PredictAllocation, TheCounterSeesEigenAndOperatorNew) {
    EXPECT_GE(allocationsDuring([] {
        Eigen::MatrixXd m = Eigen::MatrixXd::Zero(40, 40);
        asm volatile("" : : "r"(m.data()) : "memory");
    }),
        1);
    EXPECT_GE(allocationsDuring([] {
        auto v = std::make_unique<std::vector<int>>(100);
        asm volatile("" : : "r"(v->data()) : "memory");
    }),
        1);
}

// Steps in motion and frozen stationary steps allocate nothing. The steps
// where stationarity begins or ends run Kalman updates, whose work matrices
// are resized to each measurement's shape, so they are not counted.
TEST_F(PredictAllocation, NoneAfterTheFirstStep) {
    for (bool allBlocks : {false, true}) {
        odometry::Parameters p;
        if (allBlocks) {
            p.odometry.initialMagnetometerBiasStd = 0.1;
            p.odometry.magnetometerBiasRandomWalk = 1e-4;
            p.odometry.ekfMapPointCount = 5;
        }
        const std::unique_ptr<odometry::EKF> ekf = odometry::EKF::build(p);
        const Eigen::Vector3d gyro(0.1, -0.2, 0.3), acc(0.2, 0.1, 9.8);
        ekf->predict(0.0, gyro, acc);
        ekf->predict(0.005, gyro, acc);
        long count = 0;
        int counted = 0;
        for (int k = 2; k < 200; ++k) {
            const bool stationary = k >= 100 && k < 150;
            const bool transition = stationary != ekf->isStationary();
            ekf->setStationary(stationary);
            if (transition) {
                ekf->predict(0.005 * k, gyro, acc);
                continue;
            }
            count += allocationsDuring([&] { ekf->predict(0.005 * k, gyro, acc); });
            ++counted;
        }
        EXPECT_EQ(counted, 196);
        EXPECT_EQ(count, 0) << (allBlocks ? "all blocks" : "defaults");
    }
}

// The updates of a key frame and of IMU samples, alternating shapes: the
// gate and update of tall visual blocks, a batch of gated blocks, a narrow
// block, zero-velocity, speed and position updates. Once each has run, the work areas are large enough
// and nothing is allocated. (The Joseph form, off by default, leaves its
// n x n products to Eigen, whose blocking space for large products is
// allocated per product.)
TEST_F(PredictAllocation, NoneInUpdatesOfAlternatingShapes) {
    {
        odometry::Parameters p;
        const bool joseph = p.odometry.useJosephForm;
        const std::unique_ptr<odometry::EKF> ekf = odometry::EKF::build(p);
        const int n = ekf->stateSize();
        Eigen::MatrixXd tall = Eigen::MatrixXd::Zero(84, n);
        Eigen::MatrixXd narrow = Eigen::MatrixXd::Zero(10, 40);
        for (int r = 0; r < 84; ++r)
            for (int c : {0, 1, 2, 6, 7, 30, 31, 32, 33, 34, 35, 36, 100, 101})
                tall(r, c) = 0.01 * ((r * 7 + c * 3) % 11 - 5);
        for (int r = 0; r < 10; ++r)
            for (int c = 0; c < 40; ++c) narrow(r, c) = 0.01 * ((r * 5 + c) % 7 - 3);
        const Eigen::VectorXd zeroTall = Eigen::VectorXd::Zero(84), zeroNarrow = Eigen::VectorXd::Zero(10);
        Eigen::VectorXd measuredTall = Eigen::VectorXd::Constant(84, 1e-4);
        const Eigen::VectorXd measuredNarrow = Eigen::VectorXd::Constant(10, 1e-4);
        auto frame = [&] {
            if (ekf->isotropicChiSquaredTest(tall, zeroTall, measuredTall, 1.0, -1.0) == odometry::GATE_ACCEPTED)
                ekf->isotropicUpdate(tall, zeroTall, measuredTall, 0.1);
            ekf->isotropicUpdate(tall.topRows(40), zeroTall.head(40), measuredTall.head(40), 0.1);
            // A batch of two gated blocks.
            ekf->isotropicChiSquaredTest(tall.topRows(40), zeroTall.head(40), measuredTall.head(40), 1.0, -1.0);
            ekf->isotropicChiSquaredTest(tall.bottomRows(44), zeroTall.tail(44), measuredTall.tail(44), 1.0, -1.0);
            ekf->isotropicUpdate(tall, zeroTall, measuredTall, 0.1);
            ekf->isotropicChiSquaredTest(narrow, zeroNarrow, measuredNarrow, 1.0, 1.0);
            ekf->isotropicUpdate(narrow, zeroNarrow, measuredNarrow, 0.1);
            ekf->zeroVelocityUpdate(1e-4);
            ekf->speedUpdate(0.2, 1e-2);
            ekf->positionUpdateIsotropic(Eigen::Vector3d(0.1, 0.2, 0.3), 1e-2, -1);
        };
        frame();
        long count = 0;
        for (int k = 0; k < 3; ++k) count += allocationsDuring(frame);
        EXPECT_EQ(count, 0) << (joseph ? "Joseph form" : "short form");
    }
}

}  // namespace
