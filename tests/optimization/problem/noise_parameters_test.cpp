/*
 * Checks how NoiseParameters is built from odometry::Parameters. The default parameters must give
 * fixed single-precision weights. The two 9x9 prior information matrices must be diagonal, with
 * the weights laid out in blocks of three. Deviations that are zero, negative or NaN must be
 * refused with an exact message that names the key, while a zero random walk stays allowed.
 */
#include "slam/optimization/problem/noise_parameters.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/error_text.hpp"
#include "parameters/parameters.hpp"

namespace {

TEST(NoiseParameters, DefaultParameters) {
    // Built from default-constructed parameters, so any change to a default value shows up as a
    // mismatch in one of the checks below.
    const slam::optimization::NoiseParameters noise{odometry::Parameters()};
    // The single-precision results of the default parameters (scale s = 109.91376).
    EXPECT_EQ(noise.reprojectionHuberThreshold, 1.5f);
    EXPECT_EQ(noise.visualNoise, 0.012f);
    EXPECT_EQ(noise.gravity, 9.819f);
    // EXPECT_FLOAT_EQ allows a few units in the last place, so these derived weights tolerate a
    // different rounding order, while the three fields above must match exactly.
    EXPECT_FLOAT_EQ(noise.imuPositionWeight, 535178.875f);
    EXPECT_FLOAT_EQ(noise.accWeight, 3.0326805f);
    EXPECT_FLOAT_EQ(noise.gyroWeight, 53.517891f);
    EXPECT_FLOAT_EQ(noise.accBiasRandomWalk, 1.0991377e-4f);
    EXPECT_FLOAT_EQ(noise.gyroBiasRandomWalk, 5.4956883e-5f);
    // These expectations are doubles compared within a relative 1e-5, e.g. 143.853 allows about
    // 0.0014 either way.
    const struct {
        float value;
        double expected;
    } rounded[] = {{noise.velocityPriorWeight, 0.0909804}, {noise.accBiasPriorWeight, 0.0909804},
        {noise.gyroBiasPriorWeight, 90.9804}, {noise.gaugeFixWeight, 143.853}, {noise.gravityPriorWeight, 0.143853},
        {noise.intrinsicsPriorWeight, 1000}, {noise.zeroVelocityWeight, 9.09804e+06}};
    for (const auto& k : rounded) EXPECT_NEAR(k.value, k.expected, 1e-5 * k.expected);
    // The gauge weight is divided in single precision.
    EXPECT_EQ(noise.gaugeFixWeight, noise.gravityPriorWeight / 0.001f);
}

TEST(NoiseParameters, PriorMatrices) {
    const slam::optimization::NoiseParameters noise{odometry::Parameters()};
    // zeroPriorMean is static and needs no parameters; it must be exactly the zero 9-vector.
    EXPECT_EQ(slam::optimization::NoiseParameters::zeroPriorMean(), (Eigen::Matrix<float, 9, 1>::Zero()));
    // The full prior weights velocity, gyroscope bias and accelerometer bias in blocks of three,
    // in that order; the velocity-only prior puts the zero-velocity weight on the first block and
    // zero on the other six.
    const Eigen::Matrix<float, 9, 9> full = noise.imuStatePriorInformation();
    const Eigen::Matrix<float, 9, 9> velocity = noise.velocityPriorInformation();
    for (int i = 0; i < 9; ++i) {
        const float expected = i < 3 ? noise.velocityPriorWeight
            : i < 6                  ? noise.gyroBiasPriorWeight
                                     : noise.accBiasPriorWeight;
        EXPECT_EQ(full(i, i), expected);
        EXPECT_EQ(velocity(i, i), i < 3 ? noise.zeroVelocityWeight : 0.0f);
    }
    // Subtracting the diagonal and taking the norm shows every off-diagonal entry is exactly zero:
    // a single nonzero coupling would make the norm positive.
    EXPECT_EQ((full - Eigen::Matrix<float, 9, 9>(full.diagonal().asDiagonal())).norm(), 0.0f);
    EXPECT_EQ((velocity - Eigen::Matrix<float, 9, 9>(velocity.diagonal().asDiagonal())).norm(), 0.0f);
}

TEST(NoiseParameters, RefusesDeviationsThatWeightsDivideBy) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        // A plain function pointer works because the lambdas capture nothing, so one loop can set
        // fields of different types, double and float alike.
        void (*set)(odometry::Parameters&, double);
        double value;
        const char* text;
    };
    const Case cases[] = {
        {[](odometry::Parameters& p, double v) { p.odometry.visualUpdateStd = v; }, 0,
            "Quorvane error: `visualUpdateStd` = 0: must be a noise level between 1e-15 and 1e+06"},
        {[](odometry::Parameters& p, double v) { p.odometry.accNoiseStd = v; }, -0.1,
            "Quorvane error: `accNoiseStd` = -0.1: must be a noise level between 1e-15 and 1e+06"},
        {[](odometry::Parameters& p, double v) { p.odometry.initialAccBiasStd = v; }, nan,
            "Quorvane error: `initialAccBiasStd` = nan: must be a noise level between 1e-15 and 1e+06"},
        {[](odometry::Parameters& p, double v) { p.slam.observationNoise = static_cast<float>(v); }, 0,
            "Quorvane error: `observationNoise` = 0: must be a noise level between 1e-15 and 1e+06"},
        {[](odometry::Parameters& p, double v) { p.slam.gaugeDivisor = static_cast<float>(v); }, 0,
            "Quorvane error: `gaugeDivisor` = 0: must be finite and positive"},
        {[](odometry::Parameters& p, double v) { p.odometry.gyroBiasRandomWalk = v; }, -1e-6,
            "Quorvane error: `gyroBiasRandomWalk` = -1e-06: must be 0 (off) or a noise level between 1e-15 and 1e+06"},
    };
    for (const Case& k : cases) {
        // A fresh default Parameters per case keeps every field but the one under test valid.
        odometry::Parameters parameters;
        k.set(parameters, k.value);
        EXPECT_THROW(slam::optimization::NoiseParameters{parameters}, std::invalid_argument);
        // The construction is run again inside a lambda given to test::errorText, and the whole
        // text is compared, so the printed value (nan, -1e-06) and the stated range are fixed too.
        EXPECT_EQ(test::errorText([&] { slam::optimization::NoiseParameters{parameters}; }), k.text);
    }
    // A zero random walk is a valid setting.
    odometry::Parameters parameters;
    // Random walks accept 0 as off, unlike the other deviations: the construction must succeed and
    // carry the 0 through unchanged.
    parameters.odometry.accBiasRandomWalk = 0;
    EXPECT_EQ(slam::optimization::NoiseParameters{parameters}.accBiasRandomWalk, 0.0f);
}

}  // namespace
