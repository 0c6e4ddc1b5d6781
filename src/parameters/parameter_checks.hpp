// Checks of parameter values that no later stage could use: every load ends
// with them, and a component built from a record set up in code repeats the
// checks of its own keys. A refused value throws std::invalid_argument with
// the one text every check uses, "Quorvane error: `key` = value: the
// constraint", e.g. "Quorvane error: `frameQueueSize` = 0: must be at least 1".
#ifndef QUORVANE_PARAMETERS_PARAMETER_CHECKS_HPP
#define QUORVANE_PARAMETERS_PARAMETER_CHECKS_HPP

#include <string>
#include <vector>

#include "parameters/parameters.hpp"

namespace odometry {

// Throws the refusal of `key`; `value` as the check prints it.
[[noreturn]] void refuseParameter(const std::string& key, const std::string& value, const std::string& constraint);
// A number as the refusals print it (%g).
std::string parameterText(double value);

// Every check below.
void checkParameterValues(const Parameters& parameters);

// Single checks for a component's own keys.
void checkAtLeast(const char* key, long long value, long long minimum);
void checkFiniteNonNegative(const char* key, double value);
void checkFinitePositive(const char* key, double value);
// A mode: one of 0 .. count - 1 ("must be 0, 1 or 2").
void checkMode(const char* key, long long value, int count);

// The IMU pairing and the sample synchroniser: queue sizes, the window and
// the latency; and what watches the input: the least IMU rate and the
// longest stretch without a frame output.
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

// Noise levels: every float or double key whose name speaks of noise, a
// standard deviation, a variance, a covariance, a sigma or a random walk is
// a level between kMinNoiseLevel and kMaxNoiseLevel. A covariance or weight
// made of a zero or negative level is singular or meaningless, a NaN leaves
// every filter value NaN, an absurd level overflows the covariances and
// one below the minimum underflows them (its square in single precision
// stays a normal number). Only the keys whose 0, or whose values <= 0, mean
// "off" (a state block left out, a constant bias, an update or a test
// switched off) take those values too.
constexpr double kMinNoiseLevel = 1e-15;
constexpr double kMaxNoiseLevel = 1e6;
void checkNoiseLevel(const char* key, double value);
void checkNoiseParameters(const Parameters& parameters);

// The camera trail's slots: cameraTrailTailSlots and cameraTrailMiddleSlots
// are at least 0 and cameraTrailLength exceeds their sum (the dense part of
// the trail keeps at least one slot).
void checkTrailSlots(const Parameters& parameters);

// The tracker: maxTracks is at least 1 (no track could ever be kept).
void checkTrackerParameters(const Parameters& parameters);

// The camera-IMU time shift: finite and at most kMaxCameraTimeShiftSeconds
// in size (far larger ones match frames to IMU data of another moment, so
// that most or all frames are dropped).
constexpr double kMaxCameraTimeShiftSeconds = 0.5;
void checkCameraTimeShift(const char* key, double seconds);

// The longest pause in the IMU data the odometry bridges: a longer one ends
// its tracking, and the sliding window integrates no IMU step across it.
constexpr double kUnbridgeableImuGapSeconds = 0.25;

// Lidar scan processing: lidarExclusionSector holds no value or exactly three
// (azimuth from, azimuth to, range); lidarColumnStep is at least 1.
void checkLidarParameters(const Parameters& parameters);

// The keys of the filter's SLAM hand-off that the sliding-window back end
// never reads (the feedback into the filter, the alignment threshold, the
// key-frame candidates and the waiting for results; its SLAM takes the
// window's news every slamSyncPeriod frames): those set away from their
// defaults while aftBackEndEnabled is set, in definition order. Empty
// without the window.
std::vector<std::string> keysWithoutEffectBehindTheWindow(const Parameters& parameters);

}  // namespace odometry

#endif
