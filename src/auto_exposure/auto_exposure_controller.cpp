/*
 * Runs the camera auto-exposure loop behind AutoExposure::build. Settings are prepared and
 * validated once. Each process call measures brightness and, when the error is large enough, uses
 * the exposure_choice functions to pick a new exposure time and gain. The chosen pair stays
 * pending for aeSettleTime seconds, and frames in that window are dropped unmeasured. At the
 * deadline the pair becomes current, though a frame that reports its own exposure or gain
 * overrides it. Initialisation is tracked until a measurement lands near the target, with periodic
 * warnings while waiting when aeWaitForInitialization is set.
 */
#include "auto_exposure/auto_exposure_controller.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "auto_exposure/exposure_choice.hpp"
#include "util/error.hpp"
#include "util/timing_stats.hpp"

namespace util {
namespace {

using auto_exposure::Settings;

// Seconds an uninitialised controller runs before it warns, and between warnings.
constexpr double kInitializationWarningInterval = 10.0;

// The allowed exposure times, sorted (duplicates kept); empty when any time in
// the range may be chosen ([0] or an empty list). With a list, the exposure
// range becomes its extremes.
std::vector<std::uint32_t> prepareAllowedExposures(Settings& settings) {
    // An empty list or a lone 0 turns the list off. A 0 inside a longer list is refused below.
    const std::vector<int>& values = settings.aeAllowedExposureValues;
    if (values.empty() || (values.size() == 1 && values[0] == 0)) return {};
    std::vector<std::uint32_t> allowed;
    allowed.reserve(values.size());
    for (const int v : values) {
        // Checked before the unsigned cast, which would turn a negative value into a huge time.
        if (v <= 0) throwError("All values in 'aeAllowedExposureValues' must be positive.");
        allowed.push_back(static_cast<std::uint32_t>(v));
    }
    // Values {3000, 1000, 2000} become [1000, 2000, 3000], and the configured exposure range is
    // replaced by 1000 to 3000.
    std::sort(allowed.begin(), allowed.end());
    settings.aeMinExposureTime = allowed.front();
    settings.aeMaxExposureTime = allowed.back();
    return allowed;
}

void validate(Settings& settings, const std::vector<std::uint32_t>& allowed) {
    // Exposure times and gains divide brightness ratios: 0 is not a usable minimum.
    settings.aeMinExposureTime = std::max(settings.aeMinExposureTime, 1u);
    settings.aeMinGain = std::max(settings.aeMinGain, 1u);
    const Settings& s = settings;
    if (s.aeTargetBrightness > 255) {
        throwError("Auto-exposure: invalid target brightness value %u (0-255)", s.aeTargetBrightness);
    }
    // The range test is negated so that a NaN damping factor also throws.
    if (!(s.aeDampingFactor >= 0.05f && s.aeDampingFactor <= 1.0f)) {
        throwError("Auto-exposure: aeDampingFactor (%f) must be in interval (0.05, 1.0)",
            static_cast<double>(s.aeDampingFactor));
    }
    if (s.aeStride <= 0) throwError("Auto-exposure: aeStride must be > 0");
    // The negated test also rejects a NaN bright factor.
    if (!(s.aeBrightFactor > 0.0f)) {
        throwError("Auto-exposure: aeBrightFactor (%f) must be > 0", static_cast<double>(s.aeBrightFactor));
    }
    // With a list this compares its sorted extremes, which are always in order.
    if (s.aeMinExposureTime > s.aeMaxExposureTime) {
        throwError("Auto-exposure: aeMinExposureTime (%u) must be less than aeMaxExposureTime (%u)",
            s.aeMinExposureTime, s.aeMaxExposureTime);
    }
    if (s.aeMinGain > s.aeMaxGain) {
        throwError("Auto-exposure: aeMinGain (%u) must be less than aeMaxGain (%u)", s.aeMinGain, s.aeMaxGain);
    }
    // aeMaxGoodGain is the gain up to which scoring adds its good-gain bonus, so it must lie
    // inside the gain range.
    if (s.aeMaxGoodGain < s.aeMinGain || s.aeMaxGoodGain > s.aeMaxGain) {
        throwError("Auto-exposure: aeMaxGoodGain (%u) must be within range [aeMinGain (%u), aeMaxGain (%u)]",
            s.aeMaxGoodGain, s.aeMinGain, s.aeMaxGain);
    }
    // With a list, the initial time must match an entry exactly. Without one, it only has to lie
    // in the range.
    if (!allowed.empty()) {
        if (std::find(allowed.begin(), allowed.end(), s.aeInitialExposureTime) == allowed.end()) {
            throwError("Auto-exposure: aeInitialExposureTime (%u) must be included in aeAllowedExposureValues",
                s.aeInitialExposureTime);
        }
    } else if (s.aeInitialExposureTime < s.aeMinExposureTime || s.aeInitialExposureTime > s.aeMaxExposureTime) {
        throwError(
            "Auto-exposure: aeInitialExposureTime (%u) must be within range "
            "[aeMinExposureTime (%u), aeMaxExposureTime (%u)]",
            s.aeInitialExposureTime, s.aeMinExposureTime, s.aeMaxExposureTime);
    }
    if (s.aeInitialGain < s.aeMinGain || s.aeInitialGain > s.aeMaxGain) {
        throwError("Auto-exposure: aeInitialGain (%u) must be within range [aeMinGain (%u), aeMaxGain (%u)]",
            s.aeInitialGain, s.aeMinGain, s.aeMaxGain);
    }
}

// Both entries of exposureTimes and of gains get the same value.
quorvane::AutoExposureOutput makeOutput(
    int error, std::uint8_t brightness, std::uint32_t exposure, std::uint32_t gain, double time, int tag) {
    quorvane::AutoExposureOutput out{};
    out.brightnessError = error;
    out.brightness = brightness;
    out.exposureTimes[0] = out.exposureTimes[1] = exposure;
    out.gains[0] = out.gains[1] = gain;
    out.time = time;
    out.tag = tag;
    return out;
}

class AutoExposureImpl : public AutoExposure {
public:
    // prepareAllowedExposures runs first because it can replace the exposure range that validate
    // then checks. Both work on the controller's own copy.
    AutoExposureImpl(const Settings& settings, const Callback& callback) : settings_(settings), callback_(callback) {
        allowed_ = prepareAllowedExposures(settings_);
        validate(settings_, allowed_);
        currentExposure_ = settings_.aeInitialExposureTime;
        currentGain_ = settings_.aeInitialGain;
    }

