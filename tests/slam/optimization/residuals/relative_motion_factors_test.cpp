// The worked cases of the two factors in relative form: the recovered IMU
// factor (kind 11) and the VIO factor (kind 12). Jacobians against finite
// differences: residual_kinds_test.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "slam/optimization/imu/imu_factor.hpp"
#include "slam/optimization/imu_test_support.hpp"
#include "slam/optimization/residual_samples.hpp"

namespace {

using test::Quaternion4d;
using test::Records;
using Blocks = std::vector<std::vector<double>>;

// Identity rotation in the (x, y, z, w) layout used by every orientation block below.
const Quaternion4d kNoRotation(0, 0, 0, 1);

// Block order is p_i, q_i, vb_i, p_j, q_j, vb_j. Only slot 4, the q_j Jacobian, is requested, as a
// row-major R×4 buffer that is copied into the caller's matrix. When dq_j is null the whole
// Jacobian array is null, so only the residual is computed.
template <typename T, int R, typename Record>
Eigen::Matrix<T, R, 1> residual(const Record& record, const Blocks& blocks, Eigen::Matrix<T, R, 4>* dq_j = nullptr) {
    std::vector<const double*> values;
    for (const auto& b : blocks) values.push_back(b.data());
    Eigen::Matrix<T, R, 1> r;
    Eigen::Matrix<T, R, 4, Eigen::RowMajor> J;
    // The unused slots stay null so evaluate skips every block except q_j.
    T* jacobians[6] = {nullptr, nullptr, nullptr, nullptr, J.data(), nullptr};
    record.template evaluate<T>(values.data(), r.data(), dq_j != nullptr ? jacobians : nullptr);
    if (dq_j != nullptr) *dq_j = J;
    return r;
}

template <typename T>
Eigen::Matrix<T, 15, 1> residual(const aft::NonLinearRecoveredImuFactor& factor, const Blocks& blocks) {
    // The recovered IMU factor always has 15 rows.
    return residual<T, 15>(factor, blocks);
}

// The worked blocks: identity orientations, p_i = (1, 2, 3), p_j = (2, 3, 5).
Blocks workedBlocks(bool withBiases) {
    // Each 9-entry state is velocity, then gyroscope bias, then accelerometer bias, the order
    // blocksOf below packs.
    std::vector<double> vb_i = {0.1, 0.2, 0.3, 0.01, 0.02, 0.03, 0.04, 0.05, 0.06};
    std::vector<double> vb_j = {0.4, 0.5, 0.6, 0.07, 0.08, 0.09, 0.10, 0.11, 0.12};
    // Zeroing from index 3 on keeps only the velocities.
    if (!withBiases) {
        std::fill(vb_i.begin() + 3, vb_i.end(), 0.0);
        std::fill(vb_j.begin() + 3, vb_j.end(), 0.0);
    }
    // The positions differ by (1, 1, 2), a value the worked residuals below reuse.
    return {{1, 2, 3}, test::asBlock(kNoRotation), vb_i, {2, 3, 5}, test::asBlock(kNoRotation), vb_j};
}

TEST(RecoveredImuFactor, WorkedResiduals) {
    aft::NonLinearRecoveredImuFactor factor;
    // Two basis columns e_x and e_y span the gravity quantities; with identity orientations both
    // come out zero here.
    factor.gravityBasis << 1, 0, 0, 1, 0, 0;  // e_x, e_y
    factor.deltaTime = 0.5f;
    // An identity left block makes the residual read the first 15 entries of the factor's stacked
    // quantity directly.
    factor.jacobian.leftCols<15>().setIdentity();
    Eigen::Matrix<double, 15, 1> expected;
    // Layout read off these numbers: two gravity entries and θ are zero at identity orientations.
    // The next three are (1, 1, 2) − 0.5·(0.1, 0.2, 0.3) = (0.95, 0.9, 1.85). Then comes the
    // velocity difference 0.3, then the first four bias_i entries.
    expected << 0, 0, 0, 0, 0, 0.95, 0.9, 1.85, 0.3, 0.3, 0.3, 0.01, 0.02, 0.03, 0.04;
    EXPECT_LT((residual<double>(factor, workedBlocks(true)) - expected).norm(), 1e-14);
    EXPECT_LT((residual<float>(factor, workedBlocks(true)).cast<double>() - expected).norm(), 1e-6);

    // Cleared first so only the right identity block contributes.
    factor.jacobian.setZero();
    factor.jacobian.rightCols<15>().setIdentity();
    // The right 15 columns pick up the velocity difference, the six biases of i and the six of j.
    expected << 0.3, 0.3, 0.3, 0.01, 0.02, 0.03, 0.04, 0.05, 0.06, 0.07, 0.08, 0.09, 0.10, 0.11, 0.12;
    EXPECT_LT((residual<double>(factor, workedBlocks(true)) - expected).norm(), 1e-14);
}

TEST(VioFactor, WorkedResidual) {
    Records::VioFactor factor;
    factor.gravityTangentBasis << 1, 0, 0, 1, 0, 0;
    // An identity motion Jacobian makes the 26-row residual equal the stacked quantity itself.
    factor.motionJacobian.setIdentity();
    Eigen::Matrix<double, 26, 1> expected = Eigen::Matrix<double, 26, 1>::Zero();
    // Entries 2..4 are p_j − p_i = (1, 1, 2), 5..7 the velocity difference 0.3, and 8..10 v_i. The
    // remainder, θ included, is zero at identity orientations with zero biases.
    expected.head<11>() << 0, 0, 1, 1, 2, 0.3, 0.3, 0.3, 0.1, 0.2, 0.3;
    EXPECT_LT((residual<double, 26>(factor, workedBlocks(false)) - expected).norm(), 1e-14);
    EXPECT_LT((residual<float, 26>(factor, workedBlocks(false)).cast<double>() - expected).norm(), 1e-6);
}

// The VIO factor's Jacobians over many random states, not only the three
// draws the kinds' common check takes (one of which, drawn in another
// order, once looked like a failing orientation block).
TEST(VioFactor, JacobiansMatchFiniteDifferencesOverManyRandomStates) {
    const slam::optimization::NoiseParameters noise = test::moderateNoise();
    std::mt19937 rng(59);
    for (int k = 0; k < 300; ++k) {
        // Labels each failure with its state index.
        SCOPED_TRACE("state " + std::to_string(k));
        const auto sample = test::makeSample(Records::VioFactor(), rng);
        test::expectKindJacobiansMatch<double>(sample, noise);
        // Stops at the first failing state so a broken Jacobian reports once, not up to 300 times.
        if (HasFailure()) break;
    }
}

// θ = ½·Log(δ): δ and −δ give the half rotation vector of the shorter
// rotation; with w = −0.5 the first three q_j columns of dθ/dq_j are
// −acos(0.5)/√0.75·I. w ≥ 0.99999 (0.99999 itself included) takes the series
// branch θ = s·(x, y, z), dθ/dδ = [s·I | 0].
TEST(RelativeMotionFactors, HalfAngleLogarithm) {
    // Routing h[11..13] into rows 0..2 makes the residual's head equal θ.
    Records::VioFactor vio;  // θ is h[11..13]
    vio.motionJacobian.setZero();
    vio.motionJacobian.block<3, 3>(0, 11).setIdentity();
    aft::NonLinearRecoveredImuFactor imu;  // θ is h[2..4]
    // The same for the IMU factor, whose θ sits at h[2..4].
    imu.jacobian.block<3, 3>(0, 2).setIdentity();
    const Eigen::Vector3d a = Eigen::Vector3d(1, -2, 0.5).normalized();
    // Replaces q_j, checks θ in both factors and, when given, the x, y, z columns of the q_j
    // Jacobian.
    const auto check = [&](const Quaternion4d& q_j, const Eigen::Vector3d& theta, const Eigen::Matrix3d* firstColumns) {
        Blocks blocks = workedBlocks(true);
        blocks[4] = test::asBlock(q_j);
        Eigen::Matrix<double, 26, 4> dVio;
        Eigen::Matrix<double, 15, 4> dImu;
        EXPECT_LT((residual<double, 26>(vio, blocks, &dVio).head<3>() - theta).norm(), 1e-12) << q_j.transpose();
        EXPECT_LT((residual<double, 15>(imu, blocks, &dImu).head<3>() - theta).norm(), 1e-12) << q_j.transpose();
        if (firstColumns != nullptr) {
            EXPECT_LT((dVio.topLeftCorner<3, 3>() - *firstColumns).norm(), 1e-12);
            EXPECT_LT((dImu.topLeftCorner<3, 3>() - *firstColumns).norm(), 1e-12);
        }
    };
    // s² + 0.5² = 0.75 + 0.25 = 1, so every q_j built below is unit.
    const double s = std::sqrt(0.75);
    // w = 0.5: δ turns by 2·acos(0.5) = 2π/3, so the half rotation vector is π/3·a.
    check(Quaternion4d(s * a.x(), s * a.y(), s * a.z(), 0.5), M_PI / 3 * a, nullptr);
    // −acos(0.5)/√0.75 = −(π/3)/0.866 ≈ −1.2092, the value pinned on the next line.
    const Eigen::Matrix3d minus = -std::acos(0.5) / s * Eigen::Matrix3d::Identity();
    EXPECT_NEAR(minus(0, 0), -1.2092, 1e-4);
    // w = −0.5 is handled as its negation (−s·a, 0.5), so θ becomes −π/3·a.
    check(Quaternion4d(s * a.x(), s * a.y(), s * a.z(), -0.5), -M_PI / 3 * a, &minus);
    // Explicitly flipped input with positive w gives the same θ as the previous case.
    check(Quaternion4d(-s * a.x(), -s * a.y(), -s * a.z(), 0.5), -M_PI / 3 * a, nullptr);

    const Eigen::Matrix3d identity = Eigen::Matrix3d::Identity();
    // Both values lie at or above the series threshold, so θ is simply (x, y, z) and the first
    // columns are I.
    for (const double w : {0.999995, 0.99999}) {
        const Eigen::Vector3d v = std::sqrt(1 - w * w) * a;
        check(Quaternion4d(v.x(), v.y(), v.z(), w), v, &identity);
    }
    const Eigen::Matrix3d negative = -identity;
    // (0, 0, 0, −1) is the identity rotation: θ = 0, and the series branch with sign −1 gives
    // columns −I.
    check(Quaternion4d(0, 0, 0, -1), Eigen::Vector3d::Zero(), &negative);
}

// A rigid motion about the vertical applied to both key frames (positions,
// orientations, velocities) leaves both factors unchanged; tilting key
// frame i alone changes the gravity quantities.
TEST(RelativeMotionFactors, InvariantUnderMotionAboutTheVertical) {
    // Both samples draw from one generator, so their states depend on this order of calls.
    std::mt19937 rng(11);
    const auto imu = test::makeSample(test::RecoveredImuBlock(), rng);
    const auto vio = test::makeSample(Records::VioFactor(), rng);
    const Quaternion4d yaw = test::quaternionExp(Eigen::Vector3d(0, 0, 1.3));
    const Eigen::Vector3d shift(4, -7, 2.5);
    // Applies the yaw to positions (plus a shift), orientations and velocities of both key frames.
    // The biases after index 3 of each state block are left untouched.
    const auto moved = [&](Blocks blocks) {
        const Eigen::Matrix3d R = test::rotationOf(yaw);
        for (int k : {0, 3}) {
            blocks[k] = test::asBlock(R * Eigen::Map<const Eigen::Vector3d>(blocks[k].data()) + shift);
            blocks[k + 1] = test::asBlock(
                aft::quaternionProduct<double>(yaw, Eigen::Map<const Quaternion4d>(blocks[k + 1].data())));
            const Eigen::Vector3d v = R * Eigen::Map<const Eigen::Vector3d>(blocks[k + 2].data());
            std::copy(v.data(), v.data() + 3, blocks[k + 2].begin());
        }
        return blocks;
    };
    const auto r11 = residual<double, 15>(imu.record.factor, imu.blocks);
    const auto r12 = residual<double, 26>(vio.record, vio.blocks);
    // Relative bound of 1e-12·|r| so the check does not depend on the residual's scale.
    EXPECT_LT((residual<double, 15>(imu.record.factor, moved(imu.blocks)) - r11).norm(), 1e-12 * r11.norm());
    EXPECT_LT((residual<double, 26>(vio.record, moved(vio.blocks)) - r12).norm(), 1e-12 * r12.norm());

    // Only a tilt of key frame i about a horizontal axis: the gravity
    // quantities h_g = Bᵀ·R_iᵀ·d change (M = I on them).
    Records::VioFactor gravityOnly = vio.record;
    // Keeps only the two gravity rows and zeroes the offset, so the residual reduces to the
    // gravity quantities.
    gravityOnly.motionJacobian.setZero();
    gravityOnly.motionJacobian.block<2, 2>(0, 0).setIdentity();
    gravityOnly.residualOffset.setZero();
    Blocks tilted = vio.blocks;
    // Tilts q_i alone by the rotation vector (0.2, 0, 0) about the horizontal x axis.
    tilted[1] = test::asBlock(aft::quaternionProduct<double>(
        test::quaternionExp(Eigen::Vector3d(0.2, 0, 0)), Eigen::Map<const Quaternion4d>(vio.blocks[1].data())));
    // The gravity quantities must change by more than 0.05 under this tilt.
    EXPECT_GT((residual<double, 26>(gravityOnly, tilted) - residual<double, 26>(gravityOnly, vio.blocks)).norm(), 0.05);
}

// At its linearisation point a factor fresh from the factor construction
// gives back the residual it was built for (h_g = 0, θ = 0 there); elsewhere
// it is the factor's formula written out independently.
TEST(RecoveredImuFactor, AtTheLinearisationPointOfABuiltFactor) {
    const imutest::Interval interval = imutest::simulatedInterval(
        2.0, 2.3, 200, Eigen::Vector3d(0.01, -0.02, 0.005), Eigen::Vector3d(0.05, 0.1, -0.1), 9.819);
    const slam::optimization::NoiseParameters noise = imutest::defaultNoise();
    // Preintegrating the whole interval and predicting the end gives an end state consistent with
    // the measurements, i.e. the linearisation point.
    const auto preintegrator = aft::ImuPreIntegrator::build(noise);
    preintegrator->reset(interval.start.pose, interval.start.imu);
    imutest::integrateAll(*preintegrator, interval.steps);
    imutest::KeyFrameState end;
    preintegrator->predict(end.pose, end.imu);

    // Packs two key frames into the six blocks p, q, state of i, then of j.
    const auto blocksOf = [](const imutest::KeyFrameState& i, const imutest::KeyFrameState& j) {
        Blocks blocks;
        for (const imutest::KeyFrameState* s : {&i, &j}) {
            blocks.push_back(test::asBlock(s->pose.translation));
            blocks.push_back(test::asBlock(s->pose.rotation.coeffs()));
            Eigen::Matrix<double, 9, 1> state;
            state << s->imu.velocity, s->imu.gyroscopeBias, s->imu.accelerometerBias;
            blocks.push_back(test::asBlock(state));
        }
        return blocks;
    };

    Eigen::Matrix<double, 15, 1> r0;
    // Arbitrary residual handed to the explicit construction, which must then reproduce it at the
    // linearisation point.
    r0 << 0.3, -0.2, 0.1, 0.05, 0, 0.7, -1, 0.2, 0.4, 0, 0.1, -0.3, 0.25, 0.6, -0.05;
    // The fresh factor from makeFactor must give zero there; the explicit makeImuFactor path must
    // give r0.
    for (const bool fresh : {true, false}) {
        aft::NonLinearRecoveredImuFactor factor;
        if (fresh) {
            preintegrator->makeFactor(factor);
        } else {
            aft::ImuFactorJacobians jacobians;
            preintegrator->jacobians(jacobians);
            aft::ImuFactorInput input;
            input.jacobians = &jacobians;
            input.startPose = &interval.start.pose;
            input.endPose = &end.pose;
            input.startImuState = &interval.start.imu;
            input.endImuState = &end.imu;
            double dt = 0;
            // Interval length is the sum of step durations, stored as float like the factor's
            // field.
            for (const imutest::Step& step : interval.steps) dt += step.dt;
            input.deltaTime = static_cast<float>(dt);
            input.residual = r0.data();
            aft::makeImuFactor(input, factor);
        }
        const Eigen::Matrix<double, 15, 1> expected = fresh ? Eigen::Matrix<double, 15, 1>::Zero() : r0;
        const Eigen::Matrix<double, 15, 1> r = residual<double>(factor, blocksOf(interval.start, end));
        // The bound scales with the Jacobian norm, floored at 1, because the residual carries the
        // Jacobian's magnitude.
        EXPECT_LT((r - expected).norm(), 1e-9 * std::max(1.0, factor.jacobian.norm())) << r.transpose();
        EXPECT_LT((residual<float>(factor, blocksOf(interval.start, end)).cast<double>() - expected).norm(),
            1e-5 * std::max(1.0, factor.jacobian.norm()));

        imutest::Vector15 delta;
        delta << 0.01, -0.02, 0.03, 0.02, -0.01, 0.015, 0.1, 0.05, -0.05, 0.001, 0.002, -0.001, 0.01, 0.02, -0.01;
        // Moves the end by delta and the start by −0.5·delta, then compares with
        // imutest::recoveredResidual, the formula written out separately.
        const imutest::KeyFrameState movedEnd = imutest::perturbed(end, delta);
        const imutest::KeyFrameState movedStart = imutest::perturbed(interval.start, -0.5 * delta);
        EXPECT_LT((residual<double>(factor, blocksOf(movedStart, movedEnd)) -
                      imutest::recoveredResidual(factor, movedStart, movedEnd))
                      .norm(),
            1e-9 * factor.jacobian.norm());
    }
}

}  // namespace
