// Camera auto-exposure: keeps the mean image brightness near a target by
// choosing the camera's exposure time and gain.
//
// The controller measures every image it is given, decides on new settings at
// most once per settle time (aeSettleTime) and hands them to a callback that
// applies them to the camera. After the settle time it takes them as in effect
// (unless the frames report their actual exposure and gain) and measures
// again. Without a callback it only measures: it tracks initialisation and
// warns, but never chooses settings.
//
// Used from one thread at a time; the callback runs on that thread, inside
// build and process.
#ifndef QUORVANE_AUTO_EXPOSURE_AUTO_EXPOSURE_CONTROLLER_HPP
#define QUORVANE_AUTO_EXPOSURE_AUTO_EXPOSURE_CONTROLLER_HPP

#include <cstdint>
#include <functional>
#include <memory>

#include <quorvane/auto_exposure.hpp>
#include <quorvane/types.hpp>

#include "parameters/parameters.hpp"

namespace util {

class AutoExposure {
public:
    using Callback = std::function<void(const quorvane::AutoExposureOutput&)>;

    // Copies the `ae*` fields of the main parameter group, validates them and,
    // when the callback is not empty, calls it once with the starting settings
    // (aeInitialExposureTime, aeInitialGain; time and tag -1). Throws
    // "Quorvane error: ..." naming the first invalid setting; then nothing is
    // called. A minimum exposure time or gain of 0 counts as 1.
    static std::unique_ptr<AutoExposure> build(const odometry::Parameters& parameters, const Callback& callback);

    // One control step for one image at `time` (seconds). `data` points at the
    // top-left pixel, 8 bits per channel, rows `stride` bytes apart (0 or less:
    // packed). `exposureTime` (seconds) and `gain` are what the camera reports
    // for this image, 0 or less when it reports nothing. The tag is copied into
    // the output. Throws for an unsupported colour format; an exception of the
    // callback passes through.
    virtual void process(double time, int width, int height, const std::uint8_t* data, quorvane::ColorFormat format,
        int stride, int tag, float exposureTime, float gain) = 0;

    // True once a measured brightness came within max(aeBrightnessTolerance,
    // 10) of the target; stays true.
    virtual bool isInitialized() const = 0;

    // Keeps an opaque handle for a connected debug interface; never read.
    virtual void setDebugOutput(void* handle) = 0;

    virtual ~AutoExposure() = default;
};

}  // namespace util

#endif
