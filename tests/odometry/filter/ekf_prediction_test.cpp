// Initialisation and the prediction driver: the clock, and the stationarity
// state machine with its zero-velocity, gyroscope-bias and gravity updates.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "common/error_text.hpp"
#include "common/numeric_diff.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_implementation.hpp"
#include "odometry/filter/ekf_test_support.hpp"
#include "parameters/parameters.hpp"
#include "util/rotation.hpp"

namespace {

using odometry::EKF;
using odometry::Parameters;

// Fixed readings shared by the tests: the accelerometer reading is close to one gravity along z,
// with small offsets on every axis so that a step is expected to change the state.
const Eigen::Vector3d kGyro(0.02, -0.01, 0.03);
const Eigen::Vector3d kAcc(0.1, -0.2, 9.7);

// ---- Clock ----

TEST(PredictClock, FirstCallSetsTheTimeAndTimeNeverRunsBackwards) {
    const Parameters p;
    const std::unique_ptr<EKF> ekf = EKF::build(p);
    const Eigen::VectorXd x0 = ekf->state();
    // The first call has no earlier time to measure a step from, so it only starts the clock: the
    // time becomes 1.0 and the state stays as built.
    ekf->predict(1.0, kGyro, kAcc);
    double t;
    ASSERT_TRUE(ekf->currentTime(t));
    EXPECT_EQ(t, 1.0);
    EXPECT_EQ(ekf->state(), x0);

    ekf->predict(1.01, kGyro, kAcc);
    const Eigen::VectorXd x1 = ekf->state();
    const Eigen::MatrixXd P1 = ekf->covariance();
    // A repeated time, an earlier time and NaN are each expected to be rejected outright, so
    // state, covariance and clock keep the values they had at 1.01.
    for (double older : {1.01, 1.005, std::nan("")}) {
        ekf->predict(older, kGyro, kAcc);
        EXPECT_EQ(ekf->state(), x1) << older;
        EXPECT_EQ(ekf->covariance(), P1) << older;
        ASSERT_TRUE(ekf->currentTime(t));
        EXPECT_EQ(t, 1.01) << older;
    }
    // The next step is measured from the last accepted time.
    ekf->predict(1.02, kGyro, kAcc);
    // The reference sees only the accepted times, so exact equality shows the rejected calls left
    // no trace and the last step ran from 1.01 to 1.02.
    const std::unique_ptr<EKF> reference = EKF::build(p);
    for (double time : {1.0, 1.01, 1.02}) reference->predict(time, kGyro, kAcc);
    EXPECT_EQ(ekf->state(), reference->state());
    EXPECT_EQ(ekf->covariance(), reference->covariance());
}

TEST(PredictClock, SetTimeStartsTheClock) {
    const Parameters p;
    const std::unique_ptr<EKF> a = EKF::build(p), b = EKF::build(p);
    // After setTime the first predict already takes a 0.01 step, matching b, whose first predict
    // at 5.0 only started its clock.
    a->setTime(5.0);
    double t;
    ASSERT_TRUE(a->currentTime(t));
    EXPECT_EQ(t, 5.0);
    a->predict(5.01, kGyro, kAcc);
    b->predict(5.0, kGyro, kAcc);
    b->predict(5.01, kGyro, kAcc);
    EXPECT_EQ(a->state(), b->state());
    // Rules out a trivial match: the step must have moved the state away from a freshly built one.
    EXPECT_NE(a->state(), EKF::build(p)->state());
}

// ---- Initialisation ----

TEST(Initialize, OrientationCovarianceAndPose) {
    Parameters p;
    p.odometry.cameraTrailLength = 3;
    // Expected variance of the orientation components, multiplied by the test scale the filter
    // applies.
    const double base = 0.0316227766 * 0.0316227766 * test::kFilterScale;
    {
        const std::unique_ptr<EKF> ekf = EKF::build(p);
        const Eigen::MatrixXd P0 = ekf->covariance();
        // The false flag selects the anisotropic orientation covariance, and the last argument 0.5
        // is expected to give a velocity variance of 0.5² = 0.25 on each axis.
        ekf->initialize(Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(1, 0, 0, 0), Eigen::Vector3d(0.5, 0, 0), false, 0.5);
        // For the identity quaternion L(q) is the identity, so the orientation block is base·D
        // itself: a small variance on the scalar and z components, the full base on x and y.
        const Eigen::Vector4d d(1e-6, 1, 1, 1e-6);
        EXPECT_LT(test::maxAbsDiff(ekf->covariance().block(6, 6, 4, 4), Eigen::Matrix4d(base * d.asDiagonal())), 1e-12);
        // Pins the absolute value: entry (7,7) is base times 1 and is expected near 250.
        EXPECT_NEAR(ekf->covariance()(7, 7), 250.0, 1e-5);
        EXPECT_EQ(ekf->velocityCovariance(), 0.25 * Eigen::Matrix3d::Identity());  // not scaled
        EXPECT_EQ(ekf->velocity(), Eigen::Vector3d(0.5, 0, 0));
        EXPECT_EQ(ekf->position(), Eigen::Vector3d(1, 2, 3));
        // Each of the three trail slots takes the initialised orientation and position.
        for (int j = 0; j < 3; ++j) {
            EXPECT_EQ(ekf->trailOrientation(j), Eigen::Vector4d(1, 0, 0, 0));
            EXPECT_EQ(ekf->trailPosition(j), Eigen::Vector3d(1, 2, 3));  // moved with the current pose
        }
        // Initialisation leaves the position covariance block as it was built.
        EXPECT_EQ(ekf->covariance().block(0, 0, 3, 3), P0.block(0, 0, 3, 3));
    }
    // Uniform variance for any unit quaternion: L(q) is orthogonal.
    const Eigen::Vector4d q = Eigen::Vector4d(0.5, -0.5, 0.1, 0.7).normalized();
    {
        const std::unique_ptr<EKF> ekf = EKF::build(p);
        ekf->initialize(Eigen::Vector3d::Zero(), q, Eigen::Vector3d::Zero(), true, 0.0);
        EXPECT_LT(test::maxAbsDiff(ekf->covariance().block(6, 6, 4, 4), base * Eigen::MatrixXd::Identity(4, 4)), 1e-9);
        EXPECT_EQ(ekf->velocityCovariance(), EKF::build(p)->velocityCovariance());
        EXPECT_LT((ekf->orientation() - q).norm(), 1e-15);
    }
    // Otherwise L(q)·D·Lᵀ: small variance along q and along q ⊗ e_z (the heading).
    {
        const std::unique_ptr<EKF> ekf = EKF::build(p);
        // The same D as above, now mapped through L(q), so the small variances lie along q and
        // along q ⊗ e_z instead of on fixed components.
        ekf->initializePose(Eigen::Vector3d::Zero(), q, false);
        const Eigen::Matrix4d Pq = ekf->covariance().block<4, 4>(6, 6);
        const Eigen::Vector4d heading = util::quaternionProduct(q, Eigen::Vector4d(0, 0, 0, 1));
        const Eigen::Vector4d roll = util::quaternionProduct(q, Eigen::Vector4d(0, 1, 0, 0));
        // A quadratic form along a unit direction reads the variance along it: 1e-6·base along q
        // and along the heading, the full base along q ⊗ e_x.
        EXPECT_NEAR(q.dot(Pq * q), 1e-6 * base, 1e-9);
        EXPECT_NEAR(heading.dot(Pq * heading), 1e-6 * base, 1e-9);
        EXPECT_NEAR(roll.dot(Pq * roll), base, 1e-9);
        // initializePose leaves the velocity at zero and its covariance as built.
        EXPECT_EQ(ekf->velocity(), Eigen::Vector3d::Zero());
        EXPECT_EQ(ekf->velocityCovariance(), EKF::build(p)->velocityCovariance());
    }
}

// ---- Stationarity ----

// A moving filter with a time and a dense covariance.
std::unique_ptr<EKF> movingFilter(const Parameters& p, std::mt19937& rng) {
    std::unique_ptr<EKF> ekf = EKF::build(p);
    // Random state from the test support, then both bias segments shrunk and the accelerometer
    // transform set to distinct values near one.
    Eigen::VectorXd x = test::randomFilterState(ekf->stateIndex(), rng);
    x.segment<3>(10) *= 0.01;
    x.segment<3>(13) *= 0.1;
    x.segment<3>(16) = Eigen::Vector3d(1.01, 0.99, 1.0);
    ekf->setState(x);
    // A dense covariance makes every update couple all the states, so a mismatch in any block
    // shows up.
    ekf->setCovariance(test::randomSpd(ekf->stateSize(), test::kFilterScale * 1e-3, rng));
    // Starting the clock here makes the first predict a real 0.01 step.
    ekf->setTime(0.0);
    return ekf;
}

TEST(Stationarity, BeginAppliesZeroVelocityAndGyroBiasUpdates) {
    std::mt19937 rng(30);
    // A variance of 0 is expected to skip the gyroscope bias update, as the reference does below.
    for (double gyroBiasVariance : {1e-6, 0.0}) {
        Parameters p;
        p.odometry.stationaryGyroBiasVariance = gyroBiasVariance;
        const std::unique_ptr<EKF> ekf = movingFilter(p, rng);
        const std::unique_ptr<EKF> reference = test::copyOf(*ekf, p);
        // Entering stationarity is expected to apply the updates on the next predict, before its
        // frozen step.
        ekf->setStationary(true);
        ekf->predict(0.01, kGyro, kAcc);
        // The reference applies the same updates in the same order: zero velocity with variance
        // 1e-7, gyroscope bias from the current reading, then orientation normalisation.
        reference->zeroVelocityUpdate(1e-7);
        if (gyroBiasVariance > 0) reference->gyroBiasUpdate(kGyro, gyroBiasVariance);
        reference->normalizeOrientation(false);
        // The frozen step keeps the mean and adds only the bias noise.
        EXPECT_EQ(ekf->state(), reference->state()) << gyroBiasVariance;
        // Since the frozen step leaves the mean alone, the covariance difference is only the noise
        // that step adds.
        Eigen::MatrixXd added = ekf->covariance() - reference->covariance();
        // Up to the rounding of the entries the noise is added to.
        const double tolerance = 1e-15 * reference->covariance().diagonal().maxCoeff();
        // Gyroscope bias noise 6.25e-8·(1 − e^{−2e-7})/2e-5: the fraction is about 0.01, so each
        // of these diagonal entries grows by about 6.25e-10.
        for (int i = 10; i < 13; ++i) EXPECT_NEAR(added(i, i), 6.25e-8 * (1 - std::exp(-2e-7)) / 2e-5, tolerance);
        for (int i = 13; i < 16; ++i) EXPECT_NEAR(added(i, i), 2.5e-7, tolerance);
        // With the six bias diagonal entries removed, every other entry must match exactly.
        added.diagonal().segment<6>(10).setZero();
        EXPECT_EQ(added.cwiseAbs().maxCoeff(), 0.0) << gyroBiasVariance;
        EXPECT_NE(ekf->state().segment<3>(3), movingFilter(p, rng)->state().segment<3>(3));
    }
}

TEST(Stationarity, EndAppliesGravityGyroBiasAndZeroVelocityUpdatesFromTheAverages) {
    std::mt19937 rng(32);
    for (int stationarySteps : {1, 5}) {
        Parameters p;
        p.odometry.gyroBiasDecay = 2.0;  // makes the forgetting visible in the averages
        const std::unique_ptr<EKF> ekf = movingFilter(p, rng);
        ekf->setStationary(true);
        double weight = 0;
        Eigen::Vector3d gyroSum = Eigen::Vector3d::Zero(), accSum = Eigen::Vector3d::Zero();
        double t = 0;
        // Steps of 0.01, 0.02, … so the forgetting weights differ from step to step.
        for (int k = 1; k <= stationarySteps; ++k) {
            const double dt = 0.01 * k;
            t += dt;
            const Eigen::Vector3d gyro = kGyro * k, acc = kAcc + Eigen::Vector3d(0.01 * k, 0, 0);
            ekf->predict(t, gyro, acc);
            // Mirror of the expected averaging: add dt times the reading, then multiply weight and
            // sums by e^{−2·dt}, so each ratio is a forgetting-weighted mean.
            const double decay = std::exp(-dt * 2.0);
            weight = (weight + dt) * decay;
            gyroSum = (gyroSum + dt * gyro) * decay;
            accSum = (accSum + dt * acc) * decay;
        }
        // With one step the decay cancels: weight 0.01·e^{−0.02}, sum 0.01·e^{−0.02}·acc, so the
        // mean is the reading itself.
        if (stationarySteps == 1) {
            EXPECT_LT((accSum / weight - (kAcc + Eigen::Vector3d(0.01, 0, 0))).norm(), 1e-14);
        }
        std::unique_ptr<EKF> reference = test::copyOf(*ekf, p);
        // The reference clock is set to t so that its predict below covers the same 0.01 step.
        reference->setTime(t);
        // stationaryGravityUpdate is reached through the implementation type, not through the EKF
        // interface.
        auto& impl = dynamic_cast<odometry::EKFImplementation&>(*reference);
        // Expected order on leaving stationarity: gravity from the mean accelerometer reading,
        // gyroscope bias from the mean rate with variance 1e-6, zero velocity, normalisation, then
        // an ordinary step.
        impl.stationaryGravityUpdate(accSum / weight);
        reference->gyroBiasUpdate(gyroSum / weight, 1e-6);
        reference->zeroVelocityUpdate(1e-7);
        reference->normalizeOrientation(false);
        reference->predict(t + 0.01, kGyro, kAcc);

        // Ending stationarity makes this predict apply those updates before it steps.
        ekf->setStationary(false);
        ekf->predict(t + 0.01, kGyro, kAcc);
        EXPECT_LT(test::maxAbsDiff(ekf->state(), reference->state()), 1e-12) << stationarySteps;
        EXPECT_LT(test::maxAbsDiff(ekf->covariance(), reference->covariance()), 1e-9) << stationarySteps;
    }
}

// The gravity update against a textbook update with the finite-difference
// Jacobian of its predicted value h(x) = b − T∘ā − R(q)·(0, 0, −G).
TEST(Stationarity, GravityUpdateJacobianMatchesFiniteDifferences) {
    std::mt19937 rng(34);
    const Parameters p;
    const std::unique_ptr<EKF> ekf = movingFilter(p, rng);
    const Eigen::VectorXd x0 = ekf->state();
    const Eigen::MatrixXd P0 = ekf->covariance();
    const Eigen::Vector3d meanAcc(0.3, -0.4, 9.6);
    const double G = p.odometry.gravityMagnitude;
    // h(x) for the fixed mean reading: accelerometer bias, minus the transformed reading, minus
    // gravity rotated into the device frame.
    auto predicted = [&](const Eigen::VectorXd& x) {
        const Eigen::Vector3d T = x.segment<3>(16);
        return Eigen::VectorXd(x.segment<3>(13) - T.cwiseProduct(meanAcc) -
            util::rotationMatrix(x.segment<4>(6)) * Eigen::Vector3d(0, 0, -G));
    };
    // H is taken at x0, the point the filter linearises about.
    const Eigen::MatrixXd H = test::numericJacobian(predicted, x0);
    // The measurement is zero, so the residual is −h(x0).
    const Eigen::Vector3d residual = -predicted(x0);
    const Eigen::MatrixXd R = 1e-7 * test::kFilterScale * Eigen::Matrix3d::Identity();
    const Eigen::MatrixXd K = P0 * H.transpose() * (H * P0 * H.transpose() + R).inverse();
    dynamic_cast<odometry::EKFImplementation&>(*ekf).stationaryGravityUpdate(meanAcc);
    // Absolute tolerance on the state, and one relative to P0's largest entry on the covariance,
    // since finite differences limit the accuracy of H.
    EXPECT_LT(test::maxAbsDiff(ekf->state(), x0 + K * residual), 1e-7);
    EXPECT_LT(test::maxAbsDiff(ekf->covariance(), P0 - K * H * P0), 1e-7 * P0.cwiseAbs().maxCoeff());

    // At rest, level, unbiased and unscaled: a zero residual changes no mean.
    const std::unique_ptr<EKF> level = EKF::build(p);
    const Eigen::VectorXd y0 = level->state();
    // In the built state T∘ā = (0, 0, G) and R(q)·(0, 0, −G) = (0, 0, −G), so h = −(0, 0, G) + (0,
    // 0, G) = 0 and K·0 changes nothing.
    dynamic_cast<odometry::EKFImplementation&>(*level).stationaryGravityUpdate(Eigen::Vector3d(0, 0, G));
    EXPECT_EQ(level->state(), y0);
}

TEST(Stationarity, AveragingWithoutFreezingFailsOnlyWhenTheParametersChangeAfterBuild) {
    Parameters p;
    // The filter is expected to read the parameters after build, so the change below reaches it.
    const std::unique_ptr<EKF> ekf = EKF::build(p);
    p.odometry.freezeWhenStationary = false;  // build() refuses this combination
    // Starts the clock so that the next call takes a step.
    ekf->predict(0.0, kGyro, kAcc);
    ekf->setStationary(true);
    // The stationary step with averaging on and freezing off must throw this exact text.
    EXPECT_EQ(test::errorText([&] { ekf->predict(0.01, kGyro, kAcc); }), "Quorvane error: x:686");
}

TEST(Stationarity, WithoutAveragingTheEndOfStationarityIsAPlainStep) {
    Parameters p;
    p.odometry.stationaryImuAveraging = false;
    std::mt19937 rng(36);
    const std::unique_ptr<EKF> ekf = movingFilter(p, rng);
    ekf->setStationary(true);
    ekf->predict(0.01, kGyro, kAcc);
    ekf->predict(0.02, kGyro, kAcc);
    // Copy taken at the end of stationarity, with its clock set to the last accepted time.
    const std::unique_ptr<EKF> reference = test::copyOf(*ekf, p);
    reference->setTime(0.02);
    // With averaging off, leaving stationarity must add no update, so state and covariance equal a
    // plain step exactly.
    ekf->setStationary(false);
    ekf->predict(0.03, kGyro, kAcc);
    reference->predict(0.03, kGyro, kAcc);
    EXPECT_EQ(ekf->state(), reference->state());
    EXPECT_EQ(ekf->covariance(), reference->covariance());
}

}  // namespace
