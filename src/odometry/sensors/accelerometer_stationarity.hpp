// Stationarity of the device from the accelerometer alone.
#ifndef QUORVANE_ODOMETRY_SENSORS_ACCELEROMETER_STATIONARITY_HPP
#define QUORVANE_ODOMETRY_SENSORS_ACCELEROMETER_STATIONARITY_HPP

#include <array>
#include <cstddef>
#include <vector>

#include <Eigen/Core>

namespace odometry {

struct Parameters;

// At rest an accelerometer reading only wobbles about a fixed value, so each
// step Δ = x − x₋ pulls back towards it: a least-squares fit Δ = c·x₋ + b
// over the last N steps gives a clearly negative slope c, and the readings
// spread little. Per axis the fit's slope is compared by its t-value c / se,
// se = √((Σ residual² / (N − 2)) / Σ (x₋ − mean x₋)²), with
// `imuStationarityLogThreshold`, and the sample standard deviation of the N
// previous values with `imuStationarityThreshold`; the device is stationary
// when both are below their thresholds on all three axes. Nothing is
// reported until every axis has N + 1 readings (N = `imuStationarityWindow`,
// truncated). A window whose previous values are all equal has no slope and
// counts as not stationary.
//
// Allocates only at construction. One owner, one thread.
class AccelerometerStationarity {
public:
    // Throws std::invalid_argument naming `imuStationarityWindow` when the
    // window holds fewer than 3 readings (the fit needs N − 2 > 0).
    explicit AccelerometerStationarity(const Parameters& parameters);

    void add(const Eigen::Vector3d& accelerometer);
    bool isStationary() const;

private:
    struct Window {
        bool hasPrevious = false;
        double previous = 0;  // x₋
        std::vector<double> previousValues;
        std::vector<double> differences;
        std::size_t position = 0;
        std::size_t count = 0;
        // Of the last fit, valid once count = N.
        double tValue = 0;
        double standardDeviation = 0;
        bool fitted = false;

        void add(double x);
        void fit();
    };

    double tValueThreshold_;
    double deviationThreshold_;
    std::array<Window, 3> windows_;
};

}  // namespace odometry

#endif
