// IMU preintegration: the start of an interval and ignored steps; one step
// against hand-computed values (free fall, rest, bias walks, a non-unit
// orientation, the float time sum); closed forms of constant acceleration
// and constant rate; the project's simulated IMU against the true relative
// pose and velocity; the accumulated derivative, bias columns included,
// against finite differences of re-propagation; the covariance against the
// spread of noisy propagations; the noise keys against the continuous-time
// model; the single-step function.
#include "slam/optimization/imu/imu_preintegration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include <Eigen/Dense>

#include "common/numeric_diff.hpp"
#include "parameters/parameters.hpp"
#include "slam/optimization/imu_test_support.hpp"
#include "slam/optimization/problem/noise_parameters.hpp"

namespace {

using imutest::KeyFrameState;
using imutest::Step;
using imutest::Vector15;
using Matrix15 = Eigen::Matrix<double, 15, 15>;

KeyFrameState zeroStart() { return KeyFrameState{}; }

KeyFrameState someStart() {
    KeyFrameState s;
    s.pose = util::SE3(Eigen::Vector3d(1, -2, 0.5), Eigen::Quaterniond(0.9, 0.1, -0.3, 0.2).normalized());
    s.imu.velocity = Eigen::Vector3d(0.3, -0.2, 0.1);
    s.imu.gyroscopeBias = Eigen::Vector3d(0.015625, -0.0078125, 0.03125);  // exact in float
    s.imu.accelerometerBias = Eigen::Vector3d(0.0625, -0.125, 0.25);
    return s;
}

// Rotation angle between two orientations, radians.
double angleBetween(const util::SE3& a, const util::SE3& b) { return a.rotation.angularDistance(b.rotation); }

TEST(ImuPreIntegrator, StartOfAnInterval) {
    const auto p = aft::ImuPreIntegrator::build(imutest::defaultNoise());
    // Before any reset: an interval at the identity with a zero IMU state.
    Eigen::VectorXd identity = Eigen::VectorXd::Zero(16);
    identity[6] = 1;
    EXPECT_EQ(p->linearizationPoint(), identity);
    EXPECT_EQ(p->covariance(), Eigen::MatrixXd::Zero(16, 16));

    const KeyFrameState s = someStart();
    p->reset(s.pose, s.imu);
    EXPECT_FALSE(p->hasSamples());
    EXPECT_EQ(p->covariance(), Eigen::MatrixXd::Zero(16, 16));
    Eigen::VectorXd expected(16);
    expected << 0, 0, 0, s.pose.rotation.coeffs(), s.imu.velocity, s.imu.gyroscopeBias, s.imu.accelerometerBias;
    EXPECT_EQ(p->linearizationPoint(), expected);
    KeyFrameState predicted;
    p->predict(predicted.pose, predicted.imu);
    EXPECT_EQ(predicted.pose.translation, s.pose.translation);
    EXPECT_EQ(predicted.pose.rotation.coeffs(), s.pose.rotation.coeffs());
    EXPECT_EQ(predicted.imu.velocity, s.imu.velocity);
    EXPECT_EQ(predicted.imu.accelerometerBias, s.imu.accelerometerBias);
}

TEST(ImuPreIntegrator, StepsThatAreNotPositiveAndFiniteChangeNothing) {
    const auto p = aft::ImuPreIntegrator::build(imutest::defaultNoise());
    const KeyFrameState s = someStart();
    p->reset(s.pose, s.imu);
    const float measurement[6] = {0.5f, -0.2f, 0.1f, 0.3f, 0.2f, 9.5f};
    p->integrate(0.01, measurement);
    const Eigen::MatrixXd covariance = p->covariance();
    const Eigen::VectorXd state = p->linearizationPoint();
    aft::LinearImuFactor before, after;
    p->makeLinearFactor(before);
    for (double dt : {0.0, -0.01, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        p->integrate(dt, measurement);
    }
    EXPECT_EQ(p->covariance(), covariance);
    EXPECT_EQ(p->linearizationPoint(), state);
    p->makeLinearFactor(after);
    EXPECT_EQ(after.deltaTime, before.deltaTime);
    EXPECT_EQ(after.jacobian, before.jacobian);  // Φ unchanged too
}

TEST(ImuPreIntegrator, FreeFallSteps) {
    const slam::optimization::NoiseParameters noise = imutest::defaultNoise();
    const auto p = aft::ImuPreIntegrator::build(noise);
    p->reset(zeroStart().pose, zeroStart().imu);
    const float freeFall[6] = {0, 0, 0, 0, 0, 0};
    const double dt = 0.01;
    p->integrate(dt, freeFall);

    const double g = noise.gravity;
    const Eigen::VectorXd x = p->linearizationPoint();
    EXPECT_EQ(x.head<3>(), Eigen::Vector3d(0, 0, -g * dt * dt / 2));
    EXPECT_EQ(x.segment<4>(3), Eigen::Vector4d(0, 0, 0, 1));
    EXPECT_EQ(x.segment<3>(7), Eigen::Vector3d(0, 0, -g * dt));

    const auto inverseSquare = [](float w) { return 1.0 / (double(w) * double(w)); };
    const double positionRate = inverseSquare(noise.imuPositionWeight);
    const double accVariance = inverseSquare(noise.accWeight);
    const double gyroWalk = double(noise.gyroBiasRandomWalk) * noise.gyroBiasRandomWalk;
    const double accWalk = double(noise.accBiasRandomWalk) * noise.accBiasRandomWalk;
    // The accelerometer noise reaches the position within the step, as its
    // reading does: dt²/2 against dt in the velocity.
    Eigen::Matrix<double, 16, 1> diagonal;
    diagonal << Eigen::Vector3d::Constant(positionRate * dt * dt + std::pow(dt, 4) / 4 * accVariance),
        Eigen::Vector3d::Constant(0.005 * 0.005 * inverseSquare(noise.gyroWeight)), 0,
        Eigen::Vector3d::Constant(dt * dt * accVariance), Eigen::Vector3d::Constant(gyroWalk),
        Eigen::Vector3d::Constant(accWalk);
    Eigen::MatrixXd expected = diagonal.asDiagonal();
    for (int i = 0; i < 3; ++i) expected(i, 7 + i) = expected(7 + i, i) = std::pow(dt, 3) / 2 * accVariance;
    const Eigen::MatrixXd P1 = p->covariance();
    EXPECT_LT((P1 - expected).cwiseAbs().maxCoeff(), 1e-15 * diagonal.maxCoeff());

    // From the second step on, the velocity variance flows into the position.
    p->integrate(dt, freeFall);
    const Eigen::MatrixXd P2 = p->covariance();
    // The second step adds the first one's own noise (P1) and passes on the
    // accelerometer-bias walk of the first, −dt²/2 and −dt per unit bias.
    const double walk = P1(13, 13);
    EXPECT_NEAR(
        P2(0, 0), 2 * P1(0, 0) + dt * dt * P1(7, 7) + 2 * dt * P1(0, 7) + std::pow(dt, 4) / 4 * walk, 1e-12 * P2(0, 0));
    EXPECT_NEAR(P2(0, 7), 2 * P1(0, 7) + dt * P1(7, 7) + std::pow(dt, 3) / 2 * walk, 1e-12 * P2(0, 7));
    EXPECT_EQ(P2(10, 10), 2 * gyroWalk);
    EXPECT_EQ(P2(13, 13), 2 * accWalk);
    EXPECT_TRUE(p->hasSamples());
}

TEST(ImuPreIntegrator, OneStepAtRestAndWithAnyAcceleration) {
    const slam::optimization::NoiseParameters noise = imutest::defaultNoise();
    const auto p = aft::ImuPreIntegrator::build(noise);
    p->reset(zeroStart().pose, zeroStart().imu);
    const float atRest[6] = {0, 0, 0, 0, 0, noise.gravity};
    p->integrate(0.01, atRest);
    EXPECT_EQ(p->linearizationPoint().segment<3>(7), Eigen::Vector3d::Zero());

    // One step of the midpoint rule: the force turned by the orientation
    // half-way through the step, the position start + v·dt + a·dt²/2; the
    // bias diagonal grows by the squared walk whatever dt.
    const KeyFrameState s = someStart();
    for (double dt : {0.001, 0.25}) {
        p->reset(s.pose, s.imu);
        const float jolt[6] = {2, -1, 3, 40, -30, 20};
        p->integrate(dt, jolt);
        KeyFrameState out;
        p->predict(out.pose, out.imu);
        const Eigen::Vector3d theta = (Eigen::Vector3d(2, -1, 3) - s.imu.gyroscopeBias) * dt;
        const Eigen::Quaterniond halfWay =
            s.pose.rotation * Eigen::Quaterniond(Eigen::AngleAxisd(theta.norm() / 2, theta.normalized()));
        const Eigen::Vector3d a =
            halfWay * (Eigen::Vector3d(40, -30, 20) - s.imu.accelerometerBias) - Eigen::Vector3d(0, 0, noise.gravity);
        EXPECT_LT((out.imu.velocity - (s.imu.velocity + a * dt)).norm(), 1e-12 * (1 + a.norm()));
        EXPECT_LT((out.pose.translation - (s.pose.translation + s.imu.velocity * dt + a * (dt * dt / 2))).norm(),
            1e-12 * (1 + a.norm()));
        const Eigen::MatrixXd P = p->covariance();
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(P(10 + i, 10 + i), double(noise.gyroBiasRandomWalk) * noise.gyroBiasRandomWalk);
            EXPECT_EQ(P(13 + i, 13 + i), double(noise.accBiasRandomWalk) * noise.accBiasRandomWalk);
        }
    }
}

TEST(ImuPreIntegrator, NonUnitOrientationIsNotNormalised) {
    const slam::optimization::NoiseParameters noise = imutest::defaultNoise();
    const auto p = aft::ImuPreIntegrator::build(noise);
    const float measurement[6] = {0.4f, -0.3f, 0.2f, 1.0f, 2.0f, 9.0f};
    const double dt = 0.01;
    const double g = noise.gravity;
    KeyFrameState unit = someStart(), doubled = someStart();
    doubled.pose.rotation.coeffs() *= 2;
    Eigen::Vector3d force[2];
    int n = 0;
    for (const KeyFrameState& s : {unit, doubled}) {
        p->reset(s.pose, s.imu);
        p->integrate(dt, measurement);
        const Eigen::VectorXd x = p->linearizationPoint();
        // v⁺ = v + (Rot(q⁺)·f − g)·dt: the rotated specific force.
        force[n++] = (x.segment<3>(7) - s.imu.velocity) / dt + Eigen::Vector3d(0, 0, g);
        EXPECT_NEAR(x.segment<4>(3).norm(), s.pose.rotation.norm(), 1e-14);
    }
    EXPECT_LT((force[1] - 4 * force[0]).norm(), 1e-12);
}

TEST(ImuPreIntegrator, IntegratedTimeIsAFloatSum) {
    const auto p = aft::ImuPreIntegrator::build(imutest::defaultNoise());
    p->reset(someStart().pose, someStart().imu);
    const float measurement[6] = {0, 0, 0, 0, 0, 9.8f};
    p->integrate(0.01, measurement);
    p->integrate(0.02, measurement);
    aft::LinearImuFactor factor;
    p->makeLinearFactor(factor);
    EXPECT_EQ(factor.deltaTime, static_cast<float>(double(0.01f) + 0.02));
}

TEST(ImuPreIntegrator, ConstantAccelerationClosedForm) {
    // No rotation (the gyroscope reads its bias): the velocity grows
    // linearly and the position is exactly v0·T + a·T²/2.
    const slam::optimization::NoiseParameters noise = imutest::defaultNoise();
    const KeyFrameState s = someStart();
    const float measurement[6] = {float(s.imu.gyroscopeBias.x()), float(s.imu.gyroscopeBias.y()),
        float(s.imu.gyroscopeBias.z()), 0.5f, -0.25f, 10.0f};
    const Eigen::Vector3d f = Eigen::Vector3d(0.5, -0.25, 10.0) - s.imu.accelerometerBias;
    const Eigen::Vector3d a = s.pose.rotation * f - Eigen::Vector3d(0, 0, noise.gravity);
    const double dt = 0.005;
    const int n = 200;
    const double T = n * dt;
    std::vector<Step> steps(
        n, Step{dt, {measurement[0], measurement[1], measurement[2], measurement[3], measurement[4], measurement[5]}});
    const KeyFrameState end = imutest::propagate(steps, s, noise);
    EXPECT_LT((end.imu.velocity - (s.imu.velocity + a * T)).norm(), 1e-12);
    const Eigen::Vector3d expected = s.pose.translation + s.imu.velocity * T + a * (T * T / 2);
    EXPECT_LT((end.pose.translation - expected).norm(), 1e-11);
    EXPECT_EQ(end.pose.rotation.coeffs(), s.pose.rotation.coeffs());
}

TEST(ImuPreIntegrator, ConstantRateClosedForms) {
    const slam::optimization::NoiseParameters noise = imutest::defaultNoise();
    const float g = noise.gravity;
    // Spinning at rest about the vertical: an exact rotation by ω·T, and the
    // accelerometer's gravity reading cancels.
    KeyFrameState s;
    s.pose.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()));
    const int n = 400;
    const double dt = 0.005, rate = 1.5;
    const std::vector<Step> spin(n, Step{dt, {0, 0, float(rate), 0, 0, g}});
    KeyFrameState end = imutest::propagate(spin, s, noise);
    const Eigen::Quaterniond expected(Eigen::AngleAxisd(0.3 + rate * n * dt, Eigen::Vector3d::UnitZ()));
    EXPECT_LT((end.pose.rotation.coeffs() - expected.coeffs()).norm(), 1e-13);
    EXPECT_LT(end.imu.velocity.norm(), 1e-12);
    EXPECT_LT(end.pose.translation.norm(), 1e-12);

    // A circle of radius r at rate ω, the device's x axis pointing outwards:
    // the accelerometer reads (−r·ω², 0, g), the gyroscope (0, 0, ω). The
    // orientation is exact; position and velocity converge with the square
    // of the sample interval (the midpoint rule; a force turned by each
    // step's end orientation, or a position without the step's own
    // acceleration, is first order, millimetres off at 200 samples a second).
    const double r = 1.0, T = 1.0;
    KeyFrameState c;
    c.pose.translation = Eigen::Vector3d(r, 0, 0);
    c.imu.velocity = Eigen::Vector3d(0, r * rate, 0);
    double errors[2][2];
    int run = 0;
    for (int samplesPerSecond : {200, 2000}) {
        const double h = 1.0 / samplesPerSecond;
        const std::vector<Step> circle(samplesPerSecond, Step{h, {0, 0, float(rate), float(-r * rate * rate), 0, g}});
        end = imutest::propagate(circle, c, noise);
        const double angle = rate * T;
        EXPECT_LT(
            end.pose.rotation.angularDistance(Eigen::Quaterniond(Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()))),
            1e-6);
        errors[run][0] = (end.pose.translation - r * Eigen::Vector3d(std::cos(angle), std::sin(angle), 0)).norm();
        errors[run][1] = (end.imu.velocity - r * rate * Eigen::Vector3d(-std::sin(angle), std::cos(angle), 0)).norm();
        ++run;
    }
    EXPECT_LT(errors[0][0], 1e-4);
    EXPECT_LT(errors[0][1], 1e-4);
    EXPECT_LT(errors[1][0], errors[0][0] / 50);
    EXPECT_LT(errors[1][1], errors[0][1] / 50);
}

