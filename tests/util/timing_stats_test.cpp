#include "util/timing_stats.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using Values = std::vector<double>;

TEST(TimingStats, TotalsKeepTheLastSumAndCount) {
    util::TimingStats stats("VIO total", false);
    EXPECT_FALSE(stats.hasSamples());
    stats.nextFrame();
    EXPECT_FALSE(stats.hasSamples());
    stats.add("x", 2);
    stats.add("x", 3);
    EXPECT_TRUE(stats.hasSamples());
    const auto data = stats.snapshot();
    EXPECT_EQ(data.last.at("x"), 3.0);
    EXPECT_EQ(data.totals.at("x"), std::make_pair(5.0, 2.0));
    EXPECT_EQ(data.frameCount, 1.0);
    EXPECT_TRUE(data.samples.empty());
    EXPECT_TRUE(data.frames.empty());
}

TEST(TimingStats, PerFrameSumsLineUpWithTheNewestFrames) {
    util::TimingStats stats("SLAM", true);
    stats.add("x", 2);
    stats.nextFrame();
    stats.add("x", 3);
    stats.add("x", 1);
    stats.nextFrame();
    stats.add("y", 4);
    const auto data = stats.snapshot();
    EXPECT_EQ(data.samples.at("x"), (Values{2, 3, 1}));
    EXPECT_EQ(data.frames.at("x"), (Values{2, 4, 0}));
    EXPECT_EQ(data.frames.at("y"), (Values{4}));
    EXPECT_EQ(data.frameCount, 2.0);
}

TEST(TimingStats, ConcurrentAddsAreAllCounted) {
    util::TimingStats stats("Replay", true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&stats] {
            for (int i = 0; i < 1000; ++i) {
                stats.add("frame->output latency", 1.0);
                if (i % 100 == 0) stats.nextFrame();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const auto data = stats.snapshot();
    EXPECT_EQ(data.totals.at("frame->output latency"), std::make_pair(4000.0, 4000.0));
    EXPECT_EQ(data.samples.at("frame->output latency").size(), 4000u);
    EXPECT_EQ(data.frameCount, 40.0);
}

TEST(TimingStats, GlobalTablesExistOnlyWhileEnabled) {
    EXPECT_EQ(util::globalTimingStats(util::GlobalTiming::AUTO_EXPOSURE), nullptr);
    util::enableGlobalTimingStats(true);
    const auto autoExposure = util::globalTimingStats(util::GlobalTiming::AUTO_EXPOSURE);
    ASSERT_NE(autoExposure, nullptr);
    EXPECT_EQ(autoExposure->name(), "Auto exposure");
    EXPECT_TRUE(autoExposure->perFrame());
    EXPECT_EQ(util::globalTimingStats(util::GlobalTiming::EXTRA_OVERLAPPING)->name(), "Extra (overlapping)");
    autoExposure->add("x", 1);

    // Enabling again replaces every table.
    util::enableGlobalTimingStats(false);
    EXPECT_NE(util::globalTimingStats(util::GlobalTiming::AUTO_EXPOSURE), autoExposure);
    EXPECT_FALSE(util::globalTimingStats(util::GlobalTiming::AUTO_EXPOSURE)->hasSamples());
    util::disableGlobalTimingStats();
    EXPECT_EQ(util::globalTimingStats(util::GlobalTiming::VPS), nullptr);
    EXPECT_TRUE(autoExposure->hasSamples()) << "holders keep their table";
}

}  // namespace
