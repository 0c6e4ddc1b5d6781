/*
 * Produces reproducible simulated IMU readings along a trajectory. simulateImu checks its inputs
 * and turns the continuous noise levels into per-sample deviations. It then draws the turn-on
 * biases from their own generator and walks the biases sample by sample, adding them and white
 * noise to the exact trajectory signals. GaussianNoise makes standard normals in pairs by
 * Box-Muller, so the fixed order of draws fixes every output for a seed.
 */
#include "simulation/imu_simulator.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "simulation/value_checks.hpp"

namespace simulation {
namespace {

void requireFinite(const Eigen::Vector3d& value, const char* name) {
    if (!value.allFinite()) throw std::invalid_argument(std::string(name) + " must be finite");
}

// The seed of the turn-on biases: another stream than the noise's.
uint64_t turnOnSeed(uint64_t seed) { return seed ^ 0x9e3779b97f4a7c15ULL; }

}  // namespace

ImuNoise ImuNoise::none() {
    ImuNoise noise;
    noise.gyroNoiseDensity = 0;
    noise.accNoiseDensity = 0;
    noise.gyroBiasRandomWalk = 0;
    noise.accBiasRandomWalk = 0;
    noise.turnOnGyroBiasStd = 0;
    noise.turnOnAccBiasStd = 0;
    return noise;
}

GaussianNoise::GaussianNoise(uint64_t seed) : engine_(seed) {}

double GaussianNoise::next() {
    if (hasSpare_) {
        hasSpare_ = false;
        return spare_;
    }
    // Two uniforms on (0, 1] from the top 53 bits; u1 > 0 keeps the log finite.
    constexpr double kScale = 1.0 / 9007199254740992.0;  // 2^-53
    const double u1 = (static_cast<double>(engine_() >> 11) + 1) * kScale;
    const double u2 = static_cast<double>(engine_() >> 11) * kScale;
    const double r = std::sqrt(-2 * std::log(u1));
    // Each pair of engine outputs yields two independent normals; the sine one is kept and
    // returned by the next call without touching the engine.
    spare_ = r * std::sin(2 * M_PI * u2);
    hasSpare_ = true;
    return r * std::cos(2 * M_PI * u2);
}

Eigen::Vector3d GaussianNoise::next3() {
    Eigen::Vector3d v;
    for (int i = 0; i < 3; ++i) v(i) = next();
    return v;
}

std::vector<ImuSample> simulateImu(const Trajectory& trajectory, const ImuNoise& noise, double rateHz, double duration,
    double gravity, uint64_t seed) {
    requirePositive(rateHz, "IMU rate");
    requirePositive(duration, "duration");
    requireNonNegative(noise.gyroNoiseDensity, "gyroNoiseDensity");
    requireNonNegative(noise.accNoiseDensity, "accNoiseDensity");
    requireNonNegative(noise.gyroBiasRandomWalk, "gyroBiasRandomWalk");
    requireNonNegative(noise.accBiasRandomWalk, "accBiasRandomWalk");
    requireFinite(noise.initialGyroBias, "initialGyroBias");
    requireFinite(noise.initialAccBias, "initialAccBias");
    requireNonNegative(noise.turnOnGyroBiasStd, "turnOnGyroBiasStd");
    requireNonNegative(noise.turnOnAccBiasStd, "turnOnAccBiasStd");

    const double dt = 1 / rateHz;
    // Example: 200 Hz over 1 s gives floor(200) + 1 = 201 samples, t = 0 to 1. The epsilon catches
    // products such as 2.3 * 100 = 229.99999999999997, which would otherwise lose the last sample.
    const long count = static_cast<long>(std::floor(duration * rateHz + 1e-9)) + 1;
    // At 200 Hz the default gyro white noise is 1.7e-4 * sqrt(200), about 2.4e-3 rad/s per sample.
    const double gyroWhite = noise.gyroNoiseDensity / std::sqrt(dt);
    const double accWhite = noise.accNoiseDensity / std::sqrt(dt);
    const double gyroStep = noise.gyroBiasRandomWalk * std::sqrt(dt);
    const double accStep = noise.accBiasRandomWalk * std::sqrt(dt);

    // A separate stream, so turning the turn-on biases on or off leaves the noise draws unchanged.
    GaussianNoise turnOn(turnOnSeed(seed));
    Eigen::Vector3d gyroBias = noise.initialGyroBias + noise.turnOnGyroBiasStd * turnOn.next3();
    Eigen::Vector3d accBias = noise.initialAccBias + noise.turnOnAccBiasStd * turnOn.next3();
    GaussianNoise gaussian(seed);
    std::vector<ImuSample> samples(static_cast<size_t>(count));
    for (long i = 0; i < count; ++i) {
        ImuSample& sample = samples[static_cast<size_t>(i)];
        sample.t = static_cast<double>(i) / rateHz;
        // The first sample carries the starting bias without a step.
        if (i > 0) {
            gyroBias += gyroStep * gaussian.next3();
            accBias += accStep * gaussian.next3();
        }
        // Draw order per sample (gyro step, acc step, gyro noise, acc noise) fixes the output for
        // a seed; reordering changes every sequence.
        trajectory.imu(sample.t, gravity, sample.gyroscope, sample.accelerometer);
        sample.gyroscope += gyroBias + gyroWhite * gaussian.next3();
        sample.accelerometer += accBias + accWhite * gaussian.next3();
        sample.gyroBias = gyroBias;
        sample.accBias = accBias;
    }
    return samples;
}

}  // namespace simulation
