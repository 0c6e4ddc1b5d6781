// The samples of one stream whose times stepped away from the clock they
// follow, held back until the stream shows what the step was: the stream
// going on from them (each next time after the last held one by less than
// the step) over a window of their own times makes a lasting step; a sample
// back on the clock makes them lone bad times, dropped with a warning that
// counts them. So one time far off never becomes the stream's newest and
// never holds back the samples after it. The IMU streams' clock checks hold
// their samples here, the frame admission its frame sets.
#ifndef QUORVANE_ODOMETRY_INPUT_HELD_CLOCK_STEP_HPP
#define QUORVANE_ODOMETRY_INPUT_HELD_CLOCK_STEP_HPP

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace odometry {

template <typename T>
class HeldClockStep {
public:
    struct Entry {
        double time = 0;
        T value{};
    };

    // A next time within `stepSeconds` after the last held one continues
    // them; `windowSeconds` of held times, or `maxHeld` entries, make the
    // step lasting. The drop warning reads "Dropped <count> <dropped>".
    HeldClockStep(double stepSeconds, double windowSeconds, std::size_t maxHeld, std::string dropped)
        : step_(stepSeconds), window_(windowSeconds), maxHeld_(maxHeld), dropped_(std::move(dropped)) {
        held_.reserve(maxHeld);
    }

    bool empty() const { return held_.empty(); }
    // The held times stepped ahead of the clock (else behind it).
    bool ahead() const { return ahead_; }
    const std::vector<Entry>& entries() const { return held_; }

    // True when `t` follows the held entries as the next of their stream.
    bool continues(double t) const {
        if (held_.empty()) return false;
        const double step = t - held_.back().time;
        return step > 0 && step < step_;
    }

    // Holds the first entry of a new step; entries held before are dropped.
    void start(double t, T value, bool ahead) {
        drop();
        ahead_ = ahead;
        add(t, std::move(value));
    }

    // Holds the next entry of the step (after continues() said so).
    void add(double t, T value) { held_.push_back({t, std::move(value)}); }

    // From the first held time to the last.
    double span() const { return held_.empty() ? 0.0 : held_.back().time - held_.front().time; }

    // The mean interval of the held times (0 for one entry).
    double interval() const {
        const std::size_t n = held_.size();
        return n > 1 ? span() / static_cast<double>(n - 1) : 0.0;
    }

    // The stream went on from the step long enough for a verdict.
    bool lasting() const { return span() >= window_ || held_.size() >= maxHeld_; }

    // Hands the held entries over for a verdict that keeps them.
    std::vector<Entry> take() {
        std::vector<Entry> taken;
        taken.reserve(maxHeld_);
        taken.swap(held_);
        return taken;
    }

    // Drops the held entries as lone bad times.
    void drop() {
        for (std::size_t i = 0; i < held_.size(); ++i) {
            if (warning_.shouldPrint()) util::warnf("Dropped %lld %s", warning_.count(), dropped_.c_str());
        }
        held_.clear();
    }

    // Entries dropped so far.
    long long dropped() const { return warning_.count(); }

private:
    const double step_;
    const double window_;
    const std::size_t maxHeld_;
    const std::string dropped_;
    std::vector<Entry> held_;
    bool ahead_ = false;
    util::WarningThrottle warning_;
};

}  // namespace odometry

#endif
