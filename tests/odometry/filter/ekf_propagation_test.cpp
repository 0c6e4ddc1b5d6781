// Inertial propagation: the mean step against closed forms, the transition
// and noise matrices against finite differences of the mean step, the
// covariance against the dense formula, and the frozen stationary path.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "common/numeric_diff.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_inertial.hpp"
#include "odometry/filter/ekf_test_support.hpp"
#include "parameters/parameters.hpp"
#include "util/rotation.hpp"

namespace {

using odometry::EKF;
using odometry::EKFInertial;
using odometry::EKFStateIndex;
using odometry::Parameters;

// Switches for the optional state blocks that the parameters can enable.
struct Blocks {
    bool magnetometerBias, accTransform, timeShift;
};

// A zero initial standard deviation leaves a block out and a nonzero one includes it; trail length
// and map point count size the part of the state after the inertial block.
Parameters blockParameters(const Blocks& b, int trailLength, int points) {
    Parameters p;
    p.odometry.initialMagnetometerBiasStd = b.magnetometerBias ? 0.1 : 0.0;
    p.odometry.initialAccTransformStd = b.accTransform ? 1e-3 : 0.0;
    p.odometry.estimateTimeShift = b.timeShift;
    p.odometry.cameraTrailLength = trailLength;
    p.odometry.ekfMapPointCount = points;
    return p;
}

// A moving, rotated, biased state; trail and points hold arbitrary values.
Eigen::VectorXd randomState(const EKFStateIndex& index, std::mt19937& rng) {
    // Every entry is drawn uniformly from [−1, 1), then the structured segments are fixed up.
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Eigen::VectorXd x(index.size());
    for (Eigen::Index i = 0; i < x.size(); ++i) x[i] = u(rng);
    // The orientation must be a unit quaternion.
    x.segment<4>(6).normalize();
    x.segment<3>(10) *= 0.02;  // gyroscope bias
    x.segment<3>(13) *= 0.1;   // accelerometer bias
    // index returns a negative value when the block is absent, in which case no scale is set.
    const int bat = index.index(odometry::BAT);
    // Distinct scales per axis, so that a transposed or missing factor would show up.
    if (bat >= 0) x.segment<3>(bat) = Eigen::Vector3d(1.01, 0.98, 1.03);
    return x;
}

Eigen::MatrixXd randomCovariance(int n, std::mt19937& rng) {
    std::normal_distribution<double> g;
    Eigen::MatrixXd A(n, n);
    for (Eigen::Index i = 0; i < A.size(); ++i) A.data()[i] = g(rng);
    return A * A.transpose() / n + Eigen::MatrixXd::Identity(n, n);
}

class PropagationTest : public ::testing::TestWithParam<Blocks> {};

// F is the Jacobian of the mean step; G's gyroscope columns are its
// derivative with respect to the gyroscope reading, its accelerometer
// columns that with respect to the (scaled) accelerometer reading.
TEST_P(PropagationTest, TransitionAndNoiseMatricesMatchFiniteDifferences) {
    // A trail of 2 and one map point, so the state part after the inertial block is present but
    // small.
    Parameters p = blockParameters(GetParam(), 2, 1);
    p.odometry.gyroBiasDecay = 0;  // F keeps identity bias blocks; a decaying mean would differ by k·dt
    // Nonzero so that the magnetometer bias noise column is exercised whenever that block exists.
    p.odometry.magnetometerBiasRandomWalk = 1e-4;
    const EKFStateIndex index(p);
    // N is where the camera trail begins; the first N entries form the inertial block that
    // propagation changes.
    const int n = index.size(), N = index.index(odometry::CAM);
    std::mt19937 rng(7);
    const Eigen::VectorXd x0 = randomState(index, rng);
    const Eigen::MatrixXd P0 = randomCovariance(n, rng);
    const Eigen::Vector3d gyro(0.3, -0.5, 0.8), acc(0.5, 0.2, 9.7);
    const double dt = 0.01;
    const std::unique_ptr<EKFInertial> inertial = EKFInertial::build(N, p, P0);

    // Replaces only the inertial head, propagates copies and returns the new head; the propagated
    // covariance is discarded.
    auto step = [&](const Eigen::VectorXd& xK, const Eigen::Vector3d& w, const Eigen::Vector3d& a) {
        Eigen::VectorXd x = x0;
        x.head(N) = xK;
        Eigen::MatrixXd P = P0;
        inertial->propagate(dt, w, a, false, x, P, index);
        return Eigen::VectorXd(x.head(N));
    };
    const Eigen::MatrixXd numericF =
        test::numericJacobian([&](const Eigen::VectorXd& xK) { return step(xK, gyro, acc); }, x0.head(N));
    const Eigen::MatrixXd numericGyro = test::numericJacobian(
        [&](const Eigen::VectorXd& w) { return step(x0.head(N), w, acc); }, Eigen::VectorXd(gyro));
    const Eigen::MatrixXd numericAcc = test::numericJacobian(
        [&](const Eigen::VectorXd& a) { return step(x0.head(N), gyro, a); }, Eigen::VectorXd(acc));

    Eigen::VectorXd x = x0;
    Eigen::MatrixXd P = P0;
    inertial->propagate(dt, gyro, acc, false, x, P, index);
    // Read after the real propagate, so both describe the step from x0.
    const Eigen::MatrixXd F = inertial->lastTransitionMatrix();
    const Eigen::MatrixXd G = inertial->lastNoiseJacobian();
    ASSERT_EQ(F.rows(), n);
    ASSERT_EQ(G.rows(), N);
    EXPECT_LT(test::maxAbsDiff(F.topLeftCorner(N, N), numericF), 1e-8) << "F\n" << F.topLeftCorner(N, N) - numericF;
    // Trail and point rows of F are identity, and the inertial states do not depend on them.
    EXPECT_EQ(F.bottomRows(n - N), Eigen::MatrixXd::Identity(n, n).bottomRows(n - N));
    EXPECT_EQ(F.topRightCorner(N, n - N), Eigen::MatrixXd::Zero(N, n - N));
    EXPECT_LT(test::maxAbsDiff(G.middleCols(3, 3), numericGyro), 1e-8);
    // The accelerometer columns are taken with respect to the scaled reading T∘a, so by the chain
    // rule multiplying them by diag(T) gives the derivative with respect to the raw reading;
    // without the BAT block the scale is one.
    const Eigen::Vector3d scale = index.index(odometry::BAT) >= 0
        ? Eigen::Vector3d(x0.segment<3>(index.index(odometry::BAT)))
        : Eigen::Vector3d::Ones();
    EXPECT_LT(test::maxAbsDiff(G.middleCols(0, 3) * scale.asDiagonal(), numericAcc), 1e-8);

    // Values from CAM on never move.
    EXPECT_EQ(x.tail(n - N), x0.tail(n - N));

    // Covariance: the dense F·P·Fᵀ + G·Qc·Gᵀ, with Qc from the parameters.
    Eigen::Matrix<double, 15, 1> qc;
    // Continuous noise in the column order of G: accelerometer, gyroscope, gyroscope bias,
    // accelerometer bias, magnetometer bias, the last zero when that block is off.
    qc << Eigen::Vector3d::Constant(0.003 * 0.003), Eigen::Vector3d::Constant(0.00017 * 0.00017),
        Eigen::Vector3d::Constant(5e-7 * 5e-7),  // gyroscope bias, no decay
        Eigen::Vector3d::Constant(1e-6 * 1e-6),  // accelerometer bias, no decay: no factor dt
        Eigen::Vector3d::Constant(GetParam().magnetometerBias ? 1e-8 : 0.0);
    // G covers only the inertial rows; the zero rows below mean no noise reaches the trail or the
    // points.
    Eigen::MatrixXd Gfull = Eigen::MatrixXd::Zero(n, 15);
    Gfull.topRows(N) = G;
    const Eigen::MatrixXd expectedP =
        F * P0 * F.transpose() + Gfull * (test::kFilterScale * qc).asDiagonal() * Gfull.transpose();
    EXPECT_LT(test::maxAbsDiff(P, expectedP), 1e-12 * P0.cwiseAbs().maxCoeff());
    // The tail covariance is untouched because F is identity there and no noise enters it.
    EXPECT_EQ(P.bottomRightCorner(n - N, n - N), P0.bottomRightCorner(n - N, n - N));
}

// All eight combinations of the three switches.
INSTANTIATE_TEST_SUITE_P(AllOptionalBlocks, PropagationTest,
    ::testing::Values(Blocks{false, false, false}, Blocks{false, false, true}, Blocks{false, true, false},
        Blocks{false, true, true}, Blocks{true, false, false}, Blocks{true, false, true}, Blocks{true, true, false},
        Blocks{true, true, true}));

TEST(Propagation, WithoutTrailOrPointsOnlyTheInertialBlockExists) {
    // Accelerometer transform and time shift on, magnetometer bias off, with no trail and no
    // points.
    const Parameters p = blockParameters(Blocks{false, true, true}, 0, 0);
    const EKFStateIndex index(p);
    // Twenty states, so N equals the full size and G needs no padding.
    ASSERT_EQ(index.size(), 20);
    std::mt19937 rng(3);
    Eigen::VectorXd x = randomState(index, rng);
    Eigen::MatrixXd P = randomCovariance(20, rng);
    const Eigen::MatrixXd P0 = P;
    const std::unique_ptr<EKFInertial> inertial = EKFInertial::build(20, p, P);
    // Before any propagate, the stored transition matrix reads as zeros.
    EXPECT_EQ(inertial->lastTransitionMatrix().topLeftCorner(20, 20), Eigen::MatrixXd::Zero(20, 20));
    inertial->propagate(0.005, Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(0, 0, 9), false, x, P, index);
    const Eigen::MatrixXd F = inertial->lastTransitionMatrix();
    const Eigen::MatrixXd G = inertial->lastNoiseJacobian();
    Eigen::Matrix<double, 15, 1> qc;
    // The gyroscope bias entry is the decay-integrated variance q·(1 − e^{−2k·dt})/(2k) with k =
    // 1e-5 and dt = 0.005, which is about 2.5e-13·dt.
    qc << Eigen::Vector3d::Constant(9e-6), Eigen::Vector3d::Constant(0.00017 * 0.00017),
        Eigen::Vector3d::Constant(2.5e-13 * (1 - std::exp(-2 * 1e-5 * 0.005)) / (2 * 1e-5)),
        Eigen::Vector3d::Constant(1e-12), Eigen::Vector3d::Zero();
    EXPECT_LT(test::maxAbsDiff(P, F * P0 * F.transpose() + G * (test::kFilterScale * qc).asDiagonal() * G.transpose()),
        1e-12);
}

// Specific force of a device with world acceleration a_world at orientation q:
// f = R(q)·(a_world − gravity).
Eigen::Vector3d specificForce(const Eigen::Vector4d& q, const Eigen::Vector3d& a_world, double g) {
    // Adding (0, 0, g) treats world gravity as (0, 0, −g) before rotating into the device frame.
    return util::rotationMatrix(q) * (a_world + Eigen::Vector3d(0, 0, g));
}

TEST(Propagation, ConstantWorldAccelerationWithFixedOrientation) {
    const Parameters p;
    const std::unique_ptr<EKF> ekf = EKF::build(p);
    const Eigen::Vector4d q = Eigen::Vector4d(0.9, 0.1, -0.3, 0.2).normalized();
    Eigen::VectorXd x = ekf->state();
    x.segment<4>(6) = q;
    ekf->setState(x);
    const Eigen::Vector3d a_world(0.3, -0.2, 0.5);
    const Eigen::Vector3d f = specificForce(q, a_world, p.odometry.gravityMagnitude);
    const double dt = 0.005;
    const int steps = 200;
    // 201 calls: the first starts the clock at 10.0, and each of the other 200 takes a step of
    // about dt.
    for (int k = 0; k <= steps; ++k) ekf->predict(10.0 + k * dt, Eigen::Vector3d::Zero(), f);
    // The measured time steps differ from dt by the rounding of the sums.
    EXPECT_EQ(ekf->orientation(), q);  // zero rate: A is exactly the identity
    // After 200 steps the velocity is 200·0.005·a = 1·a.
    EXPECT_LT((ekf->velocity() - steps * dt * a_world).norm(), 1e-12);
    // Each step moves the position by the velocity from before that step's update: dt²·a·(0 + 1 +
    // … + 199) = 0.005²·19900·a ≈ 0.4975·a.
    EXPECT_LT((ekf->position() - dt * dt * a_world * steps * (steps - 1) / 2).norm(), 1e-12);
}

TEST(Propagation, AtRestNothingMoves) {
    const Parameters p;
    const std::unique_ptr<EKF> ekf = EKF::build(p);
    // Zero rate and a z reading that the test expects to cancel the default gravity exactly.
    for (int k = 0; k < 10; ++k) ekf->predict(k * 0.01, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.819));
    EXPECT_EQ(ekf->position(), Eigen::Vector3d::Zero());
    EXPECT_EQ(ekf->velocity(), Eigen::Vector3d::Zero());
    EXPECT_EQ(ekf->orientation(), Eigen::Vector4d(1, 0, 0, 0));
}

