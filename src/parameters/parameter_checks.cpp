#include "parameters/parameter_checks.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "parameters/parameter_table.hpp"
#include "util/error.hpp"

namespace odometry {

void refuseParameter(const std::string& key, const std::string& value, const std::string& constraint) {
    throw std::invalid_argument("`" + key + "` = " + value + ": " + constraint);
}

std::string parameterText(double value) { return util::format("%g", value); }

void checkAtLeast(const char* key, long long value, long long minimum) {
    if (value < minimum) refuseParameter(key, std::to_string(value), util::format("must be at least %lld", minimum));
}

void checkFiniteNonNegative(const char* key, double value) {
    if (!(std::isfinite(value) && value >= 0)) {
        refuseParameter(key, parameterText(value), "must be finite and non-negative");
    }
}

void checkFinitePositive(const char* key, double value) {
    if (!(std::isfinite(value) && value > 0)) refuseParameter(key, parameterText(value), "must be finite and positive");
}

void checkMode(const char* key, long long value, int count) {
    if (value >= 0 && value < count) return;
    std::string modes = "0";
    for (int k = 1; k < count; ++k) modes += (k + 1 < count ? ", " : " or ") + std::to_string(k);
    refuseParameter(key, std::to_string(value), "must be " + modes);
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
    checkFiniteNonNegative("minImuRate", p.minImuRate);
    checkFiniteNonNegative("maxFrameOutputGapSeconds", p.maxFrameOutputGapSeconds);
}

void checkAuxiliarySensorParameters(const Parameters& parameters) {
    const ParametersOdometry& p = parameters.odometry;
    checkAtLeast("gyroscopeAnomalyCount", p.gyroscopeAnomalyCount, 0);
    checkAtLeast("accelerometerAnomalyCount", p.accelerometerAnomalyCount, 0);
}

void checkOutputQueueParameters(const Parameters& parameters) {
    const ParametersOdometry& p = parameters.odometry;
    if (p.smoothOutputCorrections) checkFinitePositive("outputSmoothingRate", p.outputSmoothingRate);
}

void checkTrackingQualityParameters(const Parameters& parameters) {
    const ParametersOdometry& p = parameters.odometry;
    checkAtLeast("keyframeInterval", p.keyframeInterval, 1);
    checkFinitePositive("trackingStatusAccumulatorMax", p.trackingStatusAccumulatorMax);
    checkFinitePositive("trackingStatusTimingGapScale", p.trackingStatusTimingGapScale);
    checkFinitePositive("trackingStatusTimingRecoverySeconds", p.trackingStatusTimingRecoverySeconds);
}

void checkInitializationParameters(const Parameters& parameters) {
    const std::vector<double>& g = parameters.odometry.initPoseAcceleration;
    if (g.size() != 3) return;
    const double squaredNorm = g[0] * g[0] + g[1] * g[1] + g[2] * g[2];
    if (!(std::isfinite(squaredNorm) && squaredNorm > 0)) {
        refuseParameter(
            "initPoseAcceleration", util::format("[%g, %g, %g]", g[0], g[1], g[2]), "must give a direction");
    }
}

namespace {

bool isNoiseName(const std::string& name) {
    std::string lower;
    for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    for (const char* word : {"noise", "std", "variance", "sigma", "randomwalk"}) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

void checkNoiseParameters(const Parameters& parameters) {
    for (const ParameterField& field : parameterFields()) {
        const std::string type = field.type;
        if ((type != "double" && type != "float") || !isNoiseName(field.name)) continue;
        const double value = std::strtod(field.valueText(parameters).c_str(), nullptr);
        if (!(std::isfinite(value) && std::abs(value) <= kMaxNoiseMagnitude)) {
            refuseParameter(field.name, parameterText(value),
                "must be finite and at most " + parameterText(kMaxNoiseMagnitude) + " in size");
        }
    }
}

void checkTrackerParameters(const Parameters& parameters) {
    checkAtLeast("maxTracks", parameters.tracker.maxTracks, 1);
}

void checkCameraTimeShift(const char* key, double seconds) {
    if (std::isfinite(seconds) && std::abs(seconds) <= kMaxCameraTimeShiftSeconds) return;
    refuseParameter(key, parameterText(seconds),
        "must be finite and at most " + parameterText(kMaxCameraTimeShiftSeconds) + " s in size");
}

void checkLidarParameters(const Parameters& parameters) {
    const std::vector<double>& sector = parameters.odometry.lidarExclusionSector;
    if (sector.size() != 0 && sector.size() != 3) {
        refuseParameter("lidarExclusionSector", util::format("%zu values", sector.size()),
            "needs no value or exactly three (azimuth from, azimuth to, range)");
    }
    checkAtLeast("lidarColumnStep", parameters.odometry.lidarColumnStep, 1);
}

void checkParameterValues(const Parameters& parameters) {
    checkSampleInputParameters(parameters);
    checkAuxiliarySensorParameters(parameters);
    checkOutputQueueParameters(parameters);
    checkTrackingQualityParameters(parameters);
    checkInitializationParameters(parameters);
    checkLidarParameters(parameters);
    checkNoiseParameters(parameters);
    checkTrackerParameters(parameters);
    checkCameraTimeShift("imuToCameraShiftSeconds", parameters.odometry.imuToCameraShiftSeconds);
}

}  // namespace odometry
