/*
 * Implements the simple input-chain stages, each as a private class behind its header's build
 * factory. Every stage first pulls a sample from its upstream and returns false when that does. It
 * then edits the sample in place, clears it, or returns false to end the stream. The counters,
 * start times and started/delivered flags carry state across calls, so one instance serves one
 * pass over a recording.
 */
#include "replay/simple_filters.hpp"

#include "util/error.hpp"

namespace odometry {
namespace {

class FilterConsecutiveCheckImpl : public FilterConsecutiveCheck {
public:
    explicit FilterConsecutiveCheckImpl(std::shared_ptr<InputFilter> upstream) : upstream_(std::move(upstream)) {}

    bool next(InputSample& sample) final {
        if (!upstream_->next(sample)) return false;
        const int n = sample.frameNumber;
        // A negative number is skipped and leaves last_ unchanged, so the next check compares
        // against the last non-negative number.
        if (n < 0) return true;
        if (first_) {
            if (n > 1) util::warnf("First frame number is %d.", n);
            first_ = false;
        } else {
            // In 64 bits: the last number may be INT_MAX.
            const long long expected = static_cast<long long>(last_) + 1;
            if (n > expected) util::warnf("Frame metadata indices are not consecutive: %lld -> %d", expected, n);
            if (n < expected) util::warnf("missing / duplicate / out-of-order frame %d", n);
        }
        // This is updated after a duplicate or a step back too: after 5 then 3, the next expected
        // number is 4.
        last_ = n;
        return true;
    }

private:
    std::shared_ptr<InputFilter> upstream_;
    bool first_ = true;
    int last_ = 0;
};

class FilterFrameSubImpl : public FilterFrameSub {
public:
    FilterFrameSubImpl(std::shared_ptr<InputFilter> upstream, int n) : upstream_(std::move(upstream)), n_(n) {
        if (n < 1) util::throwCheckFailure(1201);
    }

    bool next(InputSample& sample) final {
        if (!upstream_->next(sample)) return false;
        // Only the frames and images are touched; other fields of the sample stay. With n 3,
        // frames numbered 0, 3 and 6 are kept. A negative number not divisible by n is dropped
        // because its remainder is non-zero.
        if (sample.frames && sample.frameNumber % n_ != 0) {
            sample.frames.reset();
            sample.images.reset();
        }
        return true;
    }

private:
    std::shared_ptr<InputFilter> upstream_;
    int n_;
};

class FilterImuSubImpl : public FilterImuSub {
public:
    FilterImuSubImpl(std::shared_ptr<InputFilter> upstream, int n) : upstream_(std::move(upstream)), n_(n) {
        if (n < 1) util::throwCheckFailure(1202);
    }

    bool next(InputSample& sample) final {
        if (!upstream_->next(sample)) return false;
        thin(sample.accelerometer, accelerometerCount_);
        thin(sample.gyroscope, gyroscopeCount_);
        return true;
    }

private:
    void thin(util::Optional<quorvane::Vector3d>& value, std::uint64_t& count) const {
        if (!value) return;
        // The counter moves only on samples that carry the value, and the first one (count 0) is
        // kept: n 3 keeps the 1st, 4th and 7th readings.
        if (count++ % static_cast<std::uint64_t>(n_) != 0) value.reset();
    }

    std::shared_ptr<InputFilter> upstream_;
    int n_;
    std::uint64_t accelerometerCount_ = 0;
    std::uint64_t gyroscopeCount_ = 0;
};

class FilterHeadingOffsetImpl : public FilterHeadingOffset {
public:
    FilterHeadingOffsetImpl(std::shared_ptr<InputFilter> upstream, float offset)
        : upstream_(std::move(upstream)), offset_(offset) {}

    bool next(InputSample& sample) final {
        if (!upstream_->next(sample)) return false;
        if (sample.heading) *sample.heading += offset_;
        return true;
    }

private:
    std::shared_ptr<InputFilter> upstream_;
    float offset_;
};

class FilterSkipUntilImpl : public FilterSkipUntil {
public:
    FilterSkipUntilImpl(std::shared_ptr<InputFilter> upstream, double seconds)
        : upstream_(std::move(upstream)), seconds_(seconds) {}

    bool next(InputSample& sample) final {
        if (!upstream_->next(sample)) return false;
        if (sample.frames) {
            // A flag, not a start time of 0: a first frame at 0.0 s counts.
            if (!startTime_) startTime_ = sample.time;
            // skipping_ never turns back on. With seconds 2 and a first frame at 10.0, the frame
            // at 11.9 is still cleared, and the one at 12.0 passes along with everything after it.
            // Seconds of 0 or less let the first frame through.
            if (seconds_ <= sample.time - *startTime_) skipping_ = false;
        }
        if (skipping_) sample.clear();
        return true;
    }

private:
    std::shared_ptr<InputFilter> upstream_;
    double seconds_;
    util::Optional<double> startTime_;
    bool skipping_ = true;
};

class FilterRunUntilImpl : public FilterRunUntil {
public:
    FilterRunUntilImpl(std::shared_ptr<InputFilter> upstream, double seconds)
        : upstream_(std::move(upstream)), seconds_(seconds) {}

