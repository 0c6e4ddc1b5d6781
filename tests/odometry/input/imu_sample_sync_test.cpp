#include "odometry/input/imu_sample_sync.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Push {
    bool gyroscope;
    double time;
};

struct Record {
    double time;
    double accelerometerTime;
};

// A sample's vector carries its own time, so a record shows which samples
// were joined, not only their times.
Eigen::Vector3d tagged(double time, double kind) { return Eigen::Vector3d(time, kind, 0); }

// Pushes in the given order and, as the owner does, pops until false after
// every push.
std::vector<Record> runPairing(const std::vector<Push>& pushes, int bufferSize = 1) {
    odometry::Parameters parameters;
    parameters.odometry.imuSyncBufferSize = bufferSize;
    auto sync = odometry::ImuSampleSync::build(parameters);
    std::vector<Record> records;
    for (const Push& push : pushes) {
        if (push.gyroscope) {
            sync->addLeader(push.time, tagged(push.time, 1));
        } else {
            sync->addFollower(push.time, tagged(push.time, 2));
        }
        odometry::ImuSample sample;
        while (sync->pop(sample)) {
            EXPECT_EQ(sample.gyroscope, tagged(sample.time, 1));
            EXPECT_EQ(sample.accelerometer, tagged(sample.accelerometerTime, 2));
            records.push_back({sample.time, sample.accelerometerTime});
        }
    }
    return records;
}

// Brute force: every gyroscope time not later than the newest accelerometer
// time, in time order, with the accelerometer sample nearest to it (the
// earlier one on a tie).
std::vector<Record> oracle(const std::vector<Push>& pushes) {
    std::vector<double> gyroscope, accelerometer;
    for (const Push& push : pushes) (push.gyroscope ? gyroscope : accelerometer).push_back(push.time);
    std::sort(gyroscope.begin(), gyroscope.end());
    std::sort(accelerometer.begin(), accelerometer.end());
    std::vector<Record> records;
    if (accelerometer.size() < 2) return records;
    for (double g : gyroscope) {
        if (g > accelerometer.back()) break;
        double best = accelerometer.front();
        for (double a : accelerometer) {
            if (std::abs(a - g) < std::abs(best - g)) best = a;
        }
        records.push_back({g, best});
    }
    return records;
}

struct PairingCase {
    std::string name;
    std::vector<Push> pushes;
};

// Two streams at the given periods from the given start, with uniform jitter
// of at most a quarter period (times stay ordered), merged by arrival time:
// each sample arrives `delay` after its time.
std::vector<Push> streams(double gyroPeriod, double accPeriod, double duration, double gyroDelay, double accDelay,
    unsigned seed, bool jitter) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<double> unit(-0.25, 0.25);
    std::vector<std::pair<double, Push>> arrivals;
    for (double t = 0; t < duration; t += gyroPeriod) {
        const double time = t + (jitter ? unit(generator) * gyroPeriod : 0.0);
        arrivals.push_back({time + gyroDelay, Push{true, time}});
    }
    for (double t = 0.0003; t < duration; t += accPeriod) {
        const double time = t + (jitter ? unit(generator) * accPeriod : 0.0);
        arrivals.push_back({time + accDelay, Push{false, time}});
    }
    std::stable_sort(arrivals.begin(), arrivals.end(),
        [](const std::pair<double, Push>& a, const std::pair<double, Push>& b) { return a.first < b.first; });
    std::vector<Push> pushes;
    for (const auto& arrival : arrivals) pushes.push_back(arrival.second);
    return pushes;
}

std::vector<PairingCase> pairingCases() {
    std::vector<PairingCase> cases;
    cases.push_back(
        {"BeforeFirstPop", {{true, 0.0}, {true, 0.5}, {true, 1.0}, {false, 0.125}, {false, 0.625}, {false, 1.125}}});
    cases.push_back({"TieTakesEarlier", {{false, 1.0}, {true, 2.0}, {false, 3.0}, {true, 2.5}, {false, 4.0}}});
    {
        // Gyroscope exactly halfway between accelerometer samples, and once
        // exactly on one.
        std::vector<Push> pushes;
        for (int i = 0; i < 10; ++i) {
            pushes.push_back({false, 0.01 * i});
            if (i > 0) pushes.push_back({true, 0.01 * i - 0.005});
            if (i == 5) pushes.push_back({true, 0.01 * i});
        }
        cases.push_back({"HalfwayAndExact", pushes});
    }
    cases.push_back({"TwoFollowersNeeded", {{true, 0.5}, {false, 1.0}, {true, 0.7}, {false, 2.0}, {true, 1.5}}});
    cases.push_back({"EqualGyroscopeTimes", {{false, 0.0}, {true, 0.4}, {true, 0.4}, {true, 0.4}, {false, 1.0}}});
    cases.push_back({"JitteredRates", streams(0.005, 1.0 / 190, 1.0, 0.0, 0.003, 7, true)});
    cases.push_back({"AccelerometerLeadsJittered", streams(1.0 / 210, 0.005, 1.0, 0.004, 0.0, 11, true)});
    cases.push_back({"UnjitteredEqualRates", streams(0.005, 0.005, 0.5, 0.0, 0.0, 0, false)});
    {
        // The accelerometer stream lags 20 ms, and every second pair of
        // gyroscope samples arrives swapped: the late, earlier one is paired
        // first, as nothing could be paired before it arrived.
        std::vector<Push> pushes = streams(0.005, 0.005, 0.5, 0.0, 0.02, 3, false);
        for (std::size_t i = 0; i + 2 < pushes.size(); ++i) {
            if (pushes[i].gyroscope && pushes[i + 1].gyroscope && i % 4 == 0) std::swap(pushes[i], pushes[i + 1]);
        }
        cases.push_back({"LateGyroscope", pushes});
    }
    return cases;
}

