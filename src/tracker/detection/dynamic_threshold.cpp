/*
 * A controller copies its constants, and each update adds one step to an exponent, clamps it and
 * returns scale * base^exponent. The factories pass the constants in field order: scale, target,
 * stepBelow, stepAbove, minPower, maxPower, base.
 */
#include "tracker/detection/dynamic_threshold.hpp"

#include <algorithm>
#include <cmath>

namespace tracker {
namespace {

class DynamicThresholdImpl : public DynamicThreshold {
public:
    explicit DynamicThresholdImpl(const Constants& constants) : c_(constants) {}

    float update(float measured) override {
        // `target > measured` is false for NaN, which therefore steps up.
        const float step = c_.target > measured ? c_.stepBelow : c_.stepAbove;
        // The sum is taken in double; the exponent still accumulates across calls.
        power_ = static_cast<float>(static_cast<double>(step) + static_cast<double>(power_));
        // The minimum is applied first, so if minPower exceeded maxPower the exponent would settle
        // at maxPower.
        if (c_.minPower > power_) power_ = c_.minPower;
        if (power_ > c_.maxPower) power_ = c_.maxPower;
        return value();
    }

    // Single-precision throughout: std::pow(float, float) is the float overload.
    float value() const override { return c_.scale * std::pow(c_.base, power_); }

private:
    float power_ = 0.0f;
    Constants c_;
};

}  // namespace

std::unique_ptr<DynamicThreshold> DynamicThreshold::build(const Constants& constants) {
    return std::make_unique<DynamicThresholdImpl>(constants);
}

std::unique_ptr<DynamicThreshold> DynamicThreshold::buildForVisualUpdate(
    const odometry::ParametersOdometry& parameters) {
    // Any rejected track (1 or more) steps up by 1, and none steps down. The range 1.02^-50 to
    // 1.02^20 keeps the deviation between about 0.37 and 1.49 times the configured noise.
    return build({static_cast<float>(parameters.visualUpdateNoiseStd), 1.0f, -1.0f, 1.0f, -50.0f, 20.0f, 1.02f});
}

std::unique_ptr<DynamicThreshold> DynamicThreshold::buildForFeatureDistance(
    int width, int height, const odometry::ParametersTracker& parameters) {
    const float scale =
        static_cast<float>(static_cast<double>(std::min(width, height)) * parameters.minFeatureDistanceFraction);
    // A 640x480 image with fraction 0.02 gives scale 9.6 pixels. Growth is slower (+0.5) than
    // shrinking (-1), within 1.3^±5, roughly 0.27 to 3.7 times that scale.
    return build({scale, static_cast<float>(parameters.maxTracks), -1.0f, 0.5f, -5.0f, 5.0f, 1.3f});
}

std::unique_ptr<DynamicThreshold> DynamicThreshold::buildForFast(const odometry::ParametersTracker& parameters) {
    // Keeps the FAST threshold within 1.02^±30, about 0.55 to 1.81 times the configured value.
    return build({static_cast<float>(parameters.fastThreshold),
        static_cast<float>(parameters.maxTracks) * parameters.fastThresholdTargetFactor, -1.0f, 1.0f, -30.0f, 30.0f,
        1.02f});
}

std::unique_ptr<DynamicThreshold> DynamicThreshold::buildForOpticalFlow(const odometry::ParametersTracker& parameters) {
    return build({static_cast<float>(parameters.opticalFlowMinEigenThreshold), parameters.dynamicMinEigenTargetRatio,
        -1.0f, 1.0f, -20.0f, 100.0f, 1.1f});
}

}  // namespace tracker
