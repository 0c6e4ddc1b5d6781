// The simple stages of the replay's input chain: the frame-number check,
// frame and IMU subsampling, the heading offset, the start and stop windows,
// the frame limit and the recording-initialisation window.
//
// Each filter is built over the current head of the chain and becomes the
// new head; it returns false as soon as its upstream does.
#ifndef QUORVANE_REPLAY_SIMPLE_FILTERS_HPP
#define QUORVANE_REPLAY_SIMPLE_FILTERS_HPP

#include <cstdint>
#include <memory>

#include "replay/input_filter.hpp"

namespace odometry {

// Warns about gaps in the frame numbering; never changes a sample.
// "First frame number is N." when the first number is above 1, then
// "Frame metadata indices are not consecutive: E -> N" for a jump over the
// expected number E and "missing / duplicate / out-of-order frame N" for a
// number below it.
class FilterConsecutiveCheck : public InputFilter {
public:
    static std::unique_ptr<InputFilter> build(std::shared_ptr<InputFilter> upstream);
};

// Keeps the frames whose frame number is a multiple of n (frames and images
// of the others are emptied). n below 1 is an internal check error.
class FilterFrameSub : public InputFilter {
public:
    static std::unique_ptr<InputFilter> build(std::shared_ptr<InputFilter> upstream, int n);
};

// Keeps every n-th accelerometer and every n-th gyroscope sample, counted
// separately, starting with the first. n below 1 is an internal check error.
class FilterImuSub : public InputFilter {
public:
    static std::unique_ptr<InputFilter> build(std::shared_ptr<InputFilter> upstream, int n);
};

// Adds a constant to every heading (degrees, single precision).
class FilterHeadingOffset : public InputFilter {
public:
    static std::unique_ptr<InputFilter> build(std::shared_ptr<InputFilter> upstream, float offset);
};

// Clears every sample until the first frame at least `seconds` after the
// first frame; from there on everything passes.
class FilterSkipUntil : public InputFilter {
public:
    static std::unique_ptr<InputFilter> build(std::shared_ptr<InputFilter> upstream, double seconds);
};

// Ends the stream at the first frame at least `seconds` after the first
// frame; samples without frames pass until then.
class FilterRunUntil : public InputFilter {
public:
    static std::unique_ptr<InputFilter> build(std::shared_ptr<InputFilter> upstream, double seconds);
};

// Ends the stream at the frames sample after the `maximum`-th.
class FilterMaxFrames : public InputFilter {
public:
    static std::unique_ptr<InputFilter> build(std::shared_ptr<InputFilter> upstream, std::uint64_t maximum);
};

// Clears everything until the first recorded global pose, and for `seconds`
// after it; then lets the first recorded global pose at or after the end of
// that window through (without velocity or orientation unless kept) and
// removes every later one, while all other data passes.
class FilterRecordingInitTiming : public InputFilter {
public:
    struct Settings {
        double seconds = 0;          // recordingInitSeconds
        bool useVelocity = true;     // recordingInitUseVelocity
        bool useOrientation = true;  // recordingInitUseOrientation
    };
    static std::unique_ptr<InputFilter> build(std::shared_ptr<InputFilter> upstream, const Settings& settings);
};

}  // namespace odometry

#endif