TEST(ImuPreIntegrator, SimulatedImuGivesTheTrueRelativePoseAndVelocity) {
    // Hand-held motion between key frames 0.5 s apart, biases known.
    const slam::optimization::NoiseParameters noise = imutest::defaultNoise();
    const Eigen::Vector3d gyroBias(0.01, -0.02, 0.015), accBias(0.1, -0.05, 0.08);
    double errors[2][3];
    int run = 0;
    for (double rateHz : {200.0, 2000.0}) {
        const imutest::Interval interval =
            imutest::simulatedInterval(3.0, 3.5, rateHz, gyroBias, accBias, noise.gravity);
        const KeyFrameState end = imutest::propagate(interval.steps, interval.start, noise);
        // The relative pose start^-1 * end and the velocity change.
        const util::SE3 relative = interval.start.pose.inverse() * end.pose;
        const util::SE3 trueRelative = interval.start.pose.inverse() * interval.end.pose;
        errors[run][0] = (relative.translation - trueRelative.translation).norm();
        errors[run][1] = angleBetween(relative, trueRelative);
        errors[run][2] = (end.imu.velocity - interval.end.imu.velocity).norm();
        EXPECT_EQ(end.imu.gyroscopeBias, gyroBias);
        ++run;
    }
    // First order in the sample interval.
    EXPECT_LT(errors[0][0], 0.01);
    EXPECT_LT(errors[0][1], 0.005);
    EXPECT_LT(errors[0][2], 0.03);
    for (int k = 0; k < 3; ++k) EXPECT_LT(errors[1][k], errors[0][k] / 5) << k;
}

