// Pairing of gyroscope and accelerometer streams, against a direct
// interpolation of the accelerometer at each gyroscope time.
#include <gtest/gtest.h>

#include <random>

#include "calibtool/dataset/imu_pairing.hpp"

namespace {

using quorvane::calibration::ImuPairing;

// One invocation of the pairing callback: gyroscope time, gyroscope value and the interpolated
// accelerometer value.
struct Pair {
    double time;
    Eigen::Vector3d gyro, accel;
};

struct PairLog {
    std::vector<Pair> pairs;
    // The callback captures `this`, so a PairLog must stay where it was built. A copy's pairing
    // would still append to the original's `pairs`.
    ImuPairing pairing{[this](double t, const Eigen::Vector3d& g, const Eigen::Vector3d& a) {
        pairs.push_back({t, g, a});
    }};
};

TEST(ImuPairing, GyroBetweenTwoAccelerometerSamplesGetsTheirInterpolation) {
    PairLog log;
    log.pairing.addAccelerometer(9.99, Eigen::Vector3d(1, 2, 3));
    log.pairing.addGyroscope(10.0, Eigen::Vector3d(0.1, 0.2, 0.3));
    EXPECT_TRUE(log.pairs.empty()) << "waits for an accelerometer sample not older than the gyroscope's";
    // 10.01 brackets the held gyroscope at 10.0. u = (10.0 - 9.99) / (10.01 - 9.99) = 0.5, giving
    // the midpoint (2, 3, 4).
    log.pairing.addAccelerometer(10.01, Eigen::Vector3d(3, 4, 5));
    log.pairing.addGyroscope(10.0, Eigen::Vector3d(9, 9, 9));  // not newer: dropped
    ASSERT_EQ(log.pairs.size(), 1u);
    EXPECT_EQ(log.pairs[0].time, 10.0);
    EXPECT_EQ(log.pairs[0].gyro, Eigen::Vector3d(0.1, 0.2, 0.3));
    // u is only close to 0.5 in floating point, hence a tolerance rather than equality.
    EXPECT_LT((log.pairs[0].accel - Eigen::Vector3d(2, 3, 4)).norm(), 1e-9);
}

TEST(ImuPairing, OnlyGyroscopeSamplesInsideTheAccelerometerSpanArePaired) {
    PairLog log;
    log.pairing.addGyroscope(0.5, Eigen::Vector3d::Zero());
    // Both gyroscope samples arrive before any accelerometer sample and are held. 0.5 lies before
    // the accelerometer span and is never paired; 1.0 is paired once the span covers it.
    log.pairing.addGyroscope(1.0, Eigen::Vector3d::Ones());
    log.pairing.addAccelerometer(1.0, Eigen::Vector3d(1, 1, 1));
    log.pairing.addAccelerometer(2.0, Eigen::Vector3d(3, 3, 3));
    log.pairing.addGyroscope(2.0, Eigen::Vector3d::Ones());
    // 2.0 sits on the last accelerometer sample and takes its value. 2.5 lies beyond it and stays
    // unpaired, so exactly two pairs come out.
    log.pairing.addGyroscope(2.5, Eigen::Vector3d::Ones());
    ASSERT_EQ(log.pairs.size(), 2u);
    EXPECT_EQ(log.pairs[0].time, 1.0);
    EXPECT_EQ(log.pairs[0].accel, Eigen::Vector3d(1, 1, 1)) << "on a sample: its value";
    EXPECT_EQ(log.pairs[1].time, 2.0);
    EXPECT_EQ(log.pairs[1].accel, Eigen::Vector3d(3, 3, 3));
}

TEST(ImuPairing, GyroscopeWithoutAccelerometerPairsNothing) {
    PairLog log;
    for (int i = 0; i < 100; ++i) log.pairing.addGyroscope(i * 0.01, Eigen::Vector3d::Ones());
    // A single accelerometer sample gives no interval to interpolate in, so none of the 100
    // gyroscope samples (0 to 0.99) is paired.
    log.pairing.addAccelerometer(0.5, Eigen::Vector3d::Ones());
    EXPECT_TRUE(log.pairs.empty());
}

// Interleaved streams at unrelated rates, with repeated and out-of-order
// samples dropped: every gyroscope sample inside the accelerometer span is
// paired once, in order, with the linear interpolation of the surrounding
// accelerometer samples.
TEST(ImuPairing, RandomStreamsMatchADirectInterpolation) {
    // A fixed seed makes the random streams, and so any failure, repeatable.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> value(-10, 10), step(0.0005, 0.01);
    struct Sample {
        double t;
        Eigen::Vector3d v;
    };
    std::vector<Sample> gyro, accel;
    for (double t = 0.1; t < 3; t += step(rng)) gyro.push_back({t, {value(rng), value(rng), value(rng)}});
    // Accelerometer steps are three times larger, so it runs at about a third of the gyroscope
    // rate. Gyroscope times (0.1 to 3) extend past both ends of the accelerometer span (0 to 2.5).
    for (double t = 0.0; t < 2.5; t += 3 * step(rng)) accel.push_back({t, {value(rng), value(rng), value(rng)}});
    PairLog log;
    std::size_t g = 0, a = 0;
    while (g < gyro.size() || a < accel.size()) {
        // Delivery order: by time with some jitter, and a stale sample now and then.
        const bool takeGyro = a >= accel.size() || (g < gyro.size() && gyro[g].t < accel[a].t + 0.004);
        if (takeGyro) {
            log.pairing.addGyroscope(gyro[g].t, gyro[g].v);
            // Every 17th gyroscope sample is followed by a resend of the previous time with huge
            // values. It must be dropped, or 1e6 would show up in the pairs.
            if (g > 0 && g % 17 == 0) log.pairing.addGyroscope(gyro[g - 1].t, Eigen::Vector3d::Constant(1e6));
            ++g;
        } else {
            log.pairing.addAccelerometer(accel[a].t, accel[a].v);
            // Every 5th accelerometer sample is repeated at the same time with huge values. The
            // repeat must be dropped, or it would pull the interpolation far off.
            if (a > 0 && a % 5 == 0) log.pairing.addAccelerometer(accel[a].t, Eigen::Vector3d::Constant(1e6));
            ++a;
        }
    }
    std::vector<Pair> expected;
    for (const Sample& s : gyro) {
        // The span is inclusive at both ends, matching the on-sample cases of the earlier test.
        if (s.t < accel.front().t || s.t > accel.back().t) continue;
        std::size_t i = 1;
        while (accel[i].t < s.t) ++i;
        const double u = (s.t - accel[i - 1].t) / (accel[i].t - accel[i - 1].t);
        expected.push_back({s.t, s.v, (1 - u) * accel[i - 1].v + u * accel[i].v});
    }
    ASSERT_EQ(log.pairs.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(log.pairs[i].time, expected[i].time) << i;
        EXPECT_EQ(log.pairs[i].gyro, expected[i].gyro) << i;
        // Times and gyroscope values pass through unchanged and must match exactly. Only the
        // interpolated accelerometer value gets a tolerance.
        EXPECT_LT((log.pairs[i].accel - expected[i].accel).norm(), 1e-9) << i;
    }
}

}  // namespace
