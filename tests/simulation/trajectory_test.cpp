#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "common/numeric_diff.hpp"
#include "simulation/imu_simulator.hpp"
#include "simulation/room.hpp"
#include "simulation/trajectory.hpp"

namespace {

using simulation::Trajectory;
using simulation::TrajectoryState;

constexpr double kGravity = 9.819;

Eigen::VectorXd scalar(double t) { return Eigen::VectorXd::Constant(1, t); }

// The default motion, the same started from rest (0.4 s still, full
// motion 0.6 s later), the lively motion with its quick yaw turns, and the
// take-off.
std::vector<Trajectory> trajectories() {
    simulation::TrajectoryParameters fromRest;
    fromRest.restSeconds = 0.4;
    fromRest.rampSeconds = 0.6;
    return {Trajectory(), Trajectory(fromRest), Trajectory(simulation::TrajectoryParameters::lively()),
        Trajectory(simulation::TrajectoryParameters::takeOff())};
}

// Velocity, acceleration and angular velocity against central differences of
// position, velocity and orientation.
TEST(Trajectory, DerivativesMatchFiniteDifferences) {
    for (const Trajectory& trajectory : trajectories()) {
        for (double t : {0.0, 0.37, 0.45, 0.7, 0.95, 1.0, 1.3, 1.55, 1.7, 1.98, 2.2, 4.2, 9.99, 17.5}) {
            const TrajectoryState s = trajectory.state(t);
            const auto position = [&](const Eigen::VectorXd& x) -> Eigen::VectorXd {
                return trajectory.state(x(0)).world_p_imu;
            };
            const auto velocity = [&](const Eigen::VectorXd& x) -> Eigen::VectorXd {
                return trajectory.state(x(0)).world_v_imu;
            };
            const auto orientation = [&](const Eigen::VectorXd& x) -> Eigen::VectorXd {
                return trajectory.state(x(0)).world_q_imu.coeffs();
            };
            EXPECT_LT(test::maxAbsDiff(test::numericJacobian(position, scalar(t), 1e-5), s.world_v_imu), 1e-8) << t;
            EXPECT_LT(test::maxAbsDiff(test::numericJacobian(velocity, scalar(t), 1e-5), s.world_a_imu), 1e-7) << t;
            // omega = 2 vec(q^* dq/dt).
            Eigen::Quaterniond dq;
            dq.coeffs() = test::numericJacobian(orientation, scalar(t), 1e-5);
            const Eigen::Vector3d omega = 2 * (s.world_q_imu.conjugate() * dq).vec();
            EXPECT_LT(test::maxAbsDiff(omega, s.omega_imu), 1e-8) << t;
            EXPECT_NEAR(s.world_q_imu.norm(), 1.0, 1e-14);
        }
    }
}

// Integrating the exact 200 Hz IMU from the true initial state reproduces the
// trajectory: RK4 with step 2 dt, the middle sample at the half step.
TEST(Trajectory, ExactImuIntegratesToTrajectory) {
    for (const Trajectory& trajectory : trajectories()) {
        const double rate = 200, duration = 10;
        const auto samples =
            simulation::simulateImu(trajectory, simulation::ImuNoise::none(), rate, duration, kGravity, 1);
        ASSERT_EQ(samples.size(), 2001u);

        struct State {
            Eigen::Vector4d q;  // world_q_imu coefficients x, y, z, w
            Eigen::Vector3d v;
            Eigen::Vector3d p;
        };
        const Eigen::Vector3d world_g(0, 0, -kGravity);
        // d/dt of the state at IMU reading `s`: q' = q (0, omega) / 2,
        // v' = R(q) f + g, p' = v.
        const auto derivative = [&](const State& x, const simulation::ImuSample& s) {
            Eigen::Quaterniond q;
            q.coeffs() = x.q;
            const Eigen::Quaterniond omega(0, s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z());
            State d;
            d.q = 0.5 * (q * omega).coeffs();
            d.v = q.normalized() * s.accelerometer + world_g;
            d.p = x.v;
            return d;
        };
        const auto step = [](const State& x, const State& d, double h) {
            return State{x.q + h * d.q, x.v + h * d.v, x.p + h * d.p};
        };

        const TrajectoryState start = trajectory.state(0);
        State x{start.world_q_imu.coeffs(), start.world_v_imu, start.world_p_imu};
        const double h = 2 / rate;
        for (size_t i = 0; i + 2 < samples.size(); i += 2) {
            const State k1 = derivative(x, samples[i]);
            const State k2 = derivative(step(x, k1, h / 2), samples[i + 1]);
            const State k3 = derivative(step(x, k2, h / 2), samples[i + 1]);
            const State k4 = derivative(step(x, k3, h), samples[i + 2]);
            x.q += h / 6 * (k1.q + 2 * k2.q + 2 * k3.q + k4.q);
            x.v += h / 6 * (k1.v + 2 * k2.v + 2 * k3.v + k4.v);
            x.p += h / 6 * (k1.p + 2 * k2.p + 2 * k3.p + k4.p);
            x.q.normalize();
        }
        const TrajectoryState end = trajectory.state(duration);
        Eigen::Quaterniond q;
        q.coeffs() = x.q;
        EXPECT_LT((x.p - end.world_p_imu).norm(), 1e-3);
        EXPECT_LT((x.v - end.world_v_imu).norm(), 1e-4);
        EXPECT_LT(q.angularDistance(end.world_q_imu), 1e-5);
    }
}

// Started from rest, the device is still (no velocity, acceleration or
// rotation) until the ramp begins and then joins the default motion, shifted
// by half the ramp.
TEST(Trajectory, StartFromRest) {
    const Trajectory moving;
    const Trajectory fromRest = trajectories()[1];
    for (double t : {0.0, 0.2, 0.4}) {
        const TrajectoryState s = fromRest.state(t);
        EXPECT_EQ(s.world_v_imu.norm(), 0.0) << t;
        EXPECT_EQ(s.world_a_imu.norm(), 0.0) << t;
        EXPECT_EQ(s.omega_imu.norm(), 0.0) << t;
        EXPECT_EQ(s.world_p_imu, moving.state(0).world_p_imu);
    }
    for (double t : {1.0, 3.7}) {
        const TrajectoryState a = fromRest.state(t), b = moving.state(t - 0.7);
        EXPECT_LT((a.world_p_imu - b.world_p_imu).norm(), 1e-12) << t;
        EXPECT_LT((a.world_a_imu - b.world_a_imu).norm(), 1e-12) << t;
        EXPECT_LT((a.omega_imu - b.omega_imu).norm(), 1e-12) << t;
    }
}

// The take-off: still and 1 m below the path until 1 s; then rising onto the
// path with an upward acceleration of 2.1 m/s^2 on average over the first
// 0.8 s (8 pi / (3 pi 1.6^2) = 2.08) peaking at 4.25 m/s^2 (10.88 / 1.6^2),
// braking after, while turning; after 2.6 s it is the default motion started
// from rest with a 1 s ramp.
TEST(Trajectory, TakeOff) {
    const Trajectory takeOff(simulation::TrajectoryParameters::takeOff());
    simulation::TrajectoryParameters fromRest;
    fromRest.restSeconds = 1;
    fromRest.rampSeconds = 1;
    const Trajectory path(fromRest);
    for (double t : {0.0, 0.5, 1.0}) {
        const TrajectoryState s = takeOff.state(t);
        EXPECT_EQ(s.world_v_imu.norm(), 0.0) << t;
        EXPECT_EQ(s.world_a_imu.norm(), 0.0) << t;
        EXPECT_EQ(s.omega_imu.norm(), 0.0) << t;
        EXPECT_NEAR(s.world_p_imu.z(), path.state(t).world_p_imu.z() - 1.0, 1e-15);
    }
    double peak = 0, sum = 0;
    int n = 0;
    for (double t = 1.0005; t < 1.8; t += 0.001, ++n) {
        const double lift = takeOff.state(t).world_a_imu.z() - path.state(t).world_a_imu.z();
        EXPECT_GE(lift, 0.0) << t;
        peak = std::max(peak, lift);
        sum += lift;
    }
    EXPECT_NEAR(peak, 4.25, 0.01);
    EXPECT_NEAR(sum / n, 2.08, 0.01);
    const TrajectoryState top = takeOff.state(1.8);
    EXPECT_NEAR(top.world_v_imu.z() - path.state(1.8).world_v_imu.z(), 2 * 1.0 / 1.6 * 4.0 / 3, 1e-9);
    EXPECT_GT(takeOff.state(1.4).omega_imu.norm(), 0.05);
    for (double t : {2.6, 3.0, 9.0}) {
        const TrajectoryState a = takeOff.state(t), b = path.state(t);
        EXPECT_LT((a.world_p_imu - b.world_p_imu).norm(), 1e-12) << t;
        EXPECT_LT((a.world_v_imu - b.world_v_imu).norm(), 1e-12) << t;
        EXPECT_LT((a.world_a_imu - b.world_a_imu).norm(), 1e-12) << t;
    }
}

// The default motion stays a metre away from every face of the default room
// and is lively from the start: accelerations of a few m/s^2 and rotation
// about every axis within the first second.
TEST(Trajectory, DefaultMotionStaysInsideTheRoomAndIsLively) {
    const Trajectory trajectory;
    const simulation::RoomParameters room;
    double maxAcceleration = 0;
    Eigen::Array3d firstSecondOmega2 = Eigen::Array3d::Zero();
    double firstSecondAcceleration2 = 0;
    int firstSecondCount = 0;
    for (int i = 0; i <= 60 * 200; ++i) {
        const double t = i / 200.0;
        const TrajectoryState s = trajectory.state(t);
        EXPECT_GT((s.world_p_imu - room.min).minCoeff(), 1.0) << t;
        EXPECT_GT((room.max - s.world_p_imu).minCoeff(), 1.0) << t;
        maxAcceleration = std::max(maxAcceleration, s.world_a_imu.norm());
        if (t <= 1.0) {
            firstSecondOmega2 += s.omega_imu.array().square();
            firstSecondAcceleration2 += s.world_a_imu.squaredNorm();
            ++firstSecondCount;
        }
    }
    EXPECT_LT(maxAcceleration, 10.0);
    EXPECT_GT(std::sqrt(firstSecondAcceleration2 / firstSecondCount), 1.0);
    EXPECT_GT((firstSecondOmega2 / firstSecondCount).sqrt().minCoeff(), 0.1);
}

// The lively motion stays clear of the default room's faces, turns its yaw
// quickly and alternately (each turn undone by the next), and accelerates
// more than the default motion, though within hand-held limits.
TEST(Trajectory, LivelyMotionTurnsQuicklyInsideTheRoom) {
    const simulation::TrajectoryParameters parameters = simulation::TrajectoryParameters::lively();
    const Trajectory lively(parameters);
    simulation::TrajectoryParameters withoutTurns = parameters;
    withoutTurns.yawTurns.clear();
    const Trajectory smooth(withoutTurns);
    const simulation::RoomParameters room;
    double maxAcceleration = 0, maxTurnRate = 0;
    for (int i = 0; i <= 60 * 200; ++i) {
        const double t = i / 200.0;
        const TrajectoryState s = lively.state(t);
        EXPECT_GT((s.world_p_imu - room.min).minCoeff(), 0.8) << t;
        EXPECT_GT((room.max - s.world_p_imu).minCoeff(), 0.8) << t;
        maxAcceleration = std::max(maxAcceleration, s.world_a_imu.norm());
        // The turns' own yaw rate: the difference to the motion without them.
        const Eigen::Vector3d world_omega = s.world_q_imu * s.omega_imu;
        const TrajectoryState r = smooth.state(t);
        maxTurnRate = std::max(maxTurnRate, std::abs(world_omega.z() - (r.world_q_imu * r.omega_imu).z()));
    }
    EXPECT_GT(maxAcceleration, 6.0);
    EXPECT_LT(maxAcceleration, 15.0);
    EXPECT_NEAR(maxTurnRate, 1.875 * 0.6 / 0.5, 0.01);  // the smoothstep's peak rate
    // Half way through the first turn, after it, and after the second one.
    const auto yawOffset = [&](double t) {
        const Eigen::Quaterniond q = smooth.state(t).world_q_imu.conjugate() * lively.state(t).world_q_imu;
        return Eigen::AngleAxisd(q).angle();
    };
    EXPECT_NEAR(yawOffset(1.75), 0.3, 1e-9);
    EXPECT_NEAR(yawOffset(2.5), 0.6, 1e-9);
    EXPECT_NEAR(yawOffset(4.6), 0.0, 1e-9);
}

// The returning motion leaves its start for the far side of the room and
// comes back to it every minute, clear of the default room's faces.
TEST(Trajectory, ReturningMotionComesBackToItsStartEveryMinute) {
    const Trajectory returning(simulation::TrajectoryParameters::returning());
    const simulation::RoomParameters room;
    const Eigen::Vector3d start = returning.state(0).world_p_imu;
    double farthest = 0;
    for (int i = 0; i <= 120 * 50; ++i) {
        const double t = i / 50.0;
        const Eigen::Vector3d p = returning.state(t).world_p_imu;
        EXPECT_GT((p - room.min).minCoeff(), 1.2) << t;
        EXPECT_GT((room.max - p).minCoeff(), 1.2) << t;
        farthest = std::max(farthest, (p - start).norm());
    }
    EXPECT_GT(farthest, 4.5);
    for (const double t : {60.0, 120.0}) EXPECT_LT((returning.state(t).world_p_imu - start).norm(), 0.6) << t;
}

// Without noise the samples are the exact signals; at rest a level IMU reads
// (0, 0, +g).
TEST(Imu, ExactSamplesAreTheTrajectorysSignals) {
    simulation::TrajectoryParameters still;
    still.loopRadii.setZero();
    still.loopPeriod = 0;
    for (auto& channel : still.wobble) channel.clear();
    const auto samples = simulation::simulateImu(Trajectory(still), simulation::ImuNoise::none(), 100, 1, kGravity, 3);
    ASSERT_EQ(samples.size(), 101u);
    for (const auto& s : samples) {
        EXPECT_EQ(s.gyroscope, Eigen::Vector3d::Zero());
        EXPECT_LT((s.accelerometer - Eigen::Vector3d(0, 0, kGravity)).norm(), 1e-12);
    }
    EXPECT_DOUBLE_EQ(samples[37].t, 0.37);
}

// White noise and bias steps have the configured levels; the same seed gives
// the same samples, another seed others.
TEST(Imu, NoiseLevelsAndSeed) {
    const Trajectory trajectory;
    simulation::ImuNoise noise;
    noise.initialGyroBias = Eigen::Vector3d(0.01, -0.02, 0.005);
    noise.initialAccBias = Eigen::Vector3d(0.1, 0.05, -0.08);
    const double rate = 200, dt = 1 / rate;
    const auto samples = simulation::simulateImu(trajectory, noise, rate, 20, kGravity, 42);
    EXPECT_EQ(samples.front().gyroBias, noise.initialGyroBias);
    EXPECT_EQ(samples.front().accBias, noise.initialAccBias);

    double gyroWhite2 = 0, accWhite2 = 0, gyroStep2 = 0, accStep2 = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        Eigen::Vector3d gyro, acc;
        trajectory.imu(samples[i].t, kGravity, gyro, acc);
        gyroWhite2 += (samples[i].gyroscope - gyro - samples[i].gyroBias).squaredNorm();
        accWhite2 += (samples[i].accelerometer - acc - samples[i].accBias).squaredNorm();
        if (i > 0) {
            gyroStep2 += (samples[i].gyroBias - samples[i - 1].gyroBias).squaredNorm();
            accStep2 += (samples[i].accBias - samples[i - 1].accBias).squaredNorm();
        }
    }
    const double n = 3.0 * samples.size(), steps = 3.0 * (samples.size() - 1);
    EXPECT_NEAR(std::sqrt(gyroWhite2 / n), noise.gyroNoiseDensity / std::sqrt(dt),
        0.03 * noise.gyroNoiseDensity / std::sqrt(dt));
    EXPECT_NEAR(
        std::sqrt(accWhite2 / n), noise.accNoiseDensity / std::sqrt(dt), 0.03 * noise.accNoiseDensity / std::sqrt(dt));
    EXPECT_NEAR(std::sqrt(gyroStep2 / steps), noise.gyroBiasRandomWalk * std::sqrt(dt),
        0.03 * noise.gyroBiasRandomWalk * std::sqrt(dt));
    EXPECT_NEAR(std::sqrt(accStep2 / steps), noise.accBiasRandomWalk * std::sqrt(dt),
        0.03 * noise.accBiasRandomWalk * std::sqrt(dt));