class PairingTable : public ::testing::TestWithParam<PairingCase> {};

TEST_P(PairingTable, MatchesBruteForce) {
    const std::vector<Record> actual = runPairing(GetParam().pushes);
    const std::vector<Record> expected = oracle(GetParam().pushes);
    ASSERT_EQ(actual.size(), expected.size());
    ASSERT_FALSE(actual.empty());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i].time, expected[i].time) << i;
        EXPECT_EQ(actual[i].accelerometerTime, expected[i].accelerometerTime) << "gyroscope " << actual[i].time;
    }
}

INSTANTIATE_TEST_SUITE_P(ImuSampleSync, PairingTable, ::testing::ValuesIn(pairingCases()),
    [](const ::testing::TestParamInfo<PairingCase>& info) { return info.param.name; });

TEST(ImuSampleSync, WaitsForAnAccelerometerSampleAtOrAfterTheGyroscope) {
    odometry::Parameters parameters;
    auto sync = odometry::ImuSampleSync::build(parameters);
    odometry::ImuSample sample;
    sample.time = -7;
    sync->addFollower(0.0, tagged(0.0, 2));
    sync->addLeader(0.5, tagged(0.5, 1));
    EXPECT_FALSE(sync->pop(sample));  // one accelerometer sample only
    sync->addFollower(0.4, tagged(0.4, 2));
    EXPECT_FALSE(sync->pop(sample));  // 0.5 is later than every accelerometer time
    EXPECT_EQ(sample.time, -7);       // untouched
    sync->addFollower(0.6, tagged(0.6, 2));
    ASSERT_TRUE(sync->pop(sample));
    EXPECT_EQ(sample.accelerometerTime, 0.4);  // 0.1 away on both sides: the earlier wins
}

TEST(ImuSampleSync, BufferSizeHoldsGyroscopeSamplesBack) {
    odometry::Parameters parameters;
    parameters.odometry.imuSyncBufferSize = 5;
    auto sync = odometry::ImuSampleSync::build(parameters);
    for (int i = 0; i < 20; ++i) sync->addFollower(0.01 * i, tagged(0.01 * i, 2));
    odometry::ImuSample sample;
    int popped = 0;
    for (int i = 0; i < 12; ++i) {
        sync->addLeader(0.01 * i, tagged(0.01 * i, 1));
        while (sync->pop(sample)) ++popped;
        EXPECT_EQ(popped, std::max(0, i + 1 - 4)) << i;  // four stay queued
    }

    parameters.odometry.imuSyncBufferSize = 0;
    auto unbuffered = odometry::ImuSampleSync::build(parameters);
    unbuffered->addFollower(0.0, tagged(0.0, 2));
    unbuffered->addFollower(1.0, tagged(1.0, 2));
    EXPECT_FALSE(unbuffered->pop(sample));  // no gyroscope sample at all

    parameters.odometry.imuSyncBufferSize = -1;
    EXPECT_THROW(odometry::ImuSampleSync::build(parameters), std::invalid_argument);
}

TEST(ImuSampleSync, LongQueueDropsItsOldestWithGrowingWarningIntervals) {
    odometry::Parameters parameters;
    auto sync = odometry::ImuSampleSync::build(parameters);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 502; ++i) sync->addFollower(i, tagged(i, 2));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    for (int i = 502; i < 502 + 100; ++i) sync->addFollower(i, tagged(i, 2));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Quorvane WARN: Long sample sync follower queue 503\n"
        "Quorvane WARN: Long sample sync follower queue 503\n"
        "Quorvane WARN: Long sample sync follower queue 503\n");

    // The 100 oldest went: a gyroscope sample at 50 now pairs with 100.
    sync->addLeader(50, tagged(50, 1));
    odometry::ImuSample sample;
    ASSERT_TRUE(sync->pop(sample));
    EXPECT_EQ(sample.accelerometerTime, 100);

    testing::internal::CaptureStderr();
    for (int i = 0; i < 503; ++i) sync->addLeader(1000 + i, tagged(1000 + i, 1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorvane WARN: Long sample sync leader queue 503\n");
}

TEST(ImuSampleSync, DiscardsNonFiniteTimes) {
    odometry::Parameters parameters;
    auto sync = odometry::ImuSampleSync::build(parameters);
    testing::internal::CaptureStderr();
    sync->addFollower(0.0, tagged(0.0, 2));
    sync->addFollower(NAN, tagged(0.0, 2));
    sync->addFollower(1.0, tagged(1.0, 2));
    sync->addLeader(NAN, tagged(0.0, 1));
    sync->addLeader(0.7, tagged(0.7, 1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Quorvane WARN: Discarded IMU sample with a non-finite time, count 1\n");
    odometry::ImuSample sample;
    ASSERT_TRUE(sync->pop(sample));
    EXPECT_EQ(sample.time, 0.7);
    EXPECT_EQ(sample.accelerometerTime, 1.0);
    EXPECT_FALSE(sync->pop(sample));
}

}  // namespace
