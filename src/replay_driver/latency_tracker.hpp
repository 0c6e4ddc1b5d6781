// Latency of a replay from dispatch to output: frame, trigger and gyroscope
// samples are stamped when they are fed to the engine and matched with the
// outputs that carry them.
#ifndef QUORVANE_REPLAY_DRIVER_LATENCY_TRACKER_HPP
#define QUORVANE_REPLAY_DRIVER_LATENCY_TRACKER_HPP

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "util/timing_stats.hpp"

namespace api {

// Frame numbers run from 1 below kFirstTrigger, trigger numbers from it up,
// so the outputs of the two never meet. Each queue has its own lock: the
// dispatch appends on the replay's queue worker, the output callback takes
// entries on the engine's output thread. The queues keep at most
// kMaxPending entries (the oldest go), so input without outputs cannot grow
// them without bound.
class LatencyTracker {
public:
    static constexpr int kFirstTrigger = 1073741823;
    static constexpr std::size_t kMaxPending = 10000;

    // `perFrame`: the table "Latency" records per-frame columns.
    explicit LatencyTracker(bool perFrame);

    // The next number, stamped with the steady clock now.
    int stampFrame();
    int stampTrigger();
    void stampGyroscope(double sampleTime);

    // Matches an output of `frameNumber` (its tag) at `time`: a frame number
    // adds "frame->output latency", a trigger number "trigger->output
    // latency", 0 or less "gyro->output latency" for the gyroscope sample of
    // that time; milliseconds. Entries before the match are dropped.
    void reportOutput(int frameNumber, double time);

    const std::shared_ptr<util::TimingStats>& table() const { return table_; }

private:
    using Stamp = std::int64_t;  // steady clock, ns
    static Stamp now();
    static double milliseconds(Stamp from, Stamp to) { return static_cast<double>(to - from) / 1e6; }
    void matchNumbered(std::mutex& mutex, std::deque<std::pair<int, Stamp>>& queue, int number, const char* label);

    std::mutex frameMutex_, triggerMutex_, gyroscopeMutex_;
    std::deque<std::pair<int, Stamp>> frames_;
    std::deque<std::pair<int, Stamp>> triggers_;
    std::deque<std::pair<double, Stamp>> gyroscope_;
    int nextFrame_ = 1;
    int nextTrigger_ = kFirstTrigger;
    std::shared_ptr<util::TimingStats> table_;
};

}  // namespace api

#endif
