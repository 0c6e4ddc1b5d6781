// IMU samples of a trajectory: exact signals plus white noise and a bias that
// walks randomly, reproducible for a seed.
#ifndef QUORVANE_SIMULATION_IMU_SIMULATOR_HPP
#define QUORVANE_SIMULATION_IMU_SIMULATOR_HPP

#include <cstdint>
#include <random>
#include <vector>

#include <Eigen/Core>

#include "simulation/trajectory.hpp"

namespace simulation {

// Continuous-time noise levels (a MEMS IMU of the ADIS16448 class by
// default). At sample interval dt the white noise has the standard deviation
// density / sqrt(dt), and the bias takes a step of standard deviation
// randomWalk * sqrt(dt) between consecutive samples. The bias starts at the
// initial value plus a turn-on bias, different at every start of a real IMU:
// per axis a normal number of the turn-on deviation (0 by default: none).
struct ImuNoise {
    double gyroNoiseDensity = 1.7e-4;                           // rad/s/sqrt(Hz)
    double accNoiseDensity = 2.0e-3;                            // m/s^2/sqrt(Hz)
    double gyroBiasRandomWalk = 1.9e-5;                         // rad/s^2/sqrt(Hz)
    double accBiasRandomWalk = 3.0e-3;                          // m/s^3/sqrt(Hz)
    Eigen::Vector3d initialGyroBias = Eigen::Vector3d::Zero();  // rad/s
    Eigen::Vector3d initialAccBias = Eigen::Vector3d::Zero();   // m/s^2
    double turnOnGyroBiasStd = 0;                               // rad/s
    double turnOnAccBiasStd = 0;                                // m/s^2

    // All levels and biases zero: the samples are the exact signals.
    static ImuNoise none();
};

// One IMU reading: gyroscope (rad/s) and accelerometer (m/s^2) in the IMU
// frame, and the biases they contain.
struct ImuSample {
    double t = 0;
    Eigen::Vector3d gyroscope = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometer = Eigen::Vector3d::Zero();
    Eigen::Vector3d gyroBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d accBias = Eigen::Vector3d::Zero();
};

// Samples at times i / rateHz for i = 0 .. floor(duration * rateHz) (both
// ends included), gravity (0, 0, -gravity). Reading = exact signal + bias +
// white noise; the bias starts at the initial value plus the turn-on bias and
// walks from sample to sample. The noise comes from one generator seeded with
// `seed`, drawn in a fixed order, so equal arguments give equal samples on
// every platform; the turn-on biases come from a second one seeded from
// `seed`, so that they leave the noise as it is without them.
// Throws std::invalid_argument for a rate or duration that is not positive
// and finite, or a negative or non-finite noise level.
std::vector<ImuSample> simulateImu(
    const Trajectory& trajectory, const ImuNoise& noise, double rateHz, double duration, double gravity, uint64_t seed);

// Standard normal numbers from a 64-bit Mersenne twister by the Box-Muller
// transform: the same sequence for a seed on every platform (unlike
// std::normal_distribution, whose algorithm the standard leaves open).
class GaussianNoise {
public:
    explicit GaussianNoise(uint64_t seed);
    double next();
    Eigen::Vector3d next3();

private:
    std::mt19937_64 engine_;  // its output sequence is fixed by the standard
    bool hasSpare_ = false;
    double spare_ = 0;
};

}  // namespace simulation

#endif
