/*
 * Measures mean image brightness, turns it into the brightness ratios to aim for, lists candidate
 * exposure times around the current one and scores exposure-gain pairs. The controller calls these
 * in order: measureBrightness, brightnessRatios, collectCandidateExposures, then chooseSettings.
 * chooseSettings derives a gain for each candidate time and ratio and keeps the pair that
 * scoreSettings rates highest. None of the functions keep state between calls; each reads only the
 * settings and its arguments.
 */
#include "auto_exposure/exposure_choice.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/error.hpp"

namespace util::auto_exposure {
namespace {

// The first three bytes are taken as colour. In four-channel formats the extra byte only widens
// the pixel step.
int channelCount(quorvane::ColorFormat format) {
    switch (format) {
        case quorvane::ColorFormat::GRAY: return 1;
        case quorvane::ColorFormat::RGB:
        case quorvane::ColorFormat::BGR: return 3;
        case quorvane::ColorFormat::RGBA:
        case quorvane::ColorFormat::BGRA: return 4;
        default: throwError("Auto-exposure: Unsupported color format: %d", static_cast<int>(format));
    }
}

// Saturating conversion of a non-negative whole number of microseconds or gain
// units (values past the 32-bit range only arise from extreme settings).
std::uint32_t toUint32(double value) {
    constexpr double kTop = std::numeric_limits<std::uint32_t>::max();
    // Zero, negative and NaN inputs all give 0.
    if (!(value > 0.0)) return 0;
    return value >= kTop ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(value);
}

// Nearest whole value of a single-precision product, halves up: trunc(x + 0.5).
std::uint32_t roundHalfUp(float x) { return toUint32(std::trunc(static_cast<double>(x) + 0.5)); }

float damp(const Settings& settings, float x) {
    // Moves x toward 1 by the damping factor: x = 2 with factor 0.5 gives 1.5, and factor 1 leaves
    // x unchanged.
    return static_cast<float>(1.0 + (static_cast<double>(x) - 1.0) * settings.aeDampingFactor);
}

// Exposure times below the floor count as the floor in brightness ratios.
float effectiveExposure(const Settings& settings, std::uint32_t exposure) {
    // Keeps a tiny current exposure from making the predicted brightness ratio huge.
    return std::max(settings.aeExposureFloor, static_cast<float>(exposure));
}

}  // namespace

std::uint8_t measureBrightness(const Settings& settings, int width, int height, const std::uint8_t* data,
    quorvane::ColorFormat format, int stride) {
    // The format is checked before the null test, so an unsupported format throws even without
    // pixels.
    const int channels = channelCount(format);
    if (data == nullptr) return 0;
    const long long step = settings.aeStride;
    // 64-bit arithmetic keeps row and pixel byte offsets from overflowing int on large images.
    const long long margin = std::max(0, settings.aeImageMargin);
    const long long rowBytes = stride > 0 ? stride : static_cast<long long>(width) * channels;
    std::uint64_t sum = 0;
    std::uint64_t count = 0;
    // A 10 x 10 image with margin 2 and stride 3 samples rows and columns 2 and 5 (8 is not below
    // 8), which is four pixels.
    for (long long y = margin; y < height - margin; y += step) {
        const std::uint8_t* row = data + y * rowBytes;
        for (long long x = margin; x < width - margin; x += step) {
            const std::uint8_t* pixel = row + x * channels;
            // Integer division per pixel: (10 + 11 + 13) / 3 = 11.
            sum += channels == 1 ? pixel[0] : (pixel[0] + pixel[1] + pixel[2]) / 3;
            ++count;
        }
    }
    if (count == 0) return 0;
    // Float division truncated toward zero; the samples are 8-bit, so the mean stays within 0 to
    // 255.
    return static_cast<std::uint8_t>(static_cast<float>(sum) / static_cast<float>(count));
}

BrightnessRatios brightnessRatios(const Settings& settings, std::uint8_t mean) {
    const int m = mean;
    // A mean of 0 is always too dark, whatever the dark threshold: target / 0
    // would ask for an infinite change.
    if (m <= settings.aeDarkThreshold || m == 0) {
        // When too dark, first is the damped factor and second the raw one.
        return {damp(settings, settings.aeDarkFactor), settings.aeDarkFactor};
    }
    if (m >= settings.aeBrightThreshold) {
        // A bright factor of 2 gives a ratio of 0.5, which halves the brightness.
        const float ratio = 1.0f / settings.aeBrightFactor;
        return {damp(settings, ratio), ratio};
    }
    // Between the thresholds the order flips: first is raw and second damped. With target 128,
    // mean 64 and damping 0.5, first = 2 and second = 1.5.
    const float first = static_cast<float>(settings.aeTargetBrightness) / static_cast<float>(m);
    return {first, damp(settings, first)};
}

// Finds the first entry not below the value, then keeps the closer of it and its predecessor. For
// [1000, 2000, 4000] and 2500: p = 2, distances 1500 and 500, result 1.
std::size_t nearestAllowedIndex(const std::vector<std::uint32_t>& allowed, float value) {
    const auto it = std::find_if(
        allowed.begin(), allowed.end(), [value](std::uint32_t a) { return static_cast<float>(a) >= value; });
    const std::size_t p = static_cast<std::size_t>(it - allowed.begin());
    if (p == allowed.size()) return p - 1;
    if (p == 0) return 0;
    const float above = std::abs(value - static_cast<float>(allowed[p]));
    const float below = std::abs(value - static_cast<float>(allowed[p - 1]));
    return above >= below ? p - 1 : p;
}

void collectCandidateExposures(const Settings& settings, const std::vector<std::uint32_t>& allowed,
    std::uint32_t exposure, std::vector<std::uint32_t>& candidates) {
    static constexpr float kFactors[] = {1.1f, 1.5f, 2.0f, 5.0f, 10.0f, 30.0f, 60.0f};
    const std::uint32_t minExposure = settings.aeMinExposureTime;
    const std::uint32_t maxExposure = settings.aeMaxExposureTime;
    const std::size_t n = allowed.size();

    candidates.clear();
    // The current time always comes first, so chooseSettings can keep it and change only the gain.
    candidates.push_back(exposure);
    std::size_t low = 0;
    std::size_t high = 0;
    if (n > 0) {
        const std::size_t i = nearestAllowedIndex(allowed, static_cast<float>(exposure));
        low = high = i;
        // With a list, the allowed neighbours of the current time come next. low and high record
        // how far each side has reached.
        if (i > 0) candidates.push_back(allowed[--low]);
        if (i + 1 < n) candidates.push_back(allowed[++high]);
    }

    std::uint32_t lastUp = exposure;
    std::uint32_t lastDown = exposure;
    for (const float f : kFactors) {
        // Clamping lets several factors reach the same time. From 1000 with a maximum of 5000, up
        // gives 1100, 1500, 2000 and 5000, and the next 5000 is dropped as a repeat.
        std::uint32_t up = std::min(roundHalfUp(static_cast<float>(exposure) * f), maxExposure);
        std::uint32_t down = std::max(roundHalfUp(static_cast<float>(exposure) / f), minExposure);
        bool upDone = false;
        bool downDone = false;
        if (n > 0) {
            // Each side jumps to the allowed value nearest the scaled time when
            // that lies further out, else steps one allowed value outward.
            const std::size_t j = nearestAllowedIndex(allowed, static_cast<float>(up));
            if (j > high) {
                high = j;
                up = allowed[high];
            } else if (high + 1 >= n) {
                upDone = true;
            } else {
                up = allowed[++high];
            }
            const std::size_t k = nearestAllowedIndex(allowed, static_cast<float>(down));
            if (k < low) {
                low = k;
                down = allowed[low];
            } else if (low == 0) {
                downDone = true;
            } else {
                down = allowed[--low];
            }
        }
        // A value equal to the last one added on its side is dropped, which is what removes the
        // clamped repeats.
        upDone = upDone || up < minExposure || up > maxExposure || up == lastUp;
        downDone = downDone || down < minExposure || down > maxExposure || down == lastDown;
        if (!upDone) {
            candidates.push_back(up);
            lastUp = up;
        }
        if (!downDone) {
            candidates.push_back(down);
            lastDown = down;
        }
    }
}

float scoreSettings(const Settings& settings, BrightnessRatios ratios, std::uint32_t exposure, std::uint32_t gain,
    std::uint32_t candidateExposure, std::uint32_t candidateGain) {
    // No change scores 0, the starting score in chooseSettings.
    if (candidateExposure == exposure && candidateGain == gain) return 0.0f;
    // Predicted change of brightness: brightness is proportional to exposure
    // time times gain.
    const float r = effectiveExposure(settings, candidateExposure) / effectiveExposure(settings, exposure) *
        static_cast<float>(candidateGain) / static_cast<float>(gain);
    // The ratio still needed after the candidate. With second = 2 and r = 1.6, |2/1.6 − 1| = 0.25,
    // down from 1, so it counts as improving.
    const float leftSecond = std::abs(ratios.second / r - 1.0f);
    const float leftFirst = std::abs(ratios.first / r - 1.0f);
    // A candidate counts when it brings either ratio closer to 1. One that overshoots past where
    // it started scores -1 and can never be chosen.
    const bool improves = std::abs(ratios.second - 1.0f) > leftSecond || std::abs(ratios.first - 1.0f) > leftFirst;
    if (!improves) return -1.0f;

    double score = 0.0;
    // The 10000 bonus outweighs the other three bonuses together (3500). The two small terms each
    // stay below 1 for values in range, so they only break ties between equal bonuses.
    if (candidateExposure <= settings.aeMaxGoodExposureTime) score += 2000.0;
    if (candidateGain <= settings.aeMaxGoodGain) score += 1000.0;
    if (candidateExposure == exposure) score += 500.0;
    if (leftSecond < 0.05f) score += 10000.0;
    score += 1.0 - static_cast<double>(static_cast<float>(candidateGain) / static_cast<float>(settings.aeMaxGain));
    score += 1.0 -
        static_cast<double>(static_cast<float>(candidateExposure) / static_cast<float>(settings.aeMaxExposureTime));
    return static_cast<float>(score);
}

ExposureChoice chooseSettings(const Settings& settings, BrightnessRatios ratios, std::uint32_t exposure,
    std::uint32_t gain, const std::vector<std::uint32_t>& candidates) {
    // Starting at score 0 means a candidate must score strictly above 0 to replace the current
    // settings.
    ExposureChoice choice{exposure, gain, 0.0f};
    const double minGain = settings.aeMinGain;
    const double maxGain = settings.aeMaxGain;
    for (const std::uint32_t t : candidates) {
        for (const float q : {ratios.first, ratios.second}) {
            // The gain that gives ratio q at exposure time t, clamped to the
            // gain range (a non-number counts as below the range).
            const float wanted = std::round(
                effectiveExposure(settings, exposure) * q * static_cast<float>(gain) / static_cast<float>(t));
            const std::uint32_t g = !(wanted >= minGain) ? settings.aeMinGain
                : wanted > maxGain                       ? settings.aeMaxGain
                                                         : static_cast<std::uint32_t>(wanted);
            const float score = scoreSettings(settings, ratios, exposure, gain, t, g);
            // The comparison is strict, so among equal scores the earliest candidate wins, and for
            // one time the first ratio wins.
            if (static_cast<double>(score) > static_cast<double>(choice.score)) {
                choice = {t, g, score};
            }
        }
    }
    return choice;
}

}  // namespace util::auto_exposure