    bool next(InputSample& sample) final {
        if (!upstream_->next(sample)) return false;
        if (!sample.frames) return true;
        // Samples without frames before the first frame never start the clock. With seconds of 0
        // or less, the first frame already ends the stream, since 0 < 0 is false.
        if (!startTime_) startTime_ = sample.time;
        return sample.time - *startTime_ < seconds_;
    }

private:
    std::shared_ptr<InputFilter> upstream_;
    double seconds_;
    util::Optional<double> startTime_;
};

class FilterMaxFramesImpl : public FilterMaxFrames {
public:
    FilterMaxFramesImpl(std::shared_ptr<InputFilter> upstream, std::uint64_t maximum)
        : upstream_(std::move(upstream)), maximum_(maximum) {}

    bool next(InputSample& sample) final {
        if (!upstream_->next(sample)) return false;
        if (sample.frames) ++seen_;
        // seen_ counts frame samples only. A maximum of 0 ends the stream at the first frame,
        // while the samples before it pass.
        return seen_ <= maximum_;
    }

private:
    std::shared_ptr<InputFilter> upstream_;
    std::uint64_t maximum_;
    std::uint64_t seen_ = 0;
};

class FilterRecordingInitTimingImpl : public FilterRecordingInitTiming {
public:
    FilterRecordingInitTimingImpl(std::shared_ptr<InputFilter> upstream, const Settings& settings)
        : upstream_(std::move(upstream)), settings_(settings) {}

    bool next(InputSample& sample) final {
        if (!upstream_->next(sample)) return false;
        // The sample carrying the first recorded pose starts the window at its own time.
        if (!started_ && sample.recordedGlobalPose) {
            started_ = true;
            startTime_ = sample.time;
        }
        // With seconds 5 and the first recorded pose at 100.0, samples up to 104.99 are cleared.
        // The first sample at 105.0 or later that carries a recorded pose delivers it, and later
        // poses are dropped. With seconds of 0 or less, the starting pose itself is delivered.
        if (!started_ || settings_.seconds > sample.time - startTime_) {
            sample.clear();
        } else if (delivered_ || !sample.recordedGlobalPose) {
            sample.recordedGlobalPose.reset();
        } else {
            if (!settings_.useVelocity) sample.recordedGlobalPose->velocity.reset();
            if (!settings_.useOrientation) sample.recordedGlobalPose->orientation.reset();
            delivered_ = true;
        }
        return true;
    }

private:
    std::shared_ptr<InputFilter> upstream_;
    // This is a copy, so later changes to the caller's settings do not reach the filter.
    Settings settings_;
    bool delivered_ = false;
    bool started_ = false;
    double startTime_ = 0;
};

}  // namespace

std::unique_ptr<InputFilter> FilterConsecutiveCheck::build(std::shared_ptr<InputFilter> upstream) {
    return std::make_unique<FilterConsecutiveCheckImpl>(std::move(upstream));
}

std::unique_ptr<InputFilter> FilterFrameSub::build(std::shared_ptr<InputFilter> upstream, int n) {
    return std::make_unique<FilterFrameSubImpl>(std::move(upstream), n);
}

std::unique_ptr<InputFilter> FilterImuSub::build(std::shared_ptr<InputFilter> upstream, int n) {
    return std::make_unique<FilterImuSubImpl>(std::move(upstream), n);
}

std::unique_ptr<InputFilter> FilterHeadingOffset::build(std::shared_ptr<InputFilter> upstream, float offset) {
    return std::make_unique<FilterHeadingOffsetImpl>(std::move(upstream), offset);
}

std::unique_ptr<InputFilter> FilterSkipUntil::build(std::shared_ptr<InputFilter> upstream, double seconds) {
    return std::make_unique<FilterSkipUntilImpl>(std::move(upstream), seconds);
}

std::unique_ptr<InputFilter> FilterRunUntil::build(std::shared_ptr<InputFilter> upstream, double seconds) {
    return std::make_unique<FilterRunUntilImpl>(std::move(upstream), seconds);
}

std::unique_ptr<InputFilter> FilterMaxFrames::build(std::shared_ptr<InputFilter> upstream, std::uint64_t maximum) {
    return std::make_unique<FilterMaxFramesImpl>(std::move(upstream), maximum);
}

std::unique_ptr<InputFilter> FilterRecordingInitTiming::build(
    std::shared_ptr<InputFilter> upstream, const Settings& settings) {
    return std::make_unique<FilterRecordingInitTimingImpl>(std::move(upstream), settings);
}

}  // namespace odometry