// M(q_j)ᵀ·Φ·M(q_i), the tangent form of the accumulated derivative, from the
// whitened Jacobians: A_i = −A_j·M(q_j)ᵀ·Φ·M(q_i).
Matrix15 tangentStateJacobian(const aft::ImuPreIntegrator& p) {
    aft::ImuFactorJacobians J;
    p.jacobians(J);
    return -J.endJacobian.triangularView<Eigen::Lower>().solve(J.startJacobian);
}

// Checks the listed columns of `analytic` against finite differences of the
// end state's tangent change when the start moves along those columns.
::testing::AssertionResult columnsMatch(const Matrix15& analytic, const imutest::Interval& interval,
    const std::vector<int>& columns, test::DerivativeCheck check = {}) {
    const KeyFrameState end0 = imutest::propagate(interval.steps, interval.start);
    Eigen::MatrixXd selected(15, columns.size());
    for (std::size_t c = 0; c < columns.size(); ++c) selected.col(c) = analytic.col(columns[c]);
    const auto f = [&](const Eigen::VectorXd& x) {
        Vector15 delta = Vector15::Zero();
        for (std::size_t c = 0; c < columns.size(); ++c) delta[columns[c]] = x[c];
        return Vector15(imutest::tangentDifference(
            imutest::propagate(interval.steps, imutest::perturbed(interval.start, delta)), end0));
    };
    return test::jacobianMatches(selected, f, Eigen::VectorXd::Zero(columns.size()), check);
}

