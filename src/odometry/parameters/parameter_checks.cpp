/*
 * Validates values of the odometry parameter group and throws std::invalid_argument on the first
 * value out of range, with a message of the form "key = value, constraint". checkParameterValues
 * runs the four group checks in a fixed order, so once an earlier group throws, later groups are
 * not examined. Every check only reads the parameters.
 */
#include "odometry/parameters/parameter_checks.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace odometry {

namespace {

void refuse(const char* key, const std::string& value, const char* constraint) {
    throw std::invalid_argument(util::format("%s = %s, %s", key, value.c_str(), constraint));
}

// Compares as long long, so integer fields widen without loss; e.g. frameQueueSize 0 against
// minimum 1 gives "frameQueueSize = 0, must be at least 1".
void atLeast(const char* key, long long value, long long minimum) {
    if (value < minimum) refuse(key, std::to_string(value), util::format("must be at least %lld", minimum).c_str());
}

void finiteNonNegative(const char* key, double value) {
    // The negated form makes NaN fail too, since every comparison with NaN is false.
    if (!(std::isfinite(value) && value >= 0))
        refuse(key, util::format("%g", value), "must be finite and non-negative");
}

void finitePositive(const char* key, double value) {
    if (!(std::isfinite(value) && value > 0)) refuse(key, util::format("%g", value), "must be finite and positive");
}

}  // namespace

void checkSampleInputParameters(const Parameters& parameters) {
    const ParametersOdometry& p = parameters.odometry;
    atLeast("imuSyncBufferSize", p.imuSyncBufferSize, 0);
    atLeast("frameQueueSize", p.frameQueueSize, 1);
    atLeast("sampleQueueSize", p.sampleQueueSize, 0);
    atLeast("lidarQueueSize", p.lidarQueueSize, 0);
    atLeast("triggerQueueSize", p.triggerQueueSize, 0);
    atLeast("externalSampleQueueSize", p.externalSampleQueueSize, 0);
    finiteNonNegative("sampleSyncWindowSeconds", p.sampleSyncWindowSeconds);
    finiteNonNegative("sampleSyncLatencySeconds", p.sampleSyncLatencySeconds);
}

void checkTrackingQualityParameters(const Parameters& parameters) {
    const ParametersOdometry& p = parameters.odometry;
    atLeast("keyframeInterval", p.keyframeInterval, 1);
    finitePositive("trackingStatusAccumulatorMax", p.trackingStatusAccumulatorMax);
    finitePositive("trackingStatusTimingGapScale", p.trackingStatusTimingGapScale);
    finitePositive("trackingStatusTimingRecoverySeconds", p.trackingStatusTimingRecoverySeconds);
}

void checkInitializationParameters(const Parameters& parameters) {
    const std::vector<double>& g = parameters.odometry.initPoseAcceleration;
    // Only a three-value vector is checked; an empty one or any other size passes here.
    if (g.size() != 3) return;
    const double squaredNorm = g[0] * g[0] + g[1] * g[1] + g[2] * g[2];
    // An overflowing square, e.g. from components near 1e200, gives infinity and is refused, as is
    // the zero vector, which has no direction.
    if (!(std::isfinite(squaredNorm) && squaredNorm > 0)) {
        refuse("initPoseAcceleration", util::format("[%g, %g, %g]", g[0], g[1], g[2]), "must give a direction");
    }
}

void checkLidarParameters(const Parameters& parameters) {
    const std::vector<double>& sector = parameters.odometry.lidarExclusionSector;
    if (sector.size() != 0 && sector.size() != 3) {
        refuse("lidarExclusionSector", util::format("%zu values", sector.size()),
            "needs no value or exactly three (azimuth from, azimuth to, range)");
    }
    atLeast("lidarColumnStep", parameters.odometry.lidarColumnStep, 1);
}

void checkParameterValues(const Parameters& parameters) {
    checkSampleInputParameters(parameters);
    checkTrackingQualityParameters(parameters);
    checkInitializationParameters(parameters);
    checkLidarParameters(parameters);
}

}  // namespace odometry