TEST(Propagation, ConstantRateFollowsTheQuaternionExponential) {
    const Parameters p;
    const std::unique_ptr<EKF> ekf = EKF::build(p);
    const Eigen::Vector4d q0 = Eigen::Vector4d(0.2, -0.7, 0.1, 0.6).normalized();
    Eigen::VectorXd x = ekf->state();
    x.segment<4>(6) = q0;
    ekf->setState(x);
    const Eigen::Vector3d w(0.4, -0.7, 1.1);
    const double dt = 0.005;
    const int steps = 200;
    // Starts the clock; the loop then takes 200 steps of dt, so t = 1.0.
    ekf->predict(0.0, w, Eigen::Vector3d::Zero());
    for (int k = 1; k <= steps; ++k) ekf->predict(k * dt, w, Eigen::Vector3d::Zero());
    // exp(−(t/2)·L(w)) = cos(t|w|/2)·I − sin(t|w|/2)/|w|·L(w), since L(w)² = −|w|²·I.
    const double t = steps * dt, s = w.norm();
    const Eigen::Vector4d expected = std::cos(t * s / 2) * q0 - std::sin(t * s / 2) / s * util::rateMatrix(w) * q0;
    EXPECT_LT((ekf->orientation() - expected).norm(), 1e-12);

    // One step about z from the identity.
    const std::unique_ptr<EKF> single = EKF::build(p);
    // A rate of 2 about z for 0.01 s gives the half-angle t|w|/2 = 0.01, hence (cos 0.01, 0, 0,
    // −sin 0.01), with the sign coming from the −(t/2)·L(w) exponent.
    single->predict(0.0, Eigen::Vector3d(0, 0, 2.0), Eigen::Vector3d::Zero());
    single->predict(0.01, Eigen::Vector3d(0, 0, 2.0), Eigen::Vector3d::Zero());
    EXPECT_LT((single->orientation() - Eigen::Vector4d(std::cos(0.01), 0, 0, -std::sin(0.01))).norm(), 1e-15);
}

