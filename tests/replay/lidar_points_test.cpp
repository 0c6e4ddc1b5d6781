// Lidar point files: the Hesai ring filling and its guard, the RoboSense
// time rebasing and shifting. Every layout's fields are checked against
// Python's struct in tests/python/test_lidar_points.py.
#include "replay/lidar_points.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using odometry::decodeLidarPoints;

// Copies the raw bytes of `value` into `record` at `offset`, in host byte order. memcpy allows the
// unaligned offsets used below (a double at 15), and `offset + sizeof(T)` must lie inside
// `record`.
template <typename T>
void put(std::string& record, std::size_t offset, T value) {
    std::memcpy(&record[offset], &value, sizeof(T));
}

// Builds a 48-byte Hesai point: float x at 0, float 0.5 at 16 (read back as intensity), double
// time at 24 and uint16 ring at 32, with every other byte zero.
std::string hesaiRecord(float x, double time, std::uint16_t ring) {
    std::string record(48, '\0');
    put(record, 0, x);
    put(record, 16, 0.5f);
    put(record, 24, time);
    put(record, 32, ring);
    return record;
}

// Builds a 32-byte RoboSense M1 point: float 1.0 at 0, float intensity at 16 and double time at
// 24.
std::string roboSenseRecord(float intensity, double time) {
    std::string record(32, '\0');
    put(record, 0, 1.0f);
    put(record, 16, intensity);
    put(record, 24, time);
    return record;
}

// Rings arrive as 3, 31, 1. Rings 0 to 2 are filled before the first record, rings 4 to 30 between
// it and ring 31, then ring 0 of the next run before ring 1. The 47 trailing bytes are one short
// of a record.
TEST(LidarPoints, HesaiRingGapsAreFilledSoEveryRunHoldsRingsZeroToThirtyOne) {
    util::LidarSample sample;
    sample.model = 2;
    sample.time = 10.0;
    const std::string bytes = hesaiRecord(1, 10.1, 3) + hesaiRecord(2, 10.2, 31) + hesaiRecord(3, 10.3, 1) +
        std::string(47, '\x7f');  // a partial record at the end is ignored
    decodeLidarPoints(bytes, 0, sample);
    // 3 placeholders (rings 0–2), record ring 3, 27 placeholders (rings 4–30), record ring 31,
    // placeholder ring 0, record ring 1: 34 points.
    ASSERT_EQ(sample.points.size(), 3u + 1 + 27 + 1 + 1 + 1);
    for (int k = 0; k < 3; ++k) {
        EXPECT_FALSE(sample.points[k].valid);
        EXPECT_EQ(sample.points[k].time, 10.0) << "placeholders before the first record take the sample time";
        EXPECT_EQ(sample.points[k].x, 0);
    }
    EXPECT_TRUE(sample.points[3].valid);
    EXPECT_EQ(sample.points[3].x, 1);
    EXPECT_EQ(sample.points[3].intensity, 0.5f);
    EXPECT_EQ(sample.points[4].time, 10.1) << "then the previous record's time";
    EXPECT_EQ(sample.points[31].x, 2);
    EXPECT_EQ(sample.points[32].time, 10.2);
    // Index 32 is the ring-0 placeholder opening the second run, timed like the ring-31 record
    // before it.
    EXPECT_FALSE(sample.points[32].valid);
    EXPECT_EQ(sample.points[33].x, 3);
    // endTime follows the last real record, not a placeholder.
    EXPECT_EQ(sample.endTime, 10.3);
}

TEST(LidarPoints, HesaiRingsAbove31AreLeftOutInsteadOfFillingForever) {
    // The gap filling counts rings modulo 32 and would never reach ring 32:
    // it would append placeholders until memory runs out.
    util::LidarSample sample;
    sample.model = 2;
    sample.time = 10.0;
    const std::string bytes =
        hesaiRecord(1, 10.1, 0) + hesaiRecord(2, 10.2, 32) + hesaiRecord(3, 10.3, 65535) + hesaiRecord(4, 10.4, 1);
    // Rings 32 and 65535 are counted and dropped. Rings 0 and 1 are then adjacent, so no
    // placeholders appear and only the two real points remain.
    const odometry::LidarDecodeSummary summary = decodeLidarPoints(bytes, 0, sample);
    EXPECT_EQ(summary.ringsOutOfRange, 2u);
    ASSERT_EQ(sample.points.size(), 2u);
    EXPECT_EQ(sample.points[0].x, 1);
    EXPECT_EQ(sample.points[1].x, 4);
    EXPECT_EQ(sample.endTime, 10.4);
}

// The intensity-0 record at 999.0 is dropped, so 1000.5 becomes the base. Each time maps to
// sample.time + (t − 1000.5): 20.0 and 20.25, and sample.time itself is unchanged.
TEST(LidarPoints, RoboSenseM1TimesAreRebasedOnTheFirstKeptPoint) {
    util::LidarSample sample;
    sample.model = 3;
    sample.time = 20.0;
    decodeLidarPoints(roboSenseRecord(0, 999.0) + roboSenseRecord(3, 1000.5) + roboSenseRecord(4, 1000.75), 0, sample);
    ASSERT_EQ(sample.points.size(), 2u) << "zero intensity is left out";
    EXPECT_EQ(sample.points[0].time, 20.0);
    EXPECT_EQ(sample.points[1].time, 20.25);
    EXPECT_EQ(sample.endTime, 20.25);
    EXPECT_EQ(sample.time, 20.0);
}

// A 23-byte layout: uint8 intensity at 12 and an unaligned double time at 15. The zero-intensity
// record is dropped. sample.time becomes the smallest kept time plus the offset (30.25 + 0.5), and
// endTime the largest (30.5 + 0.5), not the last.
TEST(LidarPoints, RoboSenseXyzirtTakesTheSmallestTimeAndTheOffset) {
    auto record = [](std::uint8_t intensity, double time) {
        std::string r(23, '\0');
        r[12] = static_cast<char>(intensity);
        put(r, 15, time);
        return r;
    };
    util::LidarSample sample;
    sample.model = 4;
    sample.time = 20.0;
    decodeLidarPoints(record(5, 30.5) + record(0, 1.0) + record(6, 30.25), 0.5, sample);
    ASSERT_EQ(sample.points.size(), 2u);
    EXPECT_EQ(sample.time, 30.75);
    EXPECT_EQ(sample.points[0].time, 31.0);
    EXPECT_EQ(sample.points[1].time, 30.75);
    EXPECT_EQ(sample.endTime, 31.0);
    EXPECT_EQ(sample.points[1].intensity, 6.0f);
}

TEST(LidarPoints, RecordsWithATimeThatIsNotFiniteAreLeftOut) {
    util::LidarSample sample;
    sample.model = 3;
    sample.time = 1.0;
    // The NaN record is counted in nonFiniteTimes and dropped. The kept point then becomes the
    // rebasing base, so its time maps to sample.time 1.0.
    const auto summary = decodeLidarPoints(
        roboSenseRecord(1, std::numeric_limits<double>::quiet_NaN()) + roboSenseRecord(1, 2.0), 0, sample);
    EXPECT_EQ(summary.nonFiniteTimes, 1u);
    ASSERT_EQ(sample.points.size(), 1u);
    EXPECT_EQ(sample.points[0].time, 1.0);
}

}  // namespace
