/*
 * Stamps inputs fed to the engine with the steady clock in three bounded queues, and turns each
 * output's tag into a millisecond entry in the shared "Latency" table. Frame and trigger numbers
 * are handed out in increasing order. reportOutput discards queue entries below the output's
 * number and records a match only for an equal front entry. Outputs must therefore arrive in
 * stamping order for matches to be found.
 */
#include "replay_driver/latency_tracker.hpp"

#include <chrono>
#include <limits>

namespace api {
namespace {

// Drops the oldest entries until at most kMaxPending remain.
template <typename Queue>
void bound(Queue& queue) {
    while (queue.size() > LatencyTracker::kMaxPending) queue.pop_front();
}

}  // namespace

LatencyTracker::LatencyTracker(bool perFrame) : table_(std::make_shared<util::TimingStats>("Latency", perFrame)) {}

LatencyTracker::Stamp LatencyTracker::now() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

int LatencyTracker::stampFrame() {
    std::lock_guard<std::mutex> lock(frameMutex_);
    const int number = nextFrame_;
    // Numbers stay below the triggers' range.
    nextFrame_ = nextFrame_ + 1 < kFirstTrigger ? nextFrame_ + 1 : 1;
    frames_.emplace_back(number, now());
    bound(frames_);
    return number;
}

int LatencyTracker::stampTrigger() {
    std::lock_guard<std::mutex> lock(triggerMutex_);
    const int number = nextTrigger_;
    // At the int maximum, numbering wraps back to kFirstTrigger.
    nextTrigger_ = nextTrigger_ < std::numeric_limits<int>::max() ? nextTrigger_ + 1 : kFirstTrigger;
    triggers_.emplace_back(number, now());
    bound(triggers_);
    return number;
}

void LatencyTracker::stampGyroscope(double sampleTime) {
    std::lock_guard<std::mutex> lock(gyroscopeMutex_);
    gyroscope_.emplace_back(sampleTime, now());
    bound(gyroscope_);
}

void LatencyTracker::matchNumbered(
    std::mutex& mutex, std::deque<std::pair<int, Stamp>>& queue, int number, const char* label) {
    const Stamp at = now();
    std::lock_guard<std::mutex> lock(mutex);
    while (!queue.empty() && queue.front().first < number) queue.pop_front();
    if (queue.empty() || queue.front().first != number) return;
    table_->add(label, milliseconds(queue.front().second, at));
    queue.pop_front();
}

void LatencyTracker::reportOutput(int frameNumber, double time) {
    if (frameNumber >= kFirstTrigger) {
        matchNumbered(triggerMutex_, triggers_, frameNumber, "trigger->output latency");
    } else if (frameNumber > 0) {
        matchNumbered(frameMutex_, frames_, frameNumber, "frame->output latency");
    } else {
        const Stamp at = now();
        std::lock_guard<std::mutex> lock(gyroscopeMutex_);
        while (!gyroscope_.empty() && gyroscope_.front().first < time) gyroscope_.pop_front();
        if (gyroscope_.empty() || !(gyroscope_.front().first == time)) return;
        table_->add("gyro->output latency", milliseconds(gyroscope_.front().second, at));
        gyroscope_.pop_front();
    }
}

}  // namespace api
