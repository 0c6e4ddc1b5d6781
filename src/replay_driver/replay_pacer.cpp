/*
 * Paces replay against wall time. ReplayPacer anchors on the first frame and, for each later
 * frame, compares its data-time offset divided by the speed with the wall time elapsed on a
 * ReplayClock, sleeping the difference. SteadyClock is used when no clock is given.
 */
#include "replay_driver/replay_pacer.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "util/error.hpp"

namespace api {
namespace {

class SteadyClock : public ReplayClock {
public:
    double now() final {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }

    void sleepFor(double seconds) final {
        using namespace std::chrono;
        // The negated test also returns at once for NaN.
        if (!(seconds > 0)) return;
        const auto deadline = steady_clock::now() + duration_cast<nanoseconds>(duration<double>(seconds));
        while (true) {
            const auto left = deadline - steady_clock::now();
            if (left <= nanoseconds::zero()) return;
            // Re-reading the clock after each sleep of at most 1 ms keeps overshoots from adding
            // up.
            std::this_thread::sleep_for(std::min<nanoseconds>(left, milliseconds(1)));
        }
    }
};

}  // namespace

ReplayClock::~ReplayClock() = default;

std::shared_ptr<ReplayClock> ReplayClock::steady() { return std::make_shared<SteadyClock>(); }

ReplayPacer::ReplayPacer(std::shared_ptr<ReplayClock> clock) : clock_(std::move(clock)) {
    if (!clock_) clock_ = ReplayClock::steady();
}

double ReplayPacer::pace(double time, bool hasFrames, const std::atomic<double>& playbackSpeed) {
    if (!hasFrames) return 0;
    if (!anchored_) {
        anchored_ = true;
        anchorDataTime_ = time;
        anchorWallTime_ = clock_->now();
        // The speed is read only here; later changes do not alter pacing.
        anchorSpeed_ = playbackSpeed.load();
    }
    if (!(anchorSpeed_ > 0)) return 0;
    // E.g. anchor at 10.0 s, speed 2, frame at 12.0 s: due 1.0 s after the anchor; after 0.4 s of
    // wall time, wait is 0.6 and is slept.
    const double wait = (time - anchorDataTime_) / anchorSpeed_ - (clock_->now() - anchorWallTime_);
    if (wait > 1.0) {
        util::warnf("Long gap in the data: %f seconds", wait);
        // The wait is wall time; the anchor is data time.
        anchorDataTime_ += wait * anchorSpeed_;
    } else if (wait > 0) {
        clock_->sleepFor(wait);
    }
    return wait > 0 ? wait : 0.0;
}

}  // namespace api