    void start() {
        // Settling is not entered here, so the first frame is measured right away.
        if (callback_) callback_(makeOutput(0, 0, currentExposure_, currentGain_, -1.0, -1));
    }

    void process(double time, int width, int height, const std::uint8_t* data, quorvane::ColorFormat format, int stride,
        int tag, float exposureTime, float gain) final {
        // Counted before the settling check, so dropped frames are counted too.
        if (auto stats = globalTimingStats(GlobalTiming::AUTO_EXPOSURE)) stats->nextFrame();
        if (settling_) {
            // The negated test also drops a NaN time. After a choice at time 10.0 with
            // aeSettleTime 0.2, frames are dropped until time 10.2.
            if (!(time >= settleDeadline_)) return;
            // The pending pair becomes current at the deadline. adoptReported may then overwrite
            // it with what the frame reports.
            currentExposure_ = pendingExposure_;
            currentGain_ = pendingGain_;
            settling_ = false;
        }
        adoptReported(exposureTime, gain);

        const std::uint8_t mean = auto_exposure::measureBrightness(settings_, width, height, data, format, stride);
        // A positive error means too dark: target 128 and mean 100 give 28.
        const int error = static_cast<int>(settings_.aeTargetBrightness) - mean;
        const bool wasInitialized = initialized_;
        // Before initialisation every frame adjusts. After it, only an error of at least
        // aeBrightnessTolerance does.
        const bool adjust = !initialized_ || std::abs(error) >= settings_.aeBrightnessTolerance;
        // Without a callback nothing is chosen and settling never starts, so every frame is
        // measured.
        if (callback_ && adjust) sendSettings(time, tag, mean, error);
        if (!wasInitialized) updateInitialization(time, error);
    }

    bool isInitialized() const final { return initialized_; }