TEST(ImuPreIntegrator, AccumulatedDerivativeMatchesFiniteDifferences) {
    const slam::optimization::NoiseParameters noise = imutest::defaultNoise();
    const Eigen::Vector3d gyroBias(0.01, -0.02, 0.015), accBias(0.1, -0.05, 0.08);
    const imutest::Interval interval = imutest::simulatedInterval(3.0, 3.2, 200, gyroBias, accBias, noise.gravity);
    const auto p = aft::ImuPreIntegrator::build(noise);
    p->reset(interval.start.pose, interval.start.imu);
    imutest::integrateAll(*p, interval.steps);
    const Matrix15 T = tangentStateJacobian(*p);
    // Position, orientation, velocity and accelerometer-bias columns are exact
    // derivatives of the propagation.
    EXPECT_TRUE(columnsMatch(T, interval, {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 13, 14}));
    // The gyroscope-bias columns take the rotation step's derivative at the
    // step's start: off by O(|θ|) per step, |θ| the step's rotation angle.
    double largestAngle = 0;
    for (const Step& s : interval.steps) {
        const Eigen::Vector3d omega(s.measurement[0], s.measurement[1], s.measurement[2]);
        largestAngle = std::max(largestAngle, (omega - gyroBias).norm() * s.dt);
    }
    test::DerivativeCheck loose;
    loose.tolerance = largestAngle;
    EXPECT_TRUE(columnsMatch(T, interval, {9, 10, 11}, loose));
    EXPECT_FALSE(columnsMatch(T, interval, {9, 10, 11}, test::DerivativeCheck{0, largestAngle / 100, 1}));

    // Without rotation (the gyroscope reads its bias) they are exact too.
    imutest::Interval still = interval;
    for (Step& s : still.steps) {
        for (int i = 0; i < 3; ++i) s.measurement[i] = float(gyroBias[i]);
    }
    still.start.imu.gyroscopeBias = Eigen::Vector3d(float(gyroBias.x()), float(gyroBias.y()), float(gyroBias.z()));
    p->reset(still.start.pose, still.start.imu);
    imutest::integrateAll(*p, still.steps);
    EXPECT_TRUE(columnsMatch(tangentStateJacobian(*p), still, {9, 10, 11}));
}

