// The settings the engine's camera auto-exposure hands to the user's callback.
#ifndef QUORVANE_AUTO_EXPOSURE_HPP
#define QUORVANE_AUTO_EXPOSURE_HPP

#include <cstdint>

namespace quorvane {

struct AutoExposureOutput {
    // Target minus measured mean brightness; 0 in the record sent at start.
    std::int32_t brightnessError;
    // Measured mean 8-bit brightness; 0 in the record sent at start.
    std::uint8_t brightness;
    // The chosen exposure time in microseconds, the same value in both entries.
    std::uint32_t exposureTimes[2];
    // The chosen gain, the same value in both entries.
    std::uint32_t gains[2];
    // Time and tag of the frame whose step chose the settings; -1 at start.
    double time;
    std::int32_t tag;
};

}  // namespace quorvane

#endif
