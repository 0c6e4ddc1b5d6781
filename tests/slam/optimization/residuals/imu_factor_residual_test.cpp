// The worked cases of the IMU factor of one raw sample (kind 10). Jacobians
// against finite differences: residual_kinds_test.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/optimization/residual_samples.hpp"

namespace {

using test::Quaternion4d;
using ImuFactor = test::Records::ImuFactor;
using Residual = Eigen::Matrix<double, 15, 1>;

Residual evaluate(const ImuFactor& record, const std::vector<std::vector<double>>& blocks,
    const slam::optimization::NoiseParameters& noise, Eigen::Matrix<double, 15, 4>* dq_j = nullptr) {
    std::vector<const double*> values;
    for (const auto& b : blocks) values.push_back(b.data());
    Residual r;
    Eigen::Matrix<double, 15, 4, Eigen::RowMajor> J;
    double* jacobians[6] = {nullptr, nullptr, nullptr, nullptr, J.data(), nullptr};
    record.evaluate<double>(noise, values.data(), r.data(), dq_j != nullptr ? jacobians : nullptr);
    if (dq_j != nullptr) *dq_j = J;
    return r;
}

// Key frame j where one integration step with the reading puts it: equal
// velocities, p_j = p_i + dt·v_i, q_j = q_i ⊗ Exp((gyro − bg)·dt) outside the
// small-angle branch, the reading R(q_j)ᵀ·(0, 0, g) + ba, equal biases.
struct ConsistentInterval {
    ImuFactor record;
    std::vector<std::vector<double>> blocks;

    ConsistentInterval(const slam::optimization::NoiseParameters& noise, std::mt19937& rng) {
        record.dt = 0.2f;
        record.gyro = Eigen::Vector3f(0.4f, -0.9f, 1.3f);
        Eigen::Matrix<double, 9, 1> state;
        state << 0.3, -0.2, 0.1, 0.01, -0.02, 0.03, 0.05, 0.1, -0.05;
        const Quaternion4d q_i = test::randomUnitQuaternion(rng);
        const Eigen::Vector3d theta = (record.gyro.cast<double>() - state.segment<3>(3)) * double(record.dt);
        const Quaternion4d q_j = aft::quaternionProduct<double>(q_i, test::quaternionExp(theta));
        record.acc =
            (test::rotationOf(q_j).transpose() * Eigen::Vector3d(0, 0, noise.gravity) + state.tail<3>()).cast<float>();
        const Eigen::Vector3d p_i(1, 2, -0.5);
        const Eigen::Vector3d p_j = p_i + double(record.dt) * state.head<3>();
        blocks = {test::asBlock(p_i), test::asBlock(q_i), test::asBlock(state), test::asBlock(p_j), test::asBlock(q_j),
            test::asBlock(state)};
    }
};

TEST(ImuFactor, ZeroForAConsistentStep) {
    const slam::optimization::NoiseParameters noise = test::moderateNoise();
    std::mt19937 rng(21);
    const ConsistentInterval interval(noise, rng);
    EXPECT_LT(evaluate(interval.record, interval.blocks, noise).norm(), 1e-5);  // the reading is float
    // Each row group responds to its own state: a velocity change of key frame
    // j moves the velocity rows only, a bias change of j the bias rows only.
    auto blocks = interval.blocks;
    blocks[5][1] += 0.1;
    blocks[5][7] += 0.02;
    const Residual r = evaluate(interval.record, blocks, noise);
    EXPECT_NEAR(r[4], noise.accWeight * 0.1 / interval.record.dt, 1e-5);
    EXPECT_NEAR(r[10], 0.02 / noise.accBiasRandomWalk, 1e-5);
    EXPECT_LT(r.segment<3>(0).norm() + r.segment<3>(6).norm() + r.segment<3>(12).norm(), 1e-5);
}

// −q_j is the same rotation: the rotation rows stay, on both sides of the
// logarithm's switch point; the velocity rows too (R(−q) = R(q)).
TEST(ImuFactor, NegatedOrientationGivesTheSameResidual) {
    const slam::optimization::NoiseParameters noise = test::moderateNoise();
    std::mt19937 rng(22);
    ConsistentInterval interval(noise, rng);
    for (const double angle : {0.5, 1e-3}) {  // 1e-3: conj(q_i) ⊗ q_j with |w| > 0.99999
        auto blocks = interval.blocks;
        const Quaternion4d q_i = Eigen::Map<const Quaternion4d>(blocks[1].data());
        const Quaternion4d q_j = aft::quaternionProduct<double>(q_i, test::quaternionExp(Eigen::Vector3d(angle, 0, 0)));
        blocks[4] = test::asBlock(q_j);
        const Residual r = evaluate(interval.record, blocks, noise);
        blocks[4] = test::asBlock(-q_j);
        EXPECT_LT((evaluate(interval.record, blocks, noise) - r).norm(), 1e-9 * r.norm()) << angle;
    }
}

// Small-angle branch: Log = 2·s·(x, y, z) and the w column of dLog is zero.
TEST(ImuFactor, SmallAngleBranch) {
    slam::optimization::NoiseParameters noise = test::moderateNoise();
    ImuFactor record;
    record.dt = 1;
    const std::vector<double> zero(9, 0.0), origin(3, 0.0);
    const Quaternion4d q_j = Quaternion4d(1e-3, -2e-3, 1.5e-3, 1).normalized();
    Eigen::Matrix<double, 15, 4> dq_j;
    const Residual r = evaluate(record,
        {origin, test::asBlock(Quaternion4d(0, 0, 0, 1)), zero, origin, test::asBlock(q_j), zero}, noise, &dq_j);
    EXPECT_LT((r.segment<3>(6) - noise.gyroWeight * 2 * q_j.head<3>()).norm(), 1e-12);
    EXPECT_LT((dq_j.block<3, 3>(6, 0) - noise.gyroWeight * 2 * Eigen::Matrix3d::Identity()).norm(), 1e-12);
    EXPECT_TRUE(dq_j.col(3).segment<3>(6).isZero());
}

// With the noise parameters of the parameter record the position weight is
// 10⁴ times the larger of the velocity and rotation weights.
TEST(ImuFactor, PositionWeightOfTheParameterRecord) {
    const slam::optimization::NoiseParameters noise{odometry::Parameters()};
    EXPECT_NEAR(
        noise.imuPositionWeight, 1e4 * std::max(noise.accWeight, noise.gyroWeight), 1e-6 * noise.imuPositionWeight);
}

}  // namespace