TEST(ImuPreIntegrator, CovarianceMatchesMonteCarloPropagation) {
    // The end states of many propagations whose readings carry white noise
    // of the weights' deviations and whose biases walk by the random walks
    // after every sample: whitened by the factor's square-root information
    // A_j, their sample covariance is the identity up to sampling error
    // (about 0.02 per entry with 4000 draws). The accelerometer is ten times
    // quieter than by default so that the gyroscope noise's share of the
    // velocity and position spread shows.
    slam::optimization::NoiseParameters noise = imutest::defaultNoise();
    noise.accWeight *= 10;
    const Eigen::Vector3d gyroBias(0.01, -0.02, 0.015), accBias(0.1, -0.05, 0.08);
    const imutest::Interval interval = imutest::simulatedInterval(3.0, 3.2, 200, gyroBias, accBias, noise.gravity);
    const auto p = aft::ImuPreIntegrator::build(noise);
    p->reset(interval.start.pose, interval.start.imu);
    imutest::integrateAll(*p, interval.steps);
    aft::ImuFactorJacobians J;
    p->jacobians(J);
    const KeyFrameState nominal = imutest::propagate(interval.steps, interval.start, noise);

    const double gyroDeviation = 1.0 / noise.gyroWeight, accDeviation = 1.0 / noise.accWeight;
    simulation::GaussianNoise gaussian(7);
    const int draws = 4000;
    std::vector<Vector15> differences;
    Vector15 mean = Vector15::Zero();
    for (int n = 0; n < draws; ++n) {
        // A bias walk after a sample acts on the later samples like the
        // opposite change of their readings.
        Eigen::Vector3d gyroWalk = Eigen::Vector3d::Zero(), accWalk = Eigen::Vector3d::Zero();
        std::vector<Step> steps = interval.steps;
        for (Step& step : steps) {
            const Eigen::Vector3d g = gyroDeviation * gaussian.next3() - gyroWalk;
            const Eigen::Vector3d a = accDeviation * gaussian.next3() - accWalk;
            for (int i = 0; i < 3; ++i) {
                step.measurement[i] = static_cast<float>(step.measurement[i] + g[i]);
                step.measurement[3 + i] = static_cast<float>(step.measurement[3 + i] + a[i]);
            }
            gyroWalk += double(noise.gyroBiasRandomWalk) * gaussian.next3();
            accWalk += double(noise.accBiasRandomWalk) * gaussian.next3();
        }
        KeyFrameState end = imutest::propagate(steps, interval.start, noise);
        end.imu.gyroscopeBias += gyroWalk;
        end.imu.accelerometerBias += accWalk;
        differences.push_back(imutest::tangentDifference(end, nominal));
        mean += differences.back() / draws;
    }
    Matrix15 sampleCovariance = Matrix15::Zero();
    for (const Vector15& d : differences) sampleCovariance += (d - mean) * (d - mean).transpose() / (draws - 1);
    const Matrix15 whitened = J.endJacobian * sampleCovariance * J.endJacobian.transpose();
    EXPECT_LT((whitened - Matrix15::Identity()).cwiseAbs().maxCoeff(), 0.12) << whitened;
}

