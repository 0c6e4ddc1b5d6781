// A simulated run: an analytic 6-DoF trajectory, its 200 Hz IMU with white
// noise at the configured deviations, 10 Hz trail poses and 1 Hz position
// fixes. The filter's errors must agree with its covariance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include "common/random_draws.hpp"
#include "odometry/filter/ekf.hpp"
#include "parameters/parameters.hpp"
#include "util/rotation.hpp"

namespace {

using odometry::EKF;
using odometry::Parameters;

constexpr double kG = 9.819;

// Smooth ground truth: world_R_imu = Rz(ψ)·Ry(θ)·Rx(φ), every term with its
// analytic derivatives.
struct Truth {
    Eigen::Vector3d position(double t) const {
        return Eigen::Vector3d(2 * std::sin(0.5 * t), 1.5 * std::sin(0.3 * t + 1), 0.5 * std::sin(0.7 * t));
    }
    Eigen::Vector3d velocity(double t) const {
        return Eigen::Vector3d(std::cos(0.5 * t), 0.45 * std::cos(0.3 * t + 1), 0.35 * std::cos(0.7 * t));
    }
    Eigen::Vector3d acceleration(double t) const {
        return Eigen::Vector3d(-0.5 * std::sin(0.5 * t), -0.135 * std::sin(0.3 * t + 1), -0.245 * std::sin(0.7 * t));
    }
    // Yaw ψ, pitch θ, roll φ and their rates.
    void angles(double t, Eigen::Vector3d& a, Eigen::Vector3d& rate) const {
        a = Eigen::Vector3d(0.5 * std::sin(0.25 * t) + 0.3, 0.2 * std::sin(0.4 * t), 0.15 * std::sin(0.35 * t + 0.5));
        rate = Eigen::Vector3d(0.125 * std::cos(0.25 * t), 0.08 * std::cos(0.4 * t), 0.0525 * std::cos(0.35 * t + 0.5));
    }
    Eigen::Matrix3d world_R_imu(double t) const {
        Eigen::Vector3d a, rate;
        angles(t, a, rate);
        return (Eigen::AngleAxisd(a[0], Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(a[1], Eigen::Vector3d::UnitY()) *
            Eigen::AngleAxisd(a[2], Eigen::Vector3d::UnitX()))
            .toRotationMatrix();
    }
    // Body rates of the Z-Y-X angles.
    Eigen::Vector3d angularVelocity(double t) const {
        Eigen::Vector3d a, r;
        angles(t, a, r);
        const double st = std::sin(a[1]), ct = std::cos(a[1]), sp = std::sin(a[2]), cp = std::cos(a[2]);
        return Eigen::Vector3d(r[2] - r[0] * st, r[1] * cp + r[0] * ct * sp, -r[1] * sp + r[0] * ct * cp);
    }
    // The filter's orientation: imu_R_world as a (w, x, y, z) quaternion.
    Eigen::Vector4d orientation(double t) const {
        return util::quaternionFromRotationMatrix(world_R_imu(t).transpose()).normalized();
    }
    Eigen::Vector3d specificForce(double t) const {
        return world_R_imu(t).transpose() * (acceleration(t) + Eigen::Vector3d(0, 0, kG));
    }
};

TEST(Consistency, TruthHasConsistentDerivatives) {
    const Truth truth;
    const double t = 3.7, h = 1e-5;
    EXPECT_LT(((truth.position(t + h) - truth.position(t - h)) / (2 * h) - truth.velocity(t)).norm(), 1e-8);
    EXPECT_LT(((truth.velocity(t + h) - truth.velocity(t - h)) / (2 * h) - truth.acceleration(t)).norm(), 1e-8);
    // d/dt world_R_imu = world_R_imu·[ω]×.
    const Eigen::Matrix3d dR = (truth.world_R_imu(t + h) - truth.world_R_imu(t - h)) / (2 * h);
    const Eigen::Matrix3d skew = truth.world_R_imu(t).transpose() * dR;
    const Eigen::Vector3d w(skew(2, 1), skew(0, 2), skew(1, 0));
    EXPECT_LT((w - truth.angularVelocity(t)).norm(), 1e-8);
}

struct RunResult {
    double neesSum = 0;
    int fixes = 0;
    // Position components of the current pose and of the trail slots, and how
    // many of them lie beyond 3σ; the largest |error| / σ.
    int checks = 0, outside = 0, slotChecks = 0, slotOutside = 0;
    double largest = 0;
};

RunResult simulate(unsigned seed, double duration) {
    Parameters p;
    p.odometry.initialOrientationStd = 1e-3;
    const double s = p.odometry.noiseScale * p.odometry.noiseScale;
    const double accStd = p.odometry.accNoiseStd, gyroStd = p.odometry.gyroNoiseStd, fixStd = 0.05;
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal;
    auto noise3 = [&](double sigma) -> Eigen::Vector3d { return test::drawVector3(normal, rng) * sigma; };

    const Truth truth;
    const std::unique_ptr<EKF> ekf = EKF::build(p);
    // Initial errors and biases drawn from the filter's own prior.
    const double velocityStd = 0.5;  // stored as given: √(0.25/s) = 1 mm/s physical
    Eigen::Vector3d gyroBias = noise3(p.odometry.initialGyroBiasStd);
    Eigen::Vector3d accBias = noise3(p.odometry.initialAccBiasStd);
    // The orientation prior perturbs q ⊗ (1, δ) with roll and pitch parts of
    // deviation initialOrientationStd and a heading part √initialHeadingVarianceScale
    // times smaller (and next to nothing along q itself).
    Eigen::Vector3d e = noise3(p.odometry.initialOrientationStd);
    e[2] *= std::sqrt(p.odometry.initialHeadingVarianceScale);
    const Eigen::Vector4d q0 = util::quaternionProduct(truth.orientation(0), Eigen::Vector4d(1, e[0], e[1], e[2]));
    ekf->initialize(truth.position(0) + noise3(p.odometry.initialPositionStd), q0.normalized(),
        truth.velocity(0) + noise3(velocityStd / p.odometry.noiseScale), false, velocityStd);

    const double dt = 0.005;
    const int steps = static_cast<int>(std::lround(duration / dt));
    RunResult result;
    ekf->predict(0.0, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
    for (int k = 1; k <= steps; ++k) {
        const double t = k * dt, mid = t - dt / 2;
        // The biases walk as the filter models them: the accelerometer bias
        // (no decay) by its random-walk deviation per step, the gyroscope bias
        // by that deviation times √dt.
        accBias += noise3(p.odometry.accBiasRandomWalk);
        gyroBias += noise3(p.odometry.gyroBiasRandomWalk * std::sqrt(dt));
        // Readings at the middle of the step: the filter holds them constant over it.
        const Eigen::Vector3d gyro = truth.angularVelocity(mid) + gyroBias + noise3(gyroStd);
        const Eigen::Vector3d acc = truth.specificForce(mid) + accBias + noise3(accStd);
        ekf->predict(t, gyro, acc);
        ekf->normalizeOrientation(true);
        if (k % 20 == 0) ekf->augmentPoseTrail(-1);  // 10 Hz
        if (k % 200 != 0) continue;                  // 1 Hz fixes

        const Eigen::Vector3d error = ekf->position() - truth.position(t);
        const Eigen::Matrix3d covariance = ekf->positionCovariance() / s;
        for (int i = 0; i < 3; ++i) {
            const double normalized = std::abs(error[i]) / std::sqrt(covariance(i, i));
            ++result.checks;
            if (normalized > 3) ++result.outside;
            result.largest = std::max(result.largest, normalized);
        }
        result.neesSum += error.dot(covariance.ldlt().solve(error));
        ++result.fixes;
        // Trail slot j holds the pose at trailTime(j).
        for (int j = 0; j + 1 < ekf->trailTimeStampCount(); ++j) {
            const double tj = ekf->trailTime(j);
            EXPECT_NEAR(std::fmod(tj + 1e-9, 0.1), 0.0, 1e-6);
            const Eigen::Vector3d slotError = ekf->trailPosition(j) - truth.position(tj);
            const int pj = ekf->stateIndex().positionIndex(j);
            for (int i = 0; i < 3; ++i) {
                const double normalized = std::abs(slotError[i]) / std::sqrt(ekf->covariance()(pj + i, pj + i) / s);
                ++result.slotChecks;
                if (normalized > 3) ++result.slotOutside;
                result.largest = std::max(result.largest, normalized);
            }
            const Eigen::Matrix3d Rdiff =
                util::rotationMatrix(ekf->trailOrientation(j)) * truth.world_R_imu(tj);  // ≈ I
            EXPECT_LT((Rdiff - Eigen::Matrix3d::Identity()).norm(), 0.01) << "seed " << seed << " slot " << j;
        }
        ekf->positionUpdate(truth.position(t) + noise3(fixStd), fixStd * fixStd * Eigen::Matrix3d::Identity(), -1);
        if (k % 2000 == 0) {
            EXPECT_TRUE(ekf->isPositiveSemiDefinite()) << "seed " << seed << " t " << t;
        }
    }
    EXPECT_TRUE(ekf->isPositiveSemiDefinite()) << "seed " << seed;
    return result;
}

TEST(Consistency, SimulatedRunsMatchTheirCovariance) {
    constexpr int kRuns = 24;
    RunResult all;
    std::vector<double> runAverages;
    for (unsigned seed = 1; seed <= kRuns; ++seed) {
        const RunResult run = simulate(seed, 30.0);
        ASSERT_EQ(run.fixes, 30);
        runAverages.push_back(run.neesSum / run.fixes);
        all.checks += run.checks;
        all.outside += run.outside;
        all.slotChecks += run.slotChecks;
        all.slotOutside += run.slotOutside;
        all.largest = std::max(all.largest, run.largest);
    }
    // A Gaussian component lies beyond 3σ 0.27 % of the time; allow 1 %, and
    // nothing beyond 4.5σ.
    EXPECT_LE(all.outside, all.checks / 100);
    EXPECT_LE(all.slotOutside, all.slotChecks / 100);
    EXPECT_LT(all.largest, 4.5);
    std::printf("beyond 3 sigma: %d of %d current, %d of %d trail components; largest %.2f sigma\n", all.outside,
        all.checks, all.slotOutside, all.slotChecks, all.largest);
    // The position NEES of a consistent filter averages 3. The errors of one
    // run's fixes are correlated (the filter's error drifts slowly), so its
    // 30 NEES values are not 90 independent degrees of freedom: the runs are
    // the independent samples. Their mean must lie within three standard
    // errors, taken from the runs' own spread, of 3.
    double mean = 0;
    for (double a : runAverages) mean += a / kRuns;
    double variance = 0;
    for (double a : runAverages) variance += (a - mean) * (a - mean) / (kRuns - 1);
    const double standardError = std::sqrt(variance / kRuns);
    EXPECT_LT(std::abs(mean - 3.0), 3 * standardError) << "mean position NEES " << mean;
    EXPECT_LT(standardError, 0.5) << "the runs spread too much to judge";
    std::printf("mean position NEES %.3f, standard error %.3f over %d runs\n", mean, standardError, kRuns);
}

}  // namespace
