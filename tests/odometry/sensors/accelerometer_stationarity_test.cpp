// Stationarity from the accelerometer: the slope test of the reading steps
// and the spread of the readings, per axis.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include <Eigen/Dense>

#include "common/error_text.hpp"
#include "common/random_draws.hpp"
#include "odometry/sensors/accelerometer_stationarity.hpp"
#include "parameters/parameters.hpp"

namespace {

using odometry::AccelerometerStationarity;
using odometry::Parameters;

// Readings around a level with white noise of deviation `sigma`.
std::vector<Eigen::Vector3d> restingReadings(int count, double sigma, unsigned seed) {
    // A fixed seed makes the readings, and so the exact t-values the threshold tests rely on, the
    // same on every run.
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    std::vector<Eigen::Vector3d> readings;
    // Each axis gets independent noise around its own level (0.1, -0.2, 9.8).
    for (int i = 0; i < count; ++i) readings.push_back(Eigen::Vector3d(0.1, -0.2, 9.8) + test::drawVector3(noise, rng));
    return readings;
}

// The slope's t-value by ordinary least squares of Δ on [x₋, 1], the
// standard error from σ̂²·(XᵀX)⁻¹ — an independent route to the same figure.
double referenceTValue(const std::vector<double>& x) {
    // n counts the steps between readings: 21 readings give 20 rows.
    const int n = static_cast<int>(x.size()) - 1;
    Eigen::MatrixXd X(n, 2);
    Eigen::VectorXd d(n);
    for (int i = 0; i < n; ++i) {
        X(i, 0) = x[i];
        X(i, 1) = 1;
        d[i] = x[i + 1] - x[i];
    }
    // Regresses each step on the level before it plus a constant; `beta[0]` is the slope,
    // `beta[1]` the intercept.
    const Eigen::Vector2d beta = X.colPivHouseholderQr().solve(d);
    // Two fitted parameters leave n - 2 degrees of freedom: 18 for 21 readings.
    const double sigma2 = (d - X * beta).squaredNorm() / (n - 2);
    const Eigen::Matrix2d covariance = sigma2 * (X.transpose() * X).inverse();
    // The slope divided by its standard error, with the sign kept, so a negative slope gives a
    // negative t.
    return beta[0] / std::sqrt(covariance(0, 0));
}

TEST(AccelerometerStationarity, ReportsOnlyOnceEveryAxisHasAFullWindow) {
    Parameters p;  // window 50
    AccelerometerStationarity detector(p);
    const auto readings = restingReadings(60, 0.005, 1);
    for (int i = 0; i < 60; ++i) {
        detector.add(readings[i]);
        // The expectation turns true at i = 50, after the 51st reading, one more than the default
        // window of 50.
        EXPECT_EQ(detector.isStationary(), i >= 50) << "after " << i + 1 << " readings";
    }
}

TEST(AccelerometerStationarity, SlopeThresholdMatchesAnIndependentFit) {
    Parameters p;
    p.odometry.imuStationarityWindow = 20;
    const auto readings = restingReadings(21, 0.005, 7);
    // The decision is governed by the least stationary axis: the largest t.
    double tMax = -1e9;
    for (int axis = 0; axis < 3; ++axis) {
        std::vector<double> x;
        for (const auto& r : readings) x.push_back(r[axis]);
        tMax = std::max(tMax, referenceTValue(x));
    }
    // Thresholds 1e-6 above and below the reference maximum bracket it. The detector's own t must
    // agree with the independent fit to within 1e-6, and above-threshold must mean not stationary.
    for (double offset : {1e-6, -1e-6}) {
        p.odometry.imuStationarityLogThreshold = tMax + offset;
        AccelerometerStationarity detector(p);
        for (const auto& r : readings) detector.add(r);
        EXPECT_EQ(detector.isStationary(), offset > 0) << offset;
    }
}

TEST(AccelerometerStationarity, MotionOrSpreadOnAnyAxisIsNotStationary) {
    Parameters p;
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, 0.005);
    struct Case {
        const char* name;
        std::function<Eigen::Vector3d(int)> reading;
        bool stationary;
    };
    // Declared outside the lambda so the drift case accumulates a random walk on x across its 51
    // calls.
    double walk = 0;
    // All the lambdas draw from one shared rng by reference, so each case's readings depend on the
    // cases run before it.
    const Case cases[] = {
        {"resting", [&](int) -> Eigen::Vector3d { return Eigen::Vector3d(0, 0, 9.8) + test::drawVector3(noise, rng); },
            true},
        {"one axis drifts",
            [&](int) {
                walk += noise(rng);
                const Eigen::Vector2d yz = test::drawVector2(noise, rng);
                return Eigen::Vector3d(walk, yz.x(), 9.8 + yz.y());
            },
            false},
        {"one axis ramps",
            [&](int i) {
                const Eigen::Vector2d xz = test::drawVector2(noise, rng);
                // y rises 0.01 per reading, 0.5 over the 51 readings, while x and z stay noisy
                // around a level.
                return Eigen::Vector3d(xz.x(), 0.01 * i, 9.8 + xz.y());
            },
            false},
        {"noise spread above the threshold",
            [&](int) {
                const Eigen::Vector3d d = test::drawVector3(noise, rng);
                // Scaling z by 20 gives it a deviation of 0.1 against 0.005 on x and y. The
                // expected result shows this spread is over the default threshold.
                return Eigen::Vector3d(d.x(), d.y(), 9.8 + 20 * d.z());
            },
            false},
        {"no variation at all", [](int) { return Eigen::Vector3d(0, 0, 9.8); }, false},
    };
    for (const Case& c : cases) {
        AccelerometerStationarity detector(p);
        // 51 readings: enough, per the first test, for the default window of 50 to report.
        for (int i = 0; i < 51; ++i) detector.add(c.reading(i));
        EXPECT_EQ(detector.isStationary(), c.stationary) << c.name;
    }
}

TEST(AccelerometerStationarity, RefusesWindowsTooSmallForTheFit) {
    Parameters p;
    p.odometry.imuStationarityWindow = 2.9;
    // The message prints 2.9, so the window is checked as a real number, not truncated to 3.
    EXPECT_EQ(test::errorText([&] { AccelerometerStationarity detector(p); }),
        "Quorvane error: `imuStationarityWindow` = 2.9: must lie in [3, 1e6]");
    p.odometry.imuStationarityWindow = 3;
    // The lower bound 3 itself is accepted; the interval in the message is closed.
    EXPECT_NO_THROW(AccelerometerStationarity detector(p));
}

}  // namespace
