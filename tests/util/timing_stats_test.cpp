/*
 * Tests TimingStats tables and the process-wide set of them reached through GlobalTiming. Per
 * label, each table keeps the last value and a sum with count; per-frame tables also keep every
 * sample and a sum per frame, and nextFrame closes a frame. enableGlobalTimingStats installs a new
 * set of tables, disableGlobalTimingStats removes them, and the shared pointers from
 * globalTimingStats outlive both. ScopedCpuTiming adds a scope's thread CPU time to the table that
 * existed when the scope began, and the last test mixes such scopes with tables swapped from
 * another thread.
 */
#include "util/timing_stats.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

using Values = std::vector<double>;

TEST(TimingStats, TotalsKeepTheLastSumAndCount) {
    // With false, the table keeps only last values and totals, so samples and frames stay empty
    // below.
    util::TimingStats stats("VIO total", false);
    EXPECT_FALSE(stats.hasSamples());
    // nextFrame adds no sample, but it does raise frameCount to 1.
    stats.nextFrame();
    EXPECT_FALSE(stats.hasSamples());
    stats.add("x", 2);
    stats.add("x", 3);
    EXPECT_TRUE(stats.hasSamples());
    const auto data = stats.snapshot();
    EXPECT_EQ(data.last.at("x"), 3.0);
    // totals holds (sum, count): 2 + 3 = 5 over 2 adds.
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
    // The lists include the open frame: x has 2, then 3 + 1 = 4, then 0 so far. y first appears in
    // the open frame, so its list has only that frame's 4.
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
                // Each thread closes a frame at i = 0, 100, ..., 900, which is 10 times, so 40
                // frames in all.
                if (i % 100 == 0) stats.nextFrame();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const auto data = stats.snapshot();
    // 4 threads × 1000 adds of 1.0 each, so both the sum and the count are 4000.
    EXPECT_EQ(data.totals.at("frame->output latency"), std::make_pair(4000.0, 4000.0));
    EXPECT_EQ(data.samples.at("frame->output latency").size(), 4000u);
    EXPECT_EQ(data.frameCount, 40.0);
}

TEST(TimingStats, GlobalTablesExistOnlyWhileEnabled) {
    // The tables are expected to be disabled when this test starts.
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
    // The second enable gave a new, empty table, while the sample added above stays in the old
    // one.
    EXPECT_NE(util::globalTimingStats(util::GlobalTiming::AUTO_EXPOSURE), autoExposure);
    EXPECT_FALSE(util::globalTimingStats(util::GlobalTiming::AUTO_EXPOSURE)->hasSamples());
    util::disableGlobalTimingStats();
    EXPECT_EQ(util::globalTimingStats(util::GlobalTiming::VPS), nullptr);
    // The held shared pointer keeps the old table and its sample alive after the set is removed.
    EXPECT_TRUE(autoExposure->hasSamples()) << "holders keep their table";
}

TEST(TimingStats, LiteralAndStringLabelsShareOneSlot) {
    util::TimingStats stats("VIO functions", true);
    static const char kLiteral[] = "tracking";
    static const char kOtherCopy[] = "tracking";
    stats.addLiteral(kLiteral, 1);
    // Two arrays at different addresses with the same text count in one slot, and so does the
    // std::string below: labels are matched by text.
    stats.addLiteral(kOtherCopy, 2);  // another address, same text
    stats.add(std::string("tracking"), 4);
    stats.nextFrame();
    stats.addLiteral(kLiteral, 8);
    const auto data = stats.snapshot();
    EXPECT_EQ(data.totals.size(), 1u);
    // 1 + 2 + 4 + 8 = 15 over 4 adds. The frames hold 1 + 2 + 4 = 7 for the closed frame and 8 for
    // the open one.
    EXPECT_EQ(data.totals.at("tracking"), std::make_pair(15.0, 4.0));
    EXPECT_EQ(data.last.at("tracking"), 8.0);
    EXPECT_EQ(data.samples.at("tracking"), (Values{1, 2, 4, 8}));
    EXPECT_EQ(data.frames.at("tracking"), (Values{7, 8}));
}

