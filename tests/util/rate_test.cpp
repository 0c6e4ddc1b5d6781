/*
 * Checks two rate estimates. FpsEstimator takes frame timestamps and reports the rate of the
 * median interval in its window, falling back to a default rate when there are too few intervals.
 * sampleRate turns the values held in a fixed-size RingBuffer into counts per unit span. Table
 * rows run through parameterised suites named by each row's name field.
 */
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "util/fps_estimator.hpp"
#include "util/sample_rate.hpp"

namespace {

// One row: timestamps fed in order to an estimator with this window and a default of 42, and the
// rate expected back.
struct FpsCase {
    const char* name;
    std::vector<double> timestamps;
    size_t window;
    double expected;
};

class FpsEstimatorCases : public ::testing::TestWithParam<FpsCase> {};

TEST_P(FpsEstimatorCases, ReportsTheMedianRateOrTheDefault) {
    const FpsCase& c = GetParam();
    auto estimator = util::FpsEstimator::build(42.0, c.window);
    for (double t : c.timestamps) estimator->addTimestamp(t);
    EXPECT_NEAR(estimator->getFps(), c.expected, 1e-9);
    EXPECT_NEAR(estimator->getFps(), c.expected, 1e-9);  // second read from the cache
}

std::vector<double> lateBurst() {
    // 15 intervals of 0.5 s, then 10 of 0.1 s: a 10-long window sees only the latter.
    std::vector<double> t;
    double now = 0;
    for (int i = 0; i < 15; ++i) t.push_back(now += 0.5);
    for (int i = 0; i < 10; ++i) t.push_back(now += 0.1);
    return t;
}

// A single interval still gives the default, so at least two are needed; late_frame_ignored has
// intervals 0.1, 0.1 and 0.5, median 0.1, so 10; upper_median has 0.1 and 0.2 and takes 0.2, so 5;
// repeat_and_backwards keeps 0.1, 0.25 and 0.25, median 0.25, so 4.
INSTANTIATE_TEST_SUITE_P(Rate, FpsEstimatorCases,
    ::testing::Values(FpsCase{"new", {}, 10, 42.0},  //
        FpsCase{"one_timestamp", {1.0}, 10, 42.0}, FpsCase{"one_interval", {1.0, 1.1}, 10, 42.0},
        FpsCase{"steady", {0, 0.1, 0.2, 0.3}, 10, 10.0}, FpsCase{"late_frame_ignored", {0, 0.1, 0.2, 0.7}, 10, 10.0},
        FpsCase{"upper_median", {0, 0.1, 0.3}, 10, 5.0}, FpsCase{"window_forgets", lateBurst(), 10, 10.0},
        // Repeats and steps back add nothing; the next interval starts from them.
        FpsCase{"repeat_and_backwards", {0, 0.1, 0.1, 0.05, 0.3, 0.55}, 10, 4.0},
        FpsCase{"only_backwards", {1.0, 0.9, 0.8, 0.7}, 10, 42.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FpsEstimator, CacheIsDroppedByNewTimestamps) {
    auto estimator = util::FpsEstimator::build(30.0, 3);
    for (double t : {0.0, 0.1, 0.2}) estimator->addTimestamp(t);
    EXPECT_NEAR(estimator->getFps(), 10.0, 1e-9);
    // The new timestamps must drop the cached 10; the 3-long window then holds only 0.2 s
    // intervals, giving 5.
    for (double t : {0.4, 0.6, 0.8}) estimator->addTimestamp(t);
    EXPECT_NEAR(estimator->getFps(), 5.0, 1e-9);
}

TEST(FpsEstimator, ZeroWindowFailsTheCheck) {
    try {
        // build refuses a zero window with a runtime_error carrying this exact text.
        util::FpsEstimator::build(30.0, 0);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Quorvane error: x:14");
    }
}

struct RingCase {
    const char* name;
    std::vector<double> pushes;
    float expected;
};

class SampleRateCases : public ::testing::TestWithParam<RingCase> {};

TEST_P(SampleRateCases, CountsPerSpan) {
    util::RingBuffer ring(15);
    for (double v : GetParam().pushes) ring.push(v);
    EXPECT_FLOAT_EQ(util::sampleRate(ring), GetParam().expected);
}

std::vector<double> ramp(int n, double step) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(i * step);
    return v;
}

// three: 2 steps over a span of 2 gives 1; full: 14 steps over 0.14 gives 100; wrapped keeps
// values 12.5 to 19.5, so 14 steps over 7 give 2; fewer than two values or a span that is not
// positive give 0.
INSTANTIATE_TEST_SUITE_P(Rate, SampleRateCases,
    ::testing::Values(RingCase{"empty", {}, 0.0f},  //
        RingCase{"single", {5.0}, 0.0f}, RingCase{"three", {1, 2, 3}, 1.0f}, RingCase{"not_later", {3, 2, 1}, 0.0f},
        RingCase{"equal", {2, 2}, 0.0f}, RingCase{"full", ramp(15, 0.01), 100.0f},
        // After wrapping, 15 values span 14 steps from the slot written next.
        RingCase{"wrapped", ramp(40, 0.5), 2.0f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RingBuffer, WrapsAndSaturatesTheCount) {
    util::RingBuffer ring(3);
    EXPECT_EQ(ring.values, (std::vector<double>{0, 0, 0}));
    // The fourth push overwrites slot 0, the oldest, and moves next on to 1, while count stays at
    // the capacity.
    for (double v : {1.0, 2.0, 3.0, 4.0}) ring.push(v);
    EXPECT_EQ(ring.values, (std::vector<double>{4, 2, 3}));
    EXPECT_EQ(ring.next, 1u);
    EXPECT_EQ(ring.count, 3u);

    util::RingBuffer none(0);  // stores nothing, does not fault
    none.push(1.0);
    EXPECT_EQ(none.count, 0u);
}

}  // namespace
