// No heap allocation per IMU sample once a preintegrator is built, none in
// forming an IMU factor, and none in reusing a QR system for a merge of the
// same shape (a program of its own: it counts every allocation of the
// process, see common/counting_allocator.hpp).
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include <Eigen/Core>

#include "common/counting_allocator.hpp"
#include "slam/optimization/imu/block_qr.hpp"
#include "slam/optimization/imu/imu_factor.hpp"
#include "slam/optimization/imu/imu_preintegration.hpp"
#include "slam/optimization/imu_test_support.hpp"

namespace {

class ImuAllocation : public ::testing::Test {
protected:
    void SetUp() override {
        if (!QUORVANE_COUNT_ALLOCATIONS)
            GTEST_SKIP() << "allocations are counted only with glibc or a sanitizer's allocator";
    }
};

TEST_F(ImuAllocation, TheCounterSeesEigenAndOperatorNew) {
    EXPECT_GE(test::allocationsDuring([] {
        Eigen::MatrixXd m = Eigen::MatrixXd::Zero(40, 40);
        asm volatile("" : : "r"(m.data()) : "memory");
    }),
        1);
    EXPECT_GE(test::allocationsDuring([] {
        auto v = std::make_unique<std::vector<int>>(100);
        asm volatile("" : : "r"(v->data()) : "memory");
    }),
        1);
}

TEST_F(ImuAllocation, NoneInIntegrationAndFactorConstruction) {
    const slam::optimization::NoiseParameters noise = imutest::defaultNoise();
    const imutest::Interval interval = imutest::simulatedInterval(
        1.0, 2.0, 200, Eigen::Vector3d(0.01, 0, 0), Eigen::Vector3d(0, 0.1, 0), noise.gravity);
    const auto p = aft::ImuPreIntegrator::build(noise);
    util::SE3 pose;
    slam::KeyFrameImuState imu;
    aft::NonLinearRecoveredImuFactor factor;
    aft::LinearImuFactor linear;
    aft::ImuFactorJacobians J;
    const long count = test::allocationsDuring([&] {
        for (int keyFrame = 0; keyFrame < 3; ++keyFrame) {
            p->reset(interval.start.pose, interval.start.imu);
            for (const imutest::Step& s : interval.steps) {
                p->integrate(s.dt, s.measurement.data());
                p->hasSamples();
            }
            p->makeFactor(factor);
            p->makeLinearFactor(linear);
            p->jacobians(J);
            p->predict(pose, imu);
            aft::integrateImuSample(pose, imu, 0.005, interval.steps[0].measurement.data(), noise);
        }
    });
    EXPECT_EQ(count, 0);
}

// The merger's use: two factors' 15 rows in 3 x 3 blocks over three key
// frames of 15 columns, the middle key frame eliminated, the rest read.
void merge(aft::QRSystem& qr) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> uniform(-1, 1);
    qr.clear();
    for (int factor = 0; factor < 2; ++factor) {
        for (int r = 0; r < 5; ++r) {
            const int row = 15 * factor + 3 * r;
            for (int c = 0; c < 10; ++c) {
                Eigen::Matrix3d block;
                for (int i = 0; i < 9; ++i) block.data()[i] = uniform(rng);
                qr.addBlock(row, 15 * factor + 3 * c, block);
            }
            qr.setRightHandSide(row, Eigen::Vector3d(1, 2, 3 + r));
        }
    }
    for (int k = 0; k < 5; ++k) {
        if (!qr.eliminate(15 + 3 * k, 15 + 3 * k, true, true)) throw std::runtime_error("merge failed");
    }
    const Eigen::MatrixXd& start = qr.denseBlock(0, 15, 15);
    const Eigen::MatrixXd& end = qr.denseBlock(30, 15, 15);
    const Eigen::VectorXd& rhs = qr.rightHandSide(15);
    asm volatile("" : : "r"(start.data()), "r"(end.data()), "r"(rhs.data()) : "memory");
}

TEST_F(ImuAllocation, NoneInReusingAQRSystem) {
    // The first use on a fresh system hands out column entries in a
    // different order than uses after a clear, so two uses settle the sizes.
    const auto qr = aft::QRSystem::build();
    merge(*qr);
    merge(*qr);
    EXPECT_EQ(test::allocationsDuring([&] {
        for (int k = 0; k < 3; ++k) merge(*qr);
    }),
        0);
}

}  // namespace