// The keys of the IMU noise are deviations per sample: the white noises
// enter each step as a reading's deviation times dt, the bias walks as the
// bias change of one step whatever dt is. An IMU of continuous-time
// densities (white noise n, bias walk w) sampled at r per second has the
// reading deviation n sqrt(r) and the walk step w / sqrt(r) (the
// simulator's model), and so given, the preintegrated covariance over T
// seconds is the continuous model's at every rate: bias variances w² T, and
// in free fall (no coupling through the orientation) a velocity variance
// n² T + w² T³ / 3 (the white noise and the walked bias, integrated) and an
// angle variance of the same form, the quaternion's vector part a quarter
// of it. The common noise scale multiplies every deviation alike; here it
// is 1.
TEST(ImuPreIntegrator, PerSampleDeviationsOfDensitiesGiveTheContinuousModel) {
    const double accDensity = 2e-3, gyroDensity = 1.7e-4, accWalk = 3e-3, gyroWalk = 1.9e-5, T = 2;
    const auto integrated = [&](double density, double walk) {
        return density * density * T + walk * walk * T * T * T / 3;
    };
    for (const double rate : {100.0, 200.0, 400.0}) {
        odometry::Parameters parameters;
        parameters.odometry.visualUpdateStd = 1;
        parameters.slam.observationNoise = 0.00218353f;  // s = 1
        parameters.odometry.accNoiseStd = accDensity * std::sqrt(rate);
        parameters.odometry.gyroNoiseStd = gyroDensity * std::sqrt(rate);
        parameters.odometry.accBiasRandomWalk = accWalk / std::sqrt(rate);
        parameters.odometry.gyroBiasRandomWalk = gyroWalk / std::sqrt(rate);
        const slam::optimization::NoiseParameters noise(parameters);
        ASSERT_FLOAT_EQ(1 / noise.accWeight, parameters.odometry.accNoiseStd) << "s = 1";
        const auto p = aft::ImuPreIntegrator::build(noise);
        p->reset(zeroStart().pose, zeroStart().imu);
        const float freeFall[6] = {0, 0, 0, 0, 0, 0};
        for (int i = 0; i < static_cast<int>(T * rate); ++i) p->integrate(1 / rate, freeFall);
        const Eigen::MatrixXd P = p->covariance();
        // The noises are stored as float weights and walks; the walked bias
        // integrates as a sum over the steps, 1.5 / (T r) short of T³ / 3.
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(P(10 + k, 10 + k), gyroWalk * gyroWalk * T, 1e-6 * gyroWalk * gyroWalk * T) << rate;
            EXPECT_NEAR(P(13 + k, 13 + k), accWalk * accWalk * T, 1e-6 * accWalk * accWalk * T) << rate;
            EXPECT_NEAR(P(7 + k, 7 + k), integrated(accDensity, accWalk), 0.01 * integrated(accDensity, accWalk))
                << rate;
            EXPECT_NEAR(
                P(3 + k, 3 + k), integrated(gyroDensity, gyroWalk) / 4, 0.01 * integrated(gyroDensity, gyroWalk) / 4)
                << rate;
        }
    }
}

