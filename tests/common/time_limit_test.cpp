// The time limit of thread-bearing tests (common/time_limit.hpp): a test
// that hangs ends its program with a message naming it; a limit that ends in
// time leaves the program alone.
#include "common/time_limit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

TEST(TimeLimitDeathTest, AHangingTestFailsWithItsNameInsteadOfHanging) {
    // A fresh process for the statement: a forked child has no watchdog thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            test::TimeLimit limit(0.2, "a test that waits for ever");
            std::promise<void> never;
            never.get_future().wait();
        },
        testing::ExitedWithCode(test::TimeLimit::kExitCode),
        "Quorvane test time limit: a test that waits for ever still running after 0.2 s");
}

TEST(TimeLimit, ALimitThatEndsInTimeLeavesTheProgramRunning) {
    for (int k = 0; k < 3; ++k) test::TimeLimit limit(0.05, "a quick scope");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    SUCCEED() << "still running after every limit's deadline";
}

// The watchdog waits on a limit's deadline while the limit is disarmed: under
// AddressSanitizer a wait that read the freed limit on waking is reported.
TEST(TimeLimit, DisarmingTheLimitTheWatchdogWaitsOnLeavesItWaitingSafely) {
    for (int k = 0; k < 50; ++k) {
        test::TimeLimit limit(60, "a limit disarmed while waited on");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    SUCCEED() << "every limit disarmed";
}

}  // namespace
