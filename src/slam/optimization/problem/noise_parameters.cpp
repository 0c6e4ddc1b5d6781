/*
 * Builds the optimisation noise record from the parameter record. Every noise level is validated
 * before any weight is computed, so a bad key throws before a field is set. The weights are then
 * derived from one common scale s: most are 1/(s·level), the random walks are s·level, and all are
 * rounded to float.
 */
#include "slam/optimization/problem/noise_parameters.hpp"

#include <algorithm>

#include "parameters/parameter_checks.hpp"
#include "parameters/parameters.hpp"

namespace slam {
namespace optimization {
namespace {

// The single-precision constant of the noise scale, widened.
constexpr double kNoiseScaleUnit = static_cast<double>(0.00218353f);

// A noise level some weight is made of (a random walk may be 0: a constant
// bias), checked as the configuration's load checks it.
double level(const char* key, double value) {
    // Throws for a level the configuration's load would reject; returning the value unchanged lets
    // each level be checked and read in one expression.
    odometry::checkNoiseLevel(key, value);
    return value;
}

}  // namespace

NoiseParameters::NoiseParameters(const odometry::Parameters& parameters) {
    const odometry::ParametersOdometry& main = parameters.odometry;
    const odometry::ParametersSlam& slamGroup = parameters.slam;
    const double visualUpdateStd = level("visualUpdateStd", main.visualUpdateStd);
    const double accNoise = level("accNoiseStd", main.accNoiseStd);
    const double gyroNoise = level("gyroNoiseStd", main.gyroNoiseStd);
    const double accWalk = level("accBiasRandomWalk", main.accBiasRandomWalk);
    const double gyroWalk = level("gyroBiasRandomWalk", main.gyroBiasRandomWalk);
    const double velocityStd = level("initialVelocityStd", main.initialVelocityStd);
    const double accBiasStd = level("initialAccBiasStd", main.initialAccBiasStd);
    const double gyroBiasStd = level("initialGyroBiasStd", main.initialGyroBiasStd);
    const double orientationStd = level("initialOrientationStd", main.initialOrientationStd);
    const double zeroVelocityStd = level("visualStationarityVelocityVariance", main.visualStationarityVelocityVariance);
    // These two are only checked; the weights below read the same fields directly.
    level("observationNoise", slamGroup.observationNoise);
    odometry::checkFinitePositive("gaugeDivisor", slamGroup.gaugeDivisor);
    level("intrinsicsPriorStd", slamGroup.intrinsicsPriorStd);

    reprojectionHuberThreshold = slamGroup.reprojectionHuberThreshold;
    visualNoise = slamGroup.observationNoise;
    gravity = static_cast<float>(main.gravityMagnitude);
    // s is rounded to float before being widened, so every weight below uses the float-rounded
    // scale.
    const double s = static_cast<float>(double(visualNoise) / (visualUpdateStd * kNoiseScaleUnit));
    // The smaller of the two sensor noises sets the position weight, and that product is rounded
    // to float before 1e4 is divided by it.
    imuPositionWeight = static_cast<float>(1e4 / double(static_cast<float>(s * std::min(accNoise, gyroNoise))));
    accWeight = static_cast<float>(1 / (s * accNoise));
    gyroWeight = static_cast<float>(1 / (s * gyroNoise));
    accBiasRandomWalk = static_cast<float>(s * accWalk);
    gyroBiasRandomWalk = static_cast<float>(s * gyroWalk);
    velocityPriorWeight = static_cast<float>(1 / (s * velocityStd));
    accBiasPriorWeight = static_cast<float>(1 / (s * accBiasStd * 1000));
    gyroBiasPriorWeight = static_cast<float>(1 / (s * gyroBiasStd));
    gravityPriorWeight = static_cast<float>(0.5 / (s * orientationStd));
    // gravityPriorWeight is already a float here, so this division is single precision and must
    // stay after the line that sets it.
    gaugeFixWeight = gravityPriorWeight / slamGroup.gaugeDivisor;  // in float
    // Unlike the other weights, this one is not divided by s.
    intrinsicsPriorWeight = static_cast<float>(1 / double(slamGroup.intrinsicsPriorStd));
    zeroVelocityWeight = static_cast<float>(1 / (s * zeroVelocityStd));
}

Eigen::Matrix<float, 9, 1> NoiseParameters::zeroPriorMean() { return Eigen::Matrix<float, 9, 1>::Zero(); }

Eigen::Matrix<float, 9, 9> NoiseParameters::imuStatePriorInformation() const {
    Eigen::Matrix<float, 9, 1> diagonal;
    diagonal << Eigen::Vector3f::Constant(velocityPriorWeight), Eigen::Vector3f::Constant(gyroBiasPriorWeight),
        Eigen::Vector3f::Constant(accBiasPriorWeight);
    return diagonal.asDiagonal();
}

Eigen::Matrix<float, 9, 9> NoiseParameters::velocityPriorInformation() const {
    Eigen::Matrix<float, 9, 9> W = Eigen::Matrix<float, 9, 9>::Zero();
    // Only the velocity rows are weighted; the bias rows of W·x stay zero whatever the biases are.
    W.diagonal().head<3>().setConstant(zeroVelocityWeight);
    return W;
}

}  // namespace optimization
}  // namespace slam