    const auto again = simulation::simulateImu(trajectory, noise, rate, 20, kGravity, 42);
    const auto other = simulation::simulateImu(trajectory, noise, rate, 20, kGravity, 43);
    bool same = true, differs = false;
    for (size_t i = 0; i < samples.size(); ++i) {
        same = same && samples[i].gyroscope == again[i].gyroscope && samples[i].accelerometer == again[i].accelerometer;
        differs = differs || samples[i].gyroscope != other[i].gyroscope;
    }
    EXPECT_TRUE(same);
    EXPECT_TRUE(differs);
}

// Turn-on biases: per axis normal numbers of the given deviations, a new
// draw for every seed (checked over 4000 seeds), added to the initial biases;
// the white noise and the bias walk are those of the same seed without them.
TEST(Imu, TurnOnBiasesAreDrawnPerSeedBesideTheNoise) {
    const Trajectory trajectory;
    simulation::ImuNoise noise;
    noise.initialGyroBias = Eigen::Vector3d(0.01, -0.02, 0.005);
    noise.initialAccBias = Eigen::Vector3d(0.1, 0.05, -0.08);
    simulation::ImuNoise turnOn = noise;
    turnOn.turnOnGyroBiasStd = 0.003;
    turnOn.turnOnAccBiasStd = 0.03;
    const int seeds = 4000;
    Eigen::Vector3d gyroSum = Eigen::Vector3d::Zero(), accSum = Eigen::Vector3d::Zero();
    Eigen::Vector3d gyroSquares = Eigen::Vector3d::Zero(), accSquares = Eigen::Vector3d::Zero();
    for (int seed = 1; seed <= seeds; ++seed) {
        const auto without = simulation::simulateImu(trajectory, noise, 200, 0.01, kGravity, seed);
        const auto with = simulation::simulateImu(trajectory, turnOn, 200, 0.01, kGravity, seed);
        ASSERT_EQ(with.size(), 3u);
        const Eigen::Vector3d gyro = with[0].gyroBias - noise.initialGyroBias;
        const Eigen::Vector3d acc = with[0].accBias - noise.initialAccBias;
        for (size_t i = 0; i < with.size(); ++i) {
            ASSERT_LT((with[i].gyroscope - without[i].gyroscope - gyro).norm(), 1e-15) << seed;
            ASSERT_LT((with[i].accelerometer - without[i].accelerometer - acc).norm(), 1e-14) << seed;
            ASSERT_LT((with[i].gyroBias - without[i].gyroBias - gyro).norm(), 1e-15) << seed;
        }
        gyroSum += gyro;
        accSum += acc;
        gyroSquares += gyro.cwiseAbs2();
        accSquares += acc.cwiseAbs2();
    }
    // The mean's standard error is 1.6 % of the deviation, the deviation's 1.1 %.
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(gyroSum(k) / seeds, 0, 0.06 * 0.003) << k;
        EXPECT_NEAR(accSum(k) / seeds, 0, 0.06 * 0.03) << k;
        EXPECT_NEAR(std::sqrt(gyroSquares(k) / seeds), 0.003, 0.045 * 0.003) << k;
        EXPECT_NEAR(std::sqrt(accSquares(k) / seeds), 0.03, 0.045 * 0.03) << k;
    }
    const auto first = simulation::simulateImu(trajectory, turnOn, 200, 0.01, kGravity, 1);
    const auto second = simulation::simulateImu(trajectory, turnOn, 200, 0.01, kGravity, 2);
    EXPECT_NE(first[0].gyroBias, second[0].gyroBias);
}

TEST(Imu, RefusesBadArguments) {
    const Trajectory trajectory;
    const auto run = [&](const simulation::ImuNoise& noise, double rate, double duration) {
        simulation::simulateImu(trajectory, noise, rate, duration, kGravity, 1);
    };
    simulation::ImuNoise negative;
    negative.accNoiseDensity = -1;
    simulation::ImuNoise nanBias;
    nanBias.initialGyroBias.x() = NAN;
    simulation::ImuNoise negativeTurnOn;
    negativeTurnOn.turnOnAccBiasStd = -0.01;
    EXPECT_THROW(run(simulation::ImuNoise(), 0, 1), std::invalid_argument);
    EXPECT_THROW(run(simulation::ImuNoise(), 200, -1), std::invalid_argument);
    EXPECT_THROW(run(simulation::ImuNoise(), NAN, 1), std::invalid_argument);
    EXPECT_THROW(run(negative, 200, 1), std::invalid_argument);
    EXPECT_THROW(run(nanBias, 200, 1), std::invalid_argument);
    EXPECT_THROW(run(negativeTurnOn, 200, 1), std::invalid_argument);
}

}  // namespace