TEST(IntegrateImuSample, FollowsThePreintegratorsMotionModel) {
    const slam::optimization::NoiseParameters noise = imutest::defaultNoise();
    const imutest::Interval interval = imutest::simulatedInterval(
        2.0, 2.5, 200, Eigen::Vector3d(0.01, 0, -0.01), Eigen::Vector3d(0.1, 0, 0), noise.gravity);
    KeyFrameState single = interval.start;
    for (const Step& s : interval.steps) {
        aft::integrateImuSample(single.pose, single.imu, s.dt, s.measurement.data(), noise);
    }
    aft::integrateImuSample(single.pose, single.imu, -0.01, interval.steps[0].measurement.data(), noise);
    aft::integrateImuSample(
        single.pose, single.imu, std::numeric_limits<double>::quiet_NaN(), interval.steps[0].measurement.data(), noise);
    const KeyFrameState preintegrated = imutest::propagate(interval.steps, interval.start, noise);
    // The rotation steps differ by single-precision rounding only.
    EXPECT_LT((single.pose.translation - preintegrated.pose.translation).norm(), 1e-5);
    EXPECT_LT((single.imu.velocity - preintegrated.imu.velocity).norm(), 1e-5);
    EXPECT_LT(angleBetween(single.pose, preintegrated.pose), 1e-5);

    // Tiny and small angles, both sides of the series switch at 1e-5 rad,
    // agree with the half-angle quaternion.
    for (double angle : {1e-7, 0.99e-5, 1.01e-5, 1e-3}) {
        KeyFrameState s;
        const float measurement[6] = {float(angle / 0.01), 0, 0, 0, 0, noise.gravity};
        aft::integrateImuSample(s.pose, s.imu, 0.01, measurement, noise);
        const double theta = double(float(float(angle / 0.01) * 0.01f));
        EXPECT_NEAR(s.pose.rotation.x(), std::sin(theta / 2), 1e-7 * theta) << angle;
        EXPECT_NEAR(s.pose.rotation.w(), std::cos(theta / 2), 1e-7) << angle;
    }
}

}  // namespace
