// A stream's clock stepping back: a lone bad time dropped, a lasting jump
// moved forward so that the stream stays continuous.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "odometry/input/imu_clock_check.hpp"

namespace {

using odometry::ImuClockCheck;

// Feeds times (values carry the sample's index) and returns what went on.
std::vector<ImuClockCheck::Sample> feed(ImuClockCheck& check, const std::vector<double>& times) {
    std::vector<ImuClockCheck::Sample> passed;
    for (std::size_t i = 0; i < times.size(); ++i) {
        ImuClockCheck::Sample out[2];
        const int n = check.add(times[i], Eigen::Vector3d::Constant(static_cast<double>(i)), out);
        for (int k = 0; k < n; ++k) passed.push_back(out[k]);
    }
    return passed;
}

std::vector<double> timesOf(const std::vector<ImuClockCheck::Sample>& samples) {
    std::vector<double> times;
    for (const auto& s : samples) times.push_back(s.time);
    return times;
}

TEST(ImuClockCheck, JitterAndRepeatsPassUnchanged) {
    auto check = ImuClockCheck::build("gyroscope");
    const std::vector<double> times = {1.0, 1.01, 1.005, 1.01, 1.02, 0.95, 1.03};
    EXPECT_EQ(timesOf(feed(*check, times)), times);
    EXPECT_EQ(check->offset(), 0.0);
    EXPECT_EQ(check->dropped(), 0);
}

TEST(ImuClockCheck, ALoneTimeInThePastIsDropped) {
    auto check = ImuClockCheck::build("gyroscope");
    const auto passed = feed(*check, {1.0, 1.01, 0.52, 1.02, 1.03, 0.2, 0.9});
    EXPECT_EQ(timesOf(passed), (std::vector<double>{1.0, 1.01, 1.02, 1.03}));
    EXPECT_EQ(passed[2].value.x(), 3.0);
    // 0.2 was dropped when 0.9 did not continue it; 0.9 waits for its verdict.
    EXPECT_EQ(check->dropped(), 2);
    EXPECT_EQ(check->offset(), 0.0);
}

TEST(ImuClockCheck, AClockThatJumpsBackAndStaysIsMovedForward) {
    auto check = ImuClockCheck::build("accelerometer");
    // 200 Hz; from the fourth sample on every time is 0.5 s early.
    const auto passed = feed(*check, {4.0, 4.005, 4.01, 3.515, 3.52, 3.525, 3.53});
    const std::vector<double> expected = {4.0, 4.005, 4.01, 4.015, 4.02, 4.025, 4.03};
    ASSERT_EQ(passed.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(passed[i].time, expected[i], 1e-9) << i;
        EXPECT_EQ(passed[i].value.x(), static_cast<double>(i)) << "the order and the values stay";
    }
    EXPECT_NEAR(check->offset(), 0.5, 1e-9);
    EXPECT_EQ(check->dropped(), 0);
    // A second jump adds to the first.
    const auto later = feed(*check, {3.235, 3.24});
    ASSERT_EQ(later.size(), 2u);
    EXPECT_NEAR(later[0].time, 4.035, 1e-9);
    EXPECT_NEAR(check->offset(), 0.5 + 0.3, 1e-9);
}

TEST(ImuClockCheck, NonFiniteTimesPassWithoutMovingTheClock) {
    auto check = ImuClockCheck::build("gyroscope");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto passed = feed(*check, {1.0, nan, 1.01});
    ASSERT_EQ(passed.size(), 3u);
    EXPECT_TRUE(std::isnan(passed[1].time));
    EXPECT_EQ(passed[2].time, 1.01);
}

}  // namespace