    void setDebugOutput(void* handle) final { debugOutput_ = handle; }

private:
    // Takes what the camera reports for this image as the settings in effect.
    void adoptReported(float exposureTime, float gain) {
        if (exposureTime > 0.0f) {
            // Seconds are truncated to whole microseconds and clamped in double before the cast.
            // For example, 0.0123456 s gives 12345 µs, which becomes 10000 under a maximum of
            // 10000.
            const double us = std::trunc(static_cast<double>(exposureTime) * 1000000.0);
            currentExposure_ = us <= settings_.aeMinExposureTime ? settings_.aeMinExposureTime
                : us >= settings_.aeMaxExposureTime              ? settings_.aeMaxExposureTime
                                                                 : static_cast<std::uint32_t>(us);
        }
        if (gain > 0.0f) {
            // Not clamped to the gain range, but a gain below 1 counts as 1:
            // the current gain divides every predicted brightness ratio.
            const double whole = std::trunc(static_cast<double>(gain));
            constexpr double kTop = std::numeric_limits<std::uint32_t>::max();
            // A reported 2.7 becomes 2, and 0.5 becomes 1.
            currentGain_ = whole < 1.0 ? 1u
                : whole >= kTop        ? std::numeric_limits<std::uint32_t>::max()
                                       : static_cast<std::uint32_t>(whole);
        }
    }

    void sendSettings(double time, int tag, std::uint8_t mean, int error) {
        // Ratios from the mean, then candidates around the current time, then the best pair. When
        // no candidate scores above 0, the current settings are sent again.
        const auto ratios = auto_exposure::brightnessRatios(settings_, mean);
        auto_exposure::collectCandidateExposures(settings_, allowed_, currentExposure_, candidates_);
        const auto choice =
            auto_exposure::chooseSettings(settings_, ratios, currentExposure_, currentGain_, candidates_);
        // Settling starts even when the choice equals the current settings, so frames are still
        // dropped for aeSettleTime.
        settling_ = true;
        pendingExposure_ = choice.exposure;
        pendingGain_ = choice.gain;
        settleDeadline_ = time + static_cast<double>(settings_.aeSettleTime);
        // Called after the state changes, so if the callback throws, the controller is still
        // settling toward this choice.
        callback_(makeOutput(error, mean, choice.exposure, choice.gain, time, tag));
    }

    void updateInitialization(double time, int error) {
        // With tolerance 5, an error of 8 initialises because the threshold is max(5, 10) = 10.
        if (std::abs(error) < std::max(settings_.aeBrightnessTolerance, 10)) initialized_ = true;
        if (!settings_.aeWaitForInitialization) return;
        // The first waiting frame arms a 10 s timer. When it lapses, one warning is given and the
        // next waiting frame rearms it.
        if (!warningArmed_) {
            warningArmed_ = true;
            warningDeadline_ = time + kInitializationWarningInterval;
        }
        if (time > warningDeadline_) {
            warnf("Auto-exposure has not finished initializing in %.0fs.", kInitializationWarningInterval);
            warningArmed_ = false;
        }
    }

    // The controller's adjusted copy of the parameters, read by every exposure_choice call.
    Settings settings_;
    const Callback callback_;
    std::vector<std::uint32_t> allowed_;
    // The settings believed in effect. pendingExposure_ and pendingGain_ hold the choice waiting
    // for settleDeadline_.
    std::uint32_t currentExposure_ = 0;
    std::uint32_t currentGain_ = 0;
    bool settling_ = false;
    double settleDeadline_ = 0.0;
    std::uint32_t pendingExposure_ = 0;
    std::uint32_t pendingGain_ = 0;
    bool warningArmed_ = false;
    double warningDeadline_ = 0.0;
    // Buffer reused across decisions so that its storage is kept.
    std::vector<std::uint32_t> candidates_;
    void* debugOutput_ = nullptr;
    bool initialized_ = false;
};

}  // namespace

std::unique_ptr<AutoExposure> AutoExposure::build(const odometry::Parameters& parameters, const Callback& callback) {
    // The ae* fields live in the main parameter group. start sends the starting settings before
    // the controller is handed out.
    auto controller = std::make_unique<AutoExposureImpl>(parameters.odometry, callback);
    controller->start();
    return controller;
}

}  // namespace util