TEST(Propagation, FrozenStationaryStepAddsOnlyBiasNoise) {
    const Parameters p;
    const EKFStateIndex index(p);
    std::mt19937 rng(11);
    const Eigen::VectorXd x0 = randomState(index, rng);
    // Default parameters give 160 states, of which the first 20 are inertial.
    const Eigen::MatrixXd P0 = randomCovariance(160, rng);
    const std::unique_ptr<EKFInertial> inertial = EKFInertial::build(20, p, P0);
    Eigen::VectorXd x = x0;
    Eigen::MatrixXd P = P0;
    const double dt = 0.01;
    // Stationary flag set under default parameters, so this step is frozen.
    inertial->propagate(dt, Eigen::Vector3d(0.1, 0.2, 0.3), Eigen::Vector3d(1, 2, 9), true, x, P, index);
    // The mean is unchanged, and F is exactly the identity.
    EXPECT_EQ(x, x0);
    EXPECT_EQ(inertial->lastTransitionMatrix(), Eigen::MatrixXd::Identity(160, 160));
    Eigen::MatrixXd added = P - P0;
    const double gyroBias = 6.25e-8 * (1 - std::exp(-2 * 1e-5 * dt)) / (2 * 1e-5);  // about 6.25e-10
    EXPECT_NEAR(gyroBias, 6.25e-10, 1e-15);
    // Up to the rounding of the O(1) entries they are added to.
    for (int i = 10; i < 13; ++i) EXPECT_NEAR(added(i, i), gyroBias, 1e-15 * P0(i, i));
    // Accelerometer bias noise, expected to be 2.5e-7 for a step of 0.01.
    for (int i = 13; i < 16; ++i) EXPECT_NEAR(added(i, i), 2.5e-7, 1e-15 * P0(i, i));
    added.diagonal().segment<6>(10).setZero();
    // All other entries move only by rounding.
    EXPECT_LT(added.cwiseAbs().maxCoeff(), 1e-14);

    // Without freezeWhenStationary the stationary flag changes nothing.
    Parameters moving = p;
    // Without freezing the flag is ignored: the stationary and moving calls must agree exactly,
    // and both move the state.
    moving.odometry.freezeWhenStationary = false;
    const std::unique_ptr<EKFInertial> a = EKFInertial::build(20, moving, P0);
    const std::unique_ptr<EKFInertial> b = EKFInertial::build(20, moving, P0);
    Eigen::VectorXd xa = x0, xb = x0;
    Eigen::MatrixXd Pa = P0, Pb = P0;
    a->propagate(dt, Eigen::Vector3d(0.1, 0.2, 0.3), Eigen::Vector3d(1, 2, 9), true, xa, Pa, index);
    b->propagate(dt, Eigen::Vector3d(0.1, 0.2, 0.3), Eigen::Vector3d(1, 2, 9), false, xb, Pb, index);
    EXPECT_NE(xa, x0);
    EXPECT_EQ(xa, xb);
    EXPECT_EQ(Pa, Pb);
}

