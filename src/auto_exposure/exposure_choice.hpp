// The measuring and deciding steps of the camera auto-exposure controller,
// kept apart from its state so that each can be checked on its own.
//
// Every function reads the controller's prepared copy of the main parameter
// group: with an allowed exposure list its exposure range is the list's
// extremes, and the smallest exposure time and gain are at least 1, so that
// no ratio below divides by zero. Exposure times are microseconds, gains the
// camera's units, brightness the mean 8-bit intensity.
#ifndef QUORVANE_AUTO_EXPOSURE_EXPOSURE_CHOICE_HPP
#define QUORVANE_AUTO_EXPOSURE_EXPOSURE_CHOICE_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

#include <quorvane/types.hpp>

#include "parameters/parameters.hpp"

namespace util::auto_exposure {

using Settings = odometry::ParametersOdometry;

// Mean brightness over one pixel in aeStride x aeStride of the image interior
// (aeImageMargin pixels left out on every side; a negative margin counts as
// 0). A multi-channel pixel counts as the integer mean of its first three
// bytes. `stride` of 0 or less means packed rows. 0 when nothing is sampled
// (also for null pixels). Throws "Auto-exposure: Unsupported color format: N"
// for formats other than GRAY, RGB, BGR, RGBA and BGRA. Requires aeStride > 0.
std::uint8_t measureBrightness(const Settings& settings, int width, int height, const std::uint8_t* data,
    quorvane::ColorFormat format, int stride);

// The brightness changes one step asks for: `first` is the damped one,
// `second` the one whose near attainment earns the largest score bonus.
struct BrightnessRatios {
    float first;
    float second;
};

// Too dark (mean <= aeDarkThreshold, or 0): the dark factor; too bright
// (mean >= aeBrightThreshold): one over the bright factor; otherwise
// target / mean. Damping: damp(x) = 1 + (x - 1) * aeDampingFactor.
BrightnessRatios brightnessRatios(const Settings& settings, std::uint8_t mean);

// Index of the entry of the non-empty ascending list nearest to `value`,
// ties to the lower index.
std::size_t nearestAllowedIndex(const std::vector<std::uint32_t>& allowed, float value);

// Refills `candidates` (storage kept) with `exposure` followed by exposure
// times scaled up and down by 1.1, 1.5, 2, 5, 10, 30 and 60, clamped to the
// range; with an allowed list every step moves at least one allowed value
// further out. At most 17 entries.
void collectCandidateExposures(const Settings& settings, const std::vector<std::uint32_t>& allowed,
    std::uint32_t exposure, std::vector<std::uint32_t>& candidates);

// Score of moving from (exposure, gain) to (candidateExposure, candidateGain):
// 0 for no change, -1 when it corrects neither ratio, otherwise bonuses for
// reaching the second ratio within 5 % (10000), a good exposure time (2000), a
// good gain (1000), an unchanged exposure (500), plus small terms favouring
// low gain and short exposure.
float scoreSettings(const Settings& settings, BrightnessRatios ratios, std::uint32_t exposure, std::uint32_t gain,
    std::uint32_t candidateExposure, std::uint32_t candidateGain);

struct ExposureChoice {
    std::uint32_t exposure;
    std::uint32_t gain;
    float score;  // 0 when the current settings stay
};

// Best scoring candidate, each exposure time tried with the gain that gives
// the first and then the second ratio; the current settings when none scores
// above 0.
ExposureChoice chooseSettings(const Settings& settings, BrightnessRatios ratios, std::uint32_t exposure,
    std::uint32_t gain, const std::vector<std::uint32_t>& candidates);

}  // namespace util::auto_exposure

#endif
