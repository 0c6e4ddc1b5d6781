/*
 * Refuses parameter values the engine could not run with. Each refusal is a std::invalid_argument
 * from refuseParameter naming the key, the value and the rule. checkParameterValues runs the group
 * checks in a fixed order. The noise check walks every double or float field whose name looks like
 * a noise key and reads the value back from its text through parameterFields.
 * keysWithoutEffectBehindTheWindow throws nothing: it lists the hand-off keys changed from their
 * defaults while the aft back end is on.
 */
#include "parameters/parameter_checks.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "parameters/parameter_table.hpp"
#include "util/error.hpp"

namespace odometry {

void refuseParameter(const std::string& key, const std::string& value, const std::string& constraint) {
    // Example: checkAtLeast("frameQueueSize", 0, 1) throws "Quorvane error: `frameQueueSize` = 0:
    // must be at least 1".
    throw std::invalid_argument("Quorvane error: `" + key + "` = " + value + ": " + constraint);
}

std::string parameterText(double value) { return util::format("%g", value); }

void checkAtLeast(const char* key, long long value, long long minimum) {
    if (value < minimum) refuseParameter(key, std::to_string(value), util::format("must be at least %lld", minimum));
}

void checkFiniteNonNegative(const char* key, double value) {
    // Written as a negation so that NaN, for which every comparison is false, is refused along
    // with infinities and negatives.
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
    // Joins the allowed values: count 3 gives "0, 1 or 2", count 2 gives "0 or 1", and count 1
    // gives just "0".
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
    // The rate is checked only while smoothing is on; otherwise any value passes.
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
    // Only a three-value acceleration is checked; any other length passes here.
    if (g.size() != 3) return;
    const double squaredNorm = g[0] * g[0] + g[1] * g[1] + g[2] * g[2];
    // A zero vector has no direction, and a NaN or overflowing square sum is not finite (a
    // component of 1e200 squares past the double range), so both are refused. The refusal shows
    // all three components.
    if (!(std::isfinite(squaredNorm) && squaredNorm > 0)) {
        refuseParameter(
            "initPoseAcceleration", util::format("[%g, %g, %g]", g[0], g[1], g[2]), "must give a direction");
    }
}

namespace {

bool isNoiseName(const std::string& name) {
    std::string lower;
    // Lowercases byte by byte so the search ignores case: "gyroBiasRandomWalk" becomes
    // "gyrobiasrandomwalk" and matches "randomwalk". A name counts when it contains any of the
    // words anywhere.
    for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    for (const char* word : {"noise", "std", "variance", "sigma", "randomwalk"}) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

// What a noise key takes besides a level in [kMinNoiseLevel, kMaxNoiseLevel].
enum class NoiseOff {
    kNone,         // nothing: the level is always used
    kZero,         // 0: the block stays out of the state, the bias is constant, the heading is held
    kNotPositive,  // any value <= 0 switches the update or the test off
};

struct NoiseSwitch {
    const char* key;
    NoiseOff off;
};

// The noise keys whose zero (or whose negative values) the code reads as
// "off"; every other one is a level a covariance or a weight is made of.
constexpr NoiseSwitch kNoiseSwitches[] = {
    {"initialMagnetometerBiasStd", NoiseOff::kZero},
    {"initialAccTransformStd", NoiseOff::kZero},
    {"initialHeadingVarianceScale", NoiseOff::kZero},
    {"accBiasRandomWalk", NoiseOff::kZero},
    {"gyroBiasRandomWalk", NoiseOff::kZero},
    {"magnetometerBiasRandomWalk", NoiseOff::kZero},
    {"stationaryGyroBiasVariance", NoiseOff::kNotPositive},
    {"globalPositionCheckSigma", NoiseOff::kNotPositive},
    {"barometerOutlierVarianceScale", NoiseOff::kNotPositive},
    {"gravityPriorSigma", NoiseOff::kNotPositive},
};

NoiseOff noiseOff(const char* key) {
    for (const NoiseSwitch& s : kNoiseSwitches) {
        if (std::string(s.key) == key) return s.off;
    }
    // A key absent from kNoiseSwitches is kNone, so a value of 0 for it is refused like any other
    // value outside the level range.
    return NoiseOff::kNone;
}

}  // namespace

void checkNoiseLevel(const char* key, double value) {
    if (value >= kMinNoiseLevel && value <= kMaxNoiseLevel) return;
    const NoiseOff off = noiseOff(key);
    // kZero accepts exactly 0 and no negative value, while kNotPositive accepts 0 and negatives
    // down to -kMaxNoiseLevel. Example: accBiasRandomWalk = -1 fails with "must be 0 (off) or a
    // noise level between ...". NaN fails every comparison and is refused.
    if (off == NoiseOff::kZero && value == 0) return;
    if (off == NoiseOff::kNotPositive && value <= 0 && value >= -kMaxNoiseLevel) return;
    const std::string level =
        "a noise level between " + parameterText(kMinNoiseLevel) + " and " + parameterText(kMaxNoiseLevel);
    const std::string offText = off == NoiseOff::kZero ? "0 (off) or "
        : off == NoiseOff::kNotPositive ? "between " + parameterText(-kMaxNoiseLevel) + " and 0 (off), or "
                                        : "";
    refuseParameter(key, parameterText(value), "must be " + offText + level);
}

void checkNoiseParameters(const Parameters& parameters) {
    for (const ParameterField& field : parameterFields()) {
        const std::string type = field.type;
        // Integer fields are skipped even when their names look like noise keys.
        if ((type != "double" && type != "float") || !isNoiseName(field.name)) continue;
        // The value goes through its text form; text that strtod cannot read at all yields 0.
        checkNoiseLevel(field.name, std::strtod(field.valueText(parameters).c_str(), nullptr));
    }
}

void checkTrailSlots(const Parameters& parameters) {
    const ParametersOdometry& p = parameters.odometry;
    checkAtLeast("cameraTrailTailSlots", p.cameraTrailTailSlots, 0);
    checkAtLeast("cameraTrailMiddleSlots", p.cameraTrailMiddleSlots, 0);
    // Example: 2 tail slots and 3 middle slots make 5, so cameraTrailLength must be at least 6; a
    // length of 5 is refused with the sum in the message.
    const int slots = p.cameraTrailTailSlots + p.cameraTrailMiddleSlots;
    if (p.cameraTrailLength <= slots) {
        refuseParameter("cameraTrailLength", std::to_string(p.cameraTrailLength),
            "must exceed `cameraTrailTailSlots` + `cameraTrailMiddleSlots` = " + std::to_string(slots));
    }
}

void checkTrackerParameters(const Parameters& parameters) {
    checkAtLeast("maxTracks", parameters.tracker.maxTracks, 1);
}

void checkCameraTimeShift(const char* key, double seconds) {
    // NaN and infinities fail std::isfinite; negative and positive shifts have the same limit.
    if (std::isfinite(seconds) && std::abs(seconds) <= kMaxCameraTimeShiftSeconds) return;
    refuseParameter(key, parameterText(seconds),
        "must be finite and at most " + parameterText(kMaxCameraTimeShiftSeconds) + " s in size");
}

void checkLidarParameters(const Parameters& parameters) {
    const std::vector<double>& sector = parameters.odometry.lidarExclusionSector;
    // An empty list or exactly three values pass; two values, for instance, are refused as "2
    // values".
    if (sector.size() != 0 && sector.size() != 3) {
        refuseParameter("lidarExclusionSector", util::format("%zu values", sector.size()),
            "needs no value or exactly three (azimuth from, azimuth to, range)");
    }
    checkAtLeast("lidarColumnStep", parameters.odometry.lidarColumnStep, 1);
}

std::vector<std::string> keysWithoutEffectBehindTheWindow(const Parameters& parameters) {
    static const std::set<std::string> kFilterHandOffKeys = {"keyframeCandidateInterval",
        "keyframeCandidatesPerKeyFrame", "waitForResultsFrames", "enableSlamFeedback", "useSlamInOdometry",
        "slamFeedbackMode", "alignmentUpdateThreshold"};
    std::vector<std::string> keys;
    // With the aft back end off, the list is always empty.
    if (!parameters.slam.aftBackEndEnabled) return keys;
    // Values are compared as text against a default-constructed record, so a key set explicitly to
    // its default value is not reported.
    const Parameters defaults;
    for (const ParameterField& field : parameterFields()) {
        if (kFilterHandOffKeys.count(field.name) && field.valueText(parameters) != field.valueText(defaults)) {
            keys.emplace_back(field.name);
        }
    }
    return keys;
}

// Each check throws at its first refusal, so only the first failing key in this order is reported.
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
