// Pacing of replayed frames on a clock that only moves when the pacer sleeps
// (or the test moves it): waits, the anchor fixed by the first frame, and
// long gaps in the data at several playback speeds.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>

#include "common/time_limit.hpp"
#include "replay_driver/replay_pacer.hpp"

namespace {

class ManualClock : public api::ReplayClock {
public:
    double now() override { return time; }
    void sleepFor(double seconds) override {
        if (seconds > 0) {
            time += seconds;
            slept += seconds;
        }
    }
    double time = 100;
    double slept = 0;
};

std::string stderrOf(const std::function<void()>& f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

// Frames 0.1 s apart at speed s arrive 0.1 / s apart; after a gap of 5 s in
// the data (not waited for, one warning) the next frame is paced from the
// frame after the gap: its wait is again 0.1 / s, at every speed.
TEST(ReplayPacer, WaitsAndLongGapsAtEverySpeed) {
    for (const double speed : {0.5, 1.0, 2.0}) {
        SCOPED_TRACE(speed);
        auto clock = std::make_shared<ManualClock>();
        api::ReplayPacer pacer(clock);
        const std::atomic<double> playbackSpeed{speed};
        EXPECT_EQ(pacer.pace(0.0, true, playbackSpeed), 0.0);
        EXPECT_NEAR(pacer.pace(0.1, true, playbackSpeed), 0.1 / speed, 1e-12);
        EXPECT_EQ(pacer.pace(0.15, false, playbackSpeed), 0.0);  // not a frame: never delayed
        const double before = clock->slept;
        double gapWait = 0;
        const std::string warnings = stderrOf([&] { gapWait = pacer.pace(5.1, true, playbackSpeed); });
        EXPECT_NEAR(gapWait, 5.0 / speed, 1e-9);
        EXPECT_EQ(clock->slept, before);
        EXPECT_NE(warnings.find("Quorvane WARN: Long gap in the data: "), std::string::npos) << warnings;
        EXPECT_NEAR(pacer.pace(5.2, true, playbackSpeed), 0.1 / speed, 1e-9);
        EXPECT_NEAR(pacer.pace(5.3, true, playbackSpeed), 0.1 / speed, 1e-9);
    }
}

// The speed in force when the first frame is paced governs the run; a
// speed of 0 or less never waits; a late frame does not wait.
TEST(ReplayPacer, SpeedIsFixedByTheFirstFrame) {
    auto clock = std::make_shared<ManualClock>();
    api::ReplayPacer pacer(clock);
    std::atomic<double> speed{2.0};
    pacer.pace(1.0, true, speed);
    speed = 1.0;
    EXPECT_NEAR(pacer.pace(1.2, true, speed), 0.1, 1e-12);
    clock->time += 1.0;  // the engine fell behind
    EXPECT_EQ(pacer.pace(1.4, true, speed), 0.0);

    auto fast = std::make_shared<ManualClock>();
    api::ReplayPacer unpaced(fast);
    std::atomic<double> none{-1.0};
    unpaced.pace(1.0, true, none);
    EXPECT_EQ(unpaced.pace(3.0, true, none), 0.0);
    EXPECT_EQ(fast->slept, 0.0);
}

}  // namespace