TEST(Propagation, BiasModels) {
    Parameters p;
    // Distinct decay rates for each bias, so that their effects can be told apart.
    p.odometry.accBiasDecay = 2.0;
    p.odometry.gyroBiasDecay = 3.0;
    p.odometry.magnetometerBiasDecay = 4.0;
    p.odometry.magnetometerBiasRandomWalk = 1e-3;  // no BMA block: no effect
    const EKFStateIndex index(p);
    // Identity covariance and a zero state with identity orientation, so only the biases are
    // nonzero.
    const Eigen::MatrixXd P0 = Eigen::MatrixXd::Identity(160, 160);
    Eigen::VectorXd x0 = Eigen::VectorXd::Zero(160);
    x0[6] = 1;
    x0.segment<3>(10) = Eigen::Vector3d(0.1, 0.2, 0.3);
    x0.segment<3>(13) = Eigen::Vector3d(0.4, 0.5, 0.6);
    const double dt = 0.1;
    {
        const std::unique_ptr<EKFInertial> inertial = EKFInertial::build(20, p, P0);
        Eigen::VectorXd x = x0;
        Eigen::MatrixXd P = P0;
        // Zero readings isolate the bias dynamics.
        inertial->propagate(dt, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), false, x, P, index);
        // The gyroscope bias mean decays by e^{−k·dt} = e^{−3·0.1}.
        EXPECT_LT((x.segment<3>(10) - std::exp(-0.3) * x0.segment<3>(10)).norm(), 1e-15);
        // The accelerometer bias mean decays by e^{−2·0.1}.
        EXPECT_LT((x.segment<3>(13) - std::exp(-0.2) * x0.segment<3>(13)).norm(), 1e-15);
        // Bias blocks of F stay the identity although the means decay.
        EXPECT_EQ(inertial->lastTransitionMatrix().block(10, 10, 6, 6), Eigen::MatrixXd::Identity(6, 6));
        // The accelerometer bias variance grows by q·(1 − e^{−2k·dt})/(2k) with k = 2 and dt =
        // 0.1, which is (1 − e^{−0.4})/4 times 1e-12 and the test scale.
        EXPECT_NEAR(P(13, 13) - 1, 1e-12 * test::kFilterScale * (1 - std::exp(-0.4)) / 4, 2e-16);
    }
    // No random walk: neither noise nor decay, whatever the rate.
    p.odometry.accBiasRandomWalk = 0;
    p.odometry.gyroBiasRandomWalk = -1;
    const std::unique_ptr<EKFInertial> inertial = EKFInertial::build(20, p, P0);
    Eigen::VectorXd x = x0;
    Eigen::MatrixXd P = P0;
    // With the flag set the mean step is frozen as well, so an unchanged P shows that no bias
    // noise was added.
    inertial->propagate(dt, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), true, x, P, index);
    EXPECT_EQ(x, x0);
    EXPECT_EQ(P, P0);
}

}  // namespace
