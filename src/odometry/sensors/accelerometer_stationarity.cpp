/*
 * Decides, reading by reading, whether the device is at rest from the accelerometer. add feeds
 * each axis into its own Window, which keeps a ring of the last N previous values and steps and
 * refits a line through them on every reading once full. isStationary then combines the three
 * latest fits against the two thresholds. Windows are sized once in the constructor and never
 * grow.
 */
#include "odometry/sensors/accelerometer_stationarity.hpp"

#include <cmath>
#include <stdexcept>

#include "parameters/parameter_checks.hpp"
#include "parameters/parameters.hpp"
#include "util/error.hpp"

namespace odometry {

AccelerometerStationarity::AccelerometerStationarity(const Parameters& parameters)
    : tValueThreshold_(parameters.odometry.imuStationarityLogThreshold),
      deviationThreshold_(parameters.odometry.imuStationarityThreshold) {
    const double window = parameters.odometry.imuStationarityWindow;
    // The negated range test also refuses NaN; a fractional window is truncated below, e.g. 10.7
    // gives 10 slots.
    if (!(window >= 3 && window <= 1e6)) {
        refuseParameter("imuStationarityWindow", parameterText(window), "must lie in [3, 1e6]");
    }
    const std::size_t n = static_cast<std::size_t>(window);
    for (Window& w : windows_) {
        w.previousValues.assign(n, 0.0);
        w.differences.assign(n, 0.0);
    }
}

void AccelerometerStationarity::add(const Eigen::Vector3d& accelerometer) {
    for (int axis = 0; axis < 3; ++axis) windows_[static_cast<std::size_t>(axis)].add(accelerometer[axis]);
}

bool AccelerometerStationarity::isStationary() const {
    for (const Window& w : windows_) {
        // Written so that a NaN statistic never passes.
        if (!w.fitted || !(w.tValue < tValueThreshold_) || !(w.standardDeviation < deviationThreshold_)) return false;
    }
    return true;
}

void AccelerometerStationarity::Window::add(double x) {
    // The first reading has no step yet, so it is only kept as x₋; this is why N steps need N + 1
    // readings.
    if (!hasPrevious) {
        hasPrevious = true;
        previous = x;
        return;
    }
    const std::size_t n = previousValues.size();
    previousValues[position] = previous;
    differences[position] = x - previous;
    position = (position + 1) % n;
    if (count < n) ++count;
    previous = x;
    // Once full, count stays at N and every further reading refits over the newest N steps.
    if (count == n) fit();
}

void AccelerometerStationarity::Window::fit() {
    const double n = static_cast<double>(previousValues.size());
    double meanX = 0, meanY = 0;
    for (std::size_t i = 0; i < previousValues.size(); ++i) {
        meanX += previousValues[i];
        meanY += differences[i];
    }
    meanX /= n;
    meanY /= n;
    double sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < previousValues.size(); ++i) {
        const double dx = previousValues[i] - meanX;
        sxx += dx * dx;
        sxy += dx * (differences[i] - meanY);
    }
    fitted = true;
    // Computed before the slope check, so a window of equal values still reports deviation 0 while
    // its NaN t-value keeps isStationary false.
    standardDeviation = std::sqrt(sxx / (n - 1));
    if (!(sxx > 0)) {
        tValue = NAN;
        return;
    }
    // Δ = c·x₋ + b by least squares.
    const double c = sxy / sxx;
    const double b = meanY - c * meanX;
    double residuals = 0;
    for (std::size_t i = 0; i < previousValues.size(); ++i) {
        const double r = differences[i] - (c * previousValues[i] + b);
        residuals += r * r;
    }
    const double se = std::sqrt((residuals / (n - 2)) / sxx);
    tValue = c / se;
}

}  // namespace odometry
