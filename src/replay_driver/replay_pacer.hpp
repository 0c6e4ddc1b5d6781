// Pacing of replayed frames against a clock at a playback speed.
#ifndef QUORVANE_REPLAY_DRIVER_REPLAY_PACER_HPP
#define QUORVANE_REPLAY_DRIVER_REPLAY_PACER_HPP

#include <atomic>
#include <memory>

namespace api {

// Seconds on a monotonic clock, and sleeping on it.
class ReplayClock {
public:
    virtual ~ReplayClock();
    virtual double now() = 0;
    // Returns once `seconds` have passed (at once for 0 or less).
    virtual void sleepFor(double seconds) = 0;

    // The steady clock; sleeps in whole milliseconds up to the deadline,
    // then the rest.
    static std::shared_ptr<ReplayClock> steady();
};

// Holds frames back so that they reach the engine as far apart in wall time
// as in data time divided by the playback speed. The first frame paced fixes
// the anchor: its data time, the clock's time and the speed then in force,
// which governs the whole run. A frame due more than 1 s ahead ("Quorvane
// WARN: Long gap in the data: W seconds") is not waited for: the anchor moves
// on by the data time of that wait (wait x speed), and the frames after it
// are paced from there. Used by one thread at a time.
class ReplayPacer {
public:
    explicit ReplayPacer(std::shared_ptr<ReplayClock> clock);

    // The wait for a sample at `time`: 0 without frames or at a speed of 0 or
    // less; otherwise the seconds the sample was ahead of its due time
    // (slept when at most 1 s), 0 when it was late.
    double pace(double time, bool hasFrames, const std::atomic<double>& playbackSpeed);

private:
    std::shared_ptr<ReplayClock> clock_;
    bool anchored_ = false;
    double anchorDataTime_ = 0;
    double anchorWallTime_ = 0;
    double anchorSpeed_ = 0;
};

}  // namespace api

#endif