// Every scope counts once under its label, in the table that existed when
// it began, with a thread CPU time that is never negative.
TEST(ScopedCpuTiming, AddsEachScopeToTheTableOfItsStart) {
    util::disableGlobalTimingStats();
    { const util::ScopedCpuTiming untimed(util::GlobalTiming::VIO_FUNCTIONS, "tracking"); }
    util::enableGlobalTimingStats(true);
    const auto first = util::globalTimingStats(util::GlobalTiming::VIO_FUNCTIONS);
    {
        const util::ScopedCpuTiming outer(util::GlobalTiming::VIO_FUNCTIONS, "tracking");
        { const util::ScopedCpuTiming inner(util::GlobalTiming::EXTRA_OVERLAPPING, "flow"); }
        // outer began with first, so its sample still goes to first even though the table is
        // replaced here.
        util::enableGlobalTimingStats(true);  // replaced while `outer` is open
        { const util::ScopedCpuTiming inner(util::GlobalTiming::VIO_FUNCTIONS, "tracking"); }
        util::disableGlobalTimingStats();
        { const util::ScopedCpuTiming inner(util::GlobalTiming::VIO_FUNCTIONS, "tracking"); }
    }
    const auto data = first->snapshot();
    // Only outer reached first: the inner scope at the earlier line used EXTRA_OVERLAPPING, and
    // the later ones began after first was replaced.
    EXPECT_EQ(data.totals.at("tracking").second, 1.0);
    EXPECT_GE(data.totals.at("tracking").first, 0.0);
    EXPECT_EQ(data.samples.at("tracking").size(), 1u);
    EXPECT_EQ(util::globalTimingStats(util::GlobalTiming::VIO_FUNCTIONS), nullptr);
}

TEST(ScopedCpuTiming, TimesTheThreadsOwnCpu) {
    util::enableGlobalTimingStats(false);
    const double before = util::threadCpuSeconds();
    {
        const util::ScopedCpuTiming timing(util::GlobalTiming::SLAM, "busy");
        volatile double x = 0;
        // volatile keeps the loop from being optimised away, so the scope really spends CPU time.
        for (int i = 0; i < 2000000; ++i) x = x + 1e-9 * i;
    }
    const double spent = util::threadCpuSeconds() - before;
    const auto totals = util::globalTimingStats(util::GlobalTiming::SLAM)->snapshot().totals;
    util::disableGlobalTimingStats();
    EXPECT_GT(totals.at("busy").first, 0.0);
    // The scope sits inside the two threadCpuSeconds readings, so its time cannot exceed their
    // difference.
    EXPECT_LE(totals.at("busy").first, spent);
}

// Threads time under the same labels while another enables and disables
// the tables: every table holds whole scopes only, and once the tables stay
// as they are, every scope begun after that is counted in them.
TEST(ScopedCpuTiming, TablesChangeWhileOtherThreadsTime) {
    constexpr int kThreads = 3;
    util::enableGlobalTimingStats(true);
    std::atomic<bool> settled{false}, stop{false};
    std::atomic<int> settledScopes{0}, allScopes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                // settled is read before the scope begins, so settledScopes counts only scopes
                // begun after the final enable.
                const bool afterSettling = settled.load();
                {
                    const util::ScopedCpuTiming outer(util::GlobalTiming::VIO_FUNCTIONS, "tracking");
                    const util::ScopedCpuTiming inner(util::GlobalTiming::EXTRA_OVERLAPPING, "flow");
                }
                ++allScopes;
                if (afterSettling) ++settledScopes;
            }
        });
    }
    std::vector<std::shared_ptr<util::TimingStats>> seen;
    for (int i = 0; i < 200; ++i) {
        // Even rounds enable and keep the new EXTRA_OVERLAPPING table; odd rounds remove it. This
        // collects 100 tables, and the final enable adds one more.
        if (i % 2 == 0) {
            util::enableGlobalTimingStats(true);
            seen.push_back(util::globalTimingStats(util::GlobalTiming::EXTRA_OVERLAPPING));
        } else {
            util::disableGlobalTimingStats();
        }
    }
    util::enableGlobalTimingStats(true);
    const auto last = util::globalTimingStats(util::GlobalTiming::VIO_FUNCTIONS);
    seen.push_back(util::globalTimingStats(util::GlobalTiming::EXTRA_OVERLAPPING));
    settled = true;
    while (settledScopes.load() < 300) std::this_thread::yield();
    stop = true;
    for (auto& thread : threads) thread.join();
    util::disableGlobalTimingStats();

    double countedInAll = 0;
    for (const auto& table : seen) {
        const auto data = table->snapshot();
        // A table that no scope reached during its short life stays empty and is skipped.
        if (data.totals.empty()) continue;
        countedInAll += data.totals.at("flow").second;
        EXPECT_EQ(data.totals.size(), 1u);
        const auto& [sum, count] = data.totals.at("flow");
        EXPECT_GE(sum, 0.0);
        // The sample count matching the total count shows that no scope was half added to a table.
        EXPECT_EQ(data.samples.at("flow").size(), static_cast<std::size_t>(count));
    }
    // No scope counts twice; scopes begun before settling may land in the
    // last tables too.
    EXPECT_LE(countedInAll, allScopes.load());
    // Every scope begun after settling reached the last table; earlier ones may have reached it
    // too, hence >=.
    EXPECT_GE(last->snapshot().totals.at("tracking").second, settledScopes.load());
}

}  // namespace
