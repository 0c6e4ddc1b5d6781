// Checks of parameter values that no later stage could use: every load ends
// with them, and a component built from a record set up in code repeats the
// checks of its own keys. A refused value throws std::invalid_argument whose
// text names the key, the value and the constraint it breaks.
#ifndef QUORVANE_ODOMETRY_PARAMETERS_PARAMETER_CHECKS_HPP
#define QUORVANE_ODOMETRY_PARAMETERS_PARAMETER_CHECKS_HPP

#include "parameters/parameters.hpp"

namespace odometry {

// Every check below.
void checkParameterValues(const Parameters& parameters);

// Single checks for a component's own keys.
void checkAtLeast(const char* key, long long value, long long minimum);
void checkFiniteNonNegative(const char* key, double value);

// The IMU pairing and the sample synchroniser: queue sizes, the window and
// the latency.
void checkSampleInputParameters(const Parameters& parameters);

// The auxiliary sensors: the IMU anomaly counts.
void checkAuxiliarySensorParameters(const Parameters& parameters);

// The output queue: with smoothOutputCorrections, outputSmoothingRate must be
// finite and positive (the fade of a correction lasts the time between two
// back-end outputs divided by it).
void checkOutputQueueParameters(const Parameters& parameters);

// The tracking-quality estimator: keyframeInterval (its frame stride), the
// accumulator maximum and the timing scales.
void checkTrackingQualityParameters(const Parameters& parameters);

// VIO initialisation: a fixed initPoseAcceleration must give a direction.
void checkInitializationParameters(const Parameters& parameters);

// Lidar scan processing: lidarExclusionSector holds no value or exactly three
// (azimuth from, azimuth to, range); lidarColumnStep is at least 1.
void checkLidarParameters(const Parameters& parameters);

}  // namespace odometry

#endif
