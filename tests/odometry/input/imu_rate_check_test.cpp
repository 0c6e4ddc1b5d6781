// The IMU rate against the least the configuration expects: a slow stream is
// warned about once per slow stretch; gaps, jitter and repeated times are
// not a rate.
#include "odometry/input/imu_rate_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using odometry::ImuRateCheck;

// Sample times: `seconds` at `rate` from `from`; returns the next time.
double stream(std::vector<double>& times, double from, double seconds, double rate) {
    const int n = static_cast<int>(seconds * rate + 0.5);
    for (int i = 0; i < n; ++i) times.push_back(from + i / rate);
    return from + n / rate;
}

std::string warningsOf(double minimumRate, const std::vector<double>& times) {
    auto check = ImuRateCheck::build(minimumRate);
    testing::internal::CaptureStderr();
    for (double t : times) check->add(t);
    return testing::internal::GetCapturedStderr();
}

const std::string kSlow =
    "Quorvane WARN: The IMU rate is 20.0 Hz, far below the 50 Hz the odometry expects (`minImuRate`): its noise "
    "values do not fit such data and its error grows without another sign. Check the IMU's rate setting\n";

TEST(ImuRateCheck, WarnsOncePerSlowStretch) {
    struct Case {
        const char* name;
        std::vector<double> times;
        double minimumRate;
        std::string warnings;
    };
    std::vector<double> steady, slow, flapping, gappy, jittery;
    stream(steady, 0, 10, 200);
    stream(slow, stream(slow, 0, 2, 200), 10, 20);
    // Ten slow stretches: warned about at the first and the tenth.
    double t = 0;
    for (int i = 0; i < 10; ++i) t = stream(flapping, stream(flapping, t, 3, 20), 1, 200);
    // A 1 s gap, then samples sent again: one long interval, repeated times.
    stream(gappy, stream(gappy, 0, 3, 200) + 1, 3, 200);
    gappy.insert(gappy.end(), gappy.end() - 30, gappy.end());
    for (int i = 0; i < 2000; ++i) jittery.push_back(i * 0.005 + (i % 3 == 0 ? 0.002 : 0.0));
    const Case cases[] = {
        {"200 Hz", steady, 50, ""},
        {"200 Hz, then 20 Hz", slow, 50, kSlow},
        {"20 and 200 Hz in turn", flapping, 50, kSlow + kSlow},
        {"200 Hz with a gap and repeats", gappy, 50, ""},
        {"200 Hz with jitter", jittery, 50, ""},
        {"20 Hz, check off", slow, 0, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(warningsOf(c.minimumRate, c.times), c.warnings) << c.name;
}

}  // namespace
