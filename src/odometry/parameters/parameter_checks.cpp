#include "odometry/parameters/parameter_checks.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "util/error.hpp"

namespace odometry {

namespace {

void refuse(const char* key, const std::string& value, const char* constraint) {
    throw std::invalid_argument(util::format("%s = %s, %s", key, value.c_str(), constraint));
}

}  // namespace

void checkAtLeast(const char* key, long long value, long long minimum) {
    if (value < minimum) refuse(key, std::to_string(value), util::format("must be at least %lld", minimum).c_str());
}

void checkFiniteNonNegative(const char* key, double value) {
    if (!(std::isfinite(value) && value >= 0)) {
        refuse(key, util::format("%g", value), "must be finite and non-negative");
    }
}

void checkSampleInputParameters(const Parameters& parameters) {
    const ParametersOdometry& p = parameters.odometry;
    checkAtLeast("imuSyncBufferSize", p.imuSyncBufferSize, 0);
    checkAtLeast("frameQueueSize", p.frameQueueSize, 1);
    checkAtLeast("sampleQueueSize", p.sampleQueueSize, 0);
    checkAtLeast("lidarQueueSize", p.lidarQueueSize, 0);
    checkAtLeast("triggerQueueSize", p.triggerQueueSize, 0);
    checkAtLeast("externalSampleQueueSize", p.externalSampleQueueSize, 0);
    checkFiniteNonNegative("sampleSyncWindowSeconds", p.sampleSyncWindowSeconds);
    checkFiniteNonNegative("sampleSyncLatencySeconds", p.sampleSyncLatencySeconds);
}

void checkAuxiliarySensorParameters(const Parameters& parameters) {
    const ParametersOdometry& p = parameters.odometry;
    checkAtLeast("gyroscopeAnomalyCount", p.gyroscopeAnomalyCount, 0);
    checkAtLeast("accelerometerAnomalyCount", p.accelerometerAnomalyCount, 0);
}

void checkParameterValues(const Parameters& parameters) {
    checkSampleInputParameters(parameters);
    checkAuxiliarySensorParameters(parameters);
}

}  // namespace odometry
