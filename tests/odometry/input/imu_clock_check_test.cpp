// A stream's clock stepping back or ahead: re-sent samples and lone bad
// times dropped, a lasting jump moved so that the stream stays continuous on
// the frames' clock, the offset dropped when the original clock comes back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "odometry/input/imu_clock_check.hpp"

namespace {

using odometry::ImuClockCheck;

constexpr double kImuStep = 0.005;  // 200 Hz

// A reading no other sample of a test shares.
Eigen::Vector3d reading(double i) { return Eigen::Vector3d(i, 2 * i + 1, -i); }

struct Fed {
    double time;
    Eigen::Vector3d value;
};

// Feeds the samples and returns what went on.
std::vector<ImuClockCheck::Sample> feed(ImuClockCheck& check, const std::vector<Fed>& samples) {
    std::vector<ImuClockCheck::Sample> passed, out;
    for (const Fed& s : samples) {
        check.add(s.time, s.value, out);
        passed.insert(passed.end(), out.begin(), out.end());
    }
    return passed;
}

// Times with readings that carry their index.
std::vector<Fed> indexed(const std::vector<double>& times, double first = 0) {
    std::vector<Fed> samples;
    for (std::size_t i = 0; i < times.size(); ++i) samples.push_back({times[i], reading(first + double(i))});
    return samples;
}

// n samples at 200 Hz from t0, readings from `first` on.
std::vector<Fed> run(double t0, int n, double first) {
    std::vector<double> times;
    for (int i = 0; i < n; ++i) times.push_back(t0 + i * kImuStep);
    return indexed(times, first);
}

std::vector<double> timesOf(const std::vector<ImuClockCheck::Sample>& samples) {
    std::vector<double> times;
    for (const auto& s : samples) times.push_back(s.time);
    return times;
}

std::vector<Fed> operator+(std::vector<Fed> a, const std::vector<Fed>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ImuClockCheck, JitterAndRepeatsPassUnchanged) {
    auto check = ImuClockCheck::build("gyroscope");
    const std::vector<double> times = {1.0, 1.01, 1.005, 1.01, 1.02, 0.95, 1.03};
    EXPECT_EQ(timesOf(feed(*check, indexed(times))), times);
    EXPECT_EQ(check->offset(), 0.0);
    EXPECT_EQ(check->dropped(), 0);
}

TEST(ImuClockCheck, LoneTimesInThePastAreDropped) {
    auto check = ImuClockCheck::build("gyroscope");
    // One sample far back, then two consecutive ones 0.5 s back, then a
    // short run of them that ends with the stream's own clock again.
    const std::vector<Fed> samples = run(1.0, 4, 0) + indexed({0.52}, 4) + run(1.02, 2, 5) + indexed({0.535, 0.54}, 7) +
        run(1.03, 2, 9) + run(0.6, 30, 11) + run(1.04, 2, 41);
    const auto passed = feed(*check, samples);
    EXPECT_EQ(timesOf(passed),
        timesOf(feed(*ImuClockCheck::build("gyroscope"),
            run(1.0, 4, 0) + run(1.02, 2, 5) + run(1.03, 2, 9) + run(1.04, 2, 41))));
    EXPECT_EQ(passed.back().value, reading(42));
    EXPECT_EQ(check->dropped(), 1 + 2 + 30);
    EXPECT_EQ(check->resent(), 0);
    EXPECT_EQ(check->offset(), 0.0);
}

TEST(ImuClockCheck, ResentSamplesAreDroppedWithoutMovingTheClock) {
    auto check = ImuClockCheck::build("accelerometer");
    // 1 s of samples, then 0.3 s of them sent again from 0.5 s back, and the
    // newest 0.05 s again, then new ones.
    const std::vector<Fed> first = run(3.0, 200, 0);
    const std::vector<Fed> far(first.begin() + 100, first.begin() + 160);
    const std::vector<Fed> near(first.begin() + 190, first.end());
    const auto passed = feed(*check, first + far + near + run(4.0, 10, 200));
    // Repeats far back are recognised; recent ones pass as the jitter the
    // synchroniser orders.
    EXPECT_EQ(check->resent(), 60);
    EXPECT_EQ(check->dropped(), 60);
    EXPECT_EQ(check->offset(), 0.0);
    EXPECT_EQ(passed.size(), 200u + 10u + 10u);
    EXPECT_NEAR(passed.back().time, 4.045, 1e-12);
    // The same times with new readings are a clock that jumped back.
    auto jumped = ImuClockCheck::build("accelerometer");
    feed(*jumped, first + run(3.5, 60, 1000));
    EXPECT_NEAR(jumped->offset(), 0.5, 1e-9);
    EXPECT_EQ(jumped->resent(), 0);
}

TEST(ImuClockCheck, AClockThatJumpsBackAndStaysIsMovedForward) {
    auto check = ImuClockCheck::build("accelerometer");
    // From the fourth sample on every time is 0.5 s early.
    const auto passed = feed(*check, run(4.0, 3, 0) + run(3.515, 50, 3));
    ASSERT_EQ(passed.size(), 53u);
    for (std::size_t i = 0; i < passed.size(); ++i) {
        EXPECT_NEAR(passed[i].time, 4.0 + double(i) * kImuStep, 1e-9) << i;
        EXPECT_EQ(passed[i].value, reading(double(i))) << "the order and the readings stay";
    }
    EXPECT_NEAR(check->offset(), 0.5, 1e-9);
    EXPECT_EQ(check->dropped(), 0);
    // Before the new clock held over the window nothing goes on.
    auto partial = ImuClockCheck::build("accelerometer");
    EXPECT_EQ(feed(*partial, run(4.0, 3, 0) + run(3.515, 35, 3)).size(), 3u);
    EXPECT_EQ(partial->offset(), 0.0);

    // A second jump, by 0.3 s, adds to the first.
    const auto later = feed(*check, run(3.465, 50, 53));
    ASSERT_EQ(later.size(), 50u);
    EXPECT_NEAR(later[0].time, 4.0 + 53 * kImuStep, 1e-9);
    EXPECT_NEAR(check->offset(), 0.5 + 0.3, 1e-9);

    // A jump shorter than the window is taken once the stream's times reach
    // the newest one, the offset kept all along (by the 30th sample).
    const auto shorter = feed(*check, run(3.565, 31, 103));
    ASSERT_EQ(shorter.size(), 31u);
    EXPECT_NEAR(shorter[0].time, 4.0 + 103 * kImuStep, 1e-9);
    EXPECT_NEAR(check->offset(), 0.5 + 0.3 + 0.15, 1e-9);

    // The original clock again: the offset goes once it has held over the
    // window, and the samples keep their own times.
    const auto back = feed(*check, run(4.0 + 134 * kImuStep, 45, 134));
    ASSERT_EQ(back.size(), 45u);
    EXPECT_EQ(back[0].time, 4.0 + 134 * kImuStep);
    EXPECT_EQ(check->offset(), 0.0);
    EXPECT_EQ(check->dropped(), 0);
}

TEST(ImuClockCheck, NonFiniteTimesPassWithoutMovingTheClock) {
    auto check = ImuClockCheck::build("gyroscope");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto passed = feed(*check, indexed({1.0, nan, 1.01}));
    ASSERT_EQ(passed.size(), 3u);
    EXPECT_TRUE(std::isnan(passed[1].time));
    EXPECT_EQ(passed[2].time, 1.01);
}

// The whole family of clock faults on one stream, fed the way a device
// feeds it: 200 Hz IMU samples, and 20 Hz frame times on the true clock,
// each handed over as the IMU's true time reaches it. Every sample passed
// on must carry its true time (near-copies of earlier samples too), the
// stream must go on to its end, and only a lasting jump may move the clock.
enum class ClockFault {
    NONE,
    RESENT,             // the last 0.5 s sent again (the newest 0.1 s of it passes as jitter)
    RESENT_LATER,       // the same, stamped 10 µs later
    RESENT_AS_FLOAT,    // the same, readings rounded to float
    ONE_AHEAD,          // one sample stamped 0.5 s ahead
    ONE_BEHIND,         // one sample stamped 0.5 s behind
    TWO_BEHIND,         // two samples stamped 0.5 s behind
    JUMP_BACK,          // every time from the fault on 0.5 s behind
    JUMP_AHEAD,         // every time from the fault on 0.5 s ahead
    JUMP_AHEAD_RETURN,  // ahead from the fault on, the true clock again 1 s later
    GAP,                // no samples for 1 s, the frames going on
};

struct ClockRow {
    ClockFault fault;
    const char* name;
    double offset;      // the offset at the end
    long long dropped;  // samples dropped
};

constexpr double kFaultTime = 2.0;
constexpr double kClockJump = 0.5;

// A reading that carries its sample's index with a fraction (so that float
// rounding changes it).
Eigen::Vector3d trueReading(int i) { return Eigen::Vector3d(0.1 * i + 1.0 / 3.0, std::sin(i), -std::cos(0.5 * i)); }
int indexOf(const Eigen::Vector3d& value) { return static_cast<int>(std::lround((value.x() - 1.0 / 3.0) / 0.1)); }

TEST(ImuClockCheck, EveryClockFaultLeavesTheStreamOnItsTrueClock) {
    const std::vector<ClockRow> table = {
        {ClockFault::NONE, "clean", 0, 0},
        {ClockFault::RESENT, "re-sent", 0, 80},
        {ClockFault::RESENT_LATER, "re-sent 10 us later", 0, 80},
        {ClockFault::RESENT_AS_FLOAT, "re-sent as float", 0, 80},
        {ClockFault::ONE_AHEAD, "one sample ahead", 0, 1},
        {ClockFault::ONE_BEHIND, "one sample behind", 0, 1},
        {ClockFault::TWO_BEHIND, "two samples behind", 0, 2},
        {ClockFault::JUMP_BACK, "lasting jump back", kClockJump, 0},
        {ClockFault::JUMP_AHEAD, "lasting jump ahead", -kClockJump, 0},
        {ClockFault::JUMP_AHEAD_RETURN, "jump ahead, then the true clock", 0, 0},
        {ClockFault::GAP, "gap", 0, 0},
    };
    constexpr int kSamples = 1000;  // 5 s
    const int faultIndex = static_cast<int>(kFaultTime / kImuStep);
    for (const ClockRow& row : table) {
        SCOPED_TRACE(row.name);
        auto check = ImuClockCheck::build("gyroscope");
        std::vector<ImuClockCheck::Sample> passed, out;
        const auto add = [&](double t, const Eigen::Vector3d& value) {
            check->add(t, value, out);
            passed.insert(passed.end(), out.begin(), out.end());
        };
        double nextFrame = 0;
        for (int i = 0; i < kSamples; ++i) {
            const double t = i * kImuStep;
            while (nextFrame <= t) {
                check->addFrameTime(nextFrame);
                nextFrame += 0.05;
            }
            double stamp = t;
            const bool jumped = i >= faultIndex && (row.fault != ClockFault::JUMP_AHEAD_RETURN || t < kFaultTime + 1);
            if (row.fault == ClockFault::GAP && t >= kFaultTime && t < kFaultTime + 1) continue;
            if (row.fault == ClockFault::ONE_AHEAD && i == faultIndex) stamp += kClockJump;
            if (row.fault == ClockFault::ONE_BEHIND && i == faultIndex) stamp -= kClockJump;
            if (row.fault == ClockFault::TWO_BEHIND && (i == faultIndex || i == faultIndex + 1)) stamp -= kClockJump;
            if (row.fault == ClockFault::JUMP_BACK && jumped) stamp -= kClockJump;
            if ((row.fault == ClockFault::JUMP_AHEAD || row.fault == ClockFault::JUMP_AHEAD_RETURN) && jumped) {
                stamp += kClockJump;
            }
            add(stamp, trueReading(i));
            const bool resend = row.fault == ClockFault::RESENT || row.fault == ClockFault::RESENT_LATER ||
                row.fault == ClockFault::RESENT_AS_FLOAT;
            if (resend && i == faultIndex) {
                for (int k = i - static_cast<int>(kClockJump / kImuStep); k < i; ++k) {
                    Eigen::Vector3d value = trueReading(k);
                    if (row.fault == ClockFault::RESENT_AS_FLOAT) value = value.cast<float>().cast<double>();
                    add(k * kImuStep + (row.fault == ClockFault::RESENT_LATER ? 1e-5 : 0.0), value);
                }
            }
        }
        EXPECT_NEAR(check->offset(), row.offset, 1e-9);
        EXPECT_EQ(check->dropped(), row.dropped);
        ASSERT_FALSE(passed.empty());
        EXPECT_EQ(indexOf(passed.back().value), kSamples - 1) << "the stream goes on to its end";
        int worst = -1;
        double worstError = 0;
        for (const auto& s : passed) {
            const double error = std::abs(s.time - indexOf(s.value) * kImuStep);
            if (error > worstError) {
                worstError = error;
                worst = indexOf(s.value);
            }
        }
        EXPECT_LE(worstError, 1e-4) << "sample " << worst << " passed " << worstError << " s off its true time";
    }
}

TEST(ImuClockCheck, CopiesNeverCountAsAStep) {
    // The newest 0.1 s sent again, from a time that is just more than a step
    // back (4.0 - 3.9 > 0.1 in doubles): every copy is a copy, and the clock
    // is not moved when the stream goes on.
    auto check = ImuClockCheck::build("gyroscope");
    const std::vector<Fed> first = run(3.0, 201, 0);
    const std::vector<Fed> copies(first.begin() + 180, first.begin() + 200);
    ASSERT_GT(first[200].time - copies.front().time, ImuClockCheck::kStepSeconds);
    const auto passed = feed(*check, first + copies + run(4.005, 60, 201));
    EXPECT_EQ(check->offset(), 0.0);
    EXPECT_EQ(check->dropped(), 1);
    EXPECT_EQ(passed.size(), 201u + 19u + 60u);
    EXPECT_EQ(passed.back().time, 4.005 + 59 * kImuStep);
}

TEST(ImuClockCheck, AStepAheadWithoutFramesIsAGap) {
    // Without frames (or with frames that stopped too) nothing tells a jump
    // from a gap: the samples pass unchanged.
    auto check = ImuClockCheck::build("accelerometer");
    const auto passed = feed(*check, run(1.0, 40, 0) + run(1.695, 60, 40));
    EXPECT_EQ(passed.size(), 100u);
    EXPECT_EQ(check->offset(), 0.0);
    EXPECT_EQ(passed.back().time, 1.695 + 59 * kImuStep);
}

}  // namespace
