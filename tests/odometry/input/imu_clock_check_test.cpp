// A stream's clock stepping back: re-sent samples and lone bad times
// dropped, a lasting jump moved forward so that the stream stays
// continuous, the offset dropped when the original clock comes back.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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

    // The original clock again: the offset goes.
    const auto back = feed(*check, run(4.0 + 134 * kImuStep, 3, 134));
    ASSERT_EQ(back.size(), 3u);
    EXPECT_NEAR(back[0].time, 4.0 + 134 * kImuStep, 1e-12);
    EXPECT_EQ(check->offset(), 0.0);
}

TEST(ImuClockCheck, NonFiniteTimesPassWithoutMovingTheClock) {
    auto check = ImuClockCheck::build("gyroscope");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto passed = feed(*check, indexed({1.0, nan, 1.01}));
    ASSERT_EQ(passed.size(), 3u);
    EXPECT_TRUE(std::isnan(passed[1].time));
    EXPECT_EQ(passed[2].time, 1.01);
}

}  // namespace
