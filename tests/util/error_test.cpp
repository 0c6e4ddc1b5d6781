/*
 * Tests the util error helpers: printf-style formatting, thrown errors that get a prefix and a
 * length cap, prefixed warning and error lines on stderr, and a throttle that picks which repeats
 * of a warning to print.
 */
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/error_text.hpp"

namespace {

TEST(Format, ExpandsPrintfStyleToAnyLength) {
    // %08zu pads with zeros to eight digits, and size_t(12) matches the z length modifier.
    EXPECT_EQ(util::format("%s/%08zu.png", "frames", size_t(12)), "frames/00000012.png");
    EXPECT_EQ(util::format("%d", 0), "0");
    EXPECT_EQ(util::format(""), "");
    // A field width of 10000 yields 10000 characters, so the output is not limited by a fixed
    // buffer.
    EXPECT_EQ(util::format("%10000d", 7).size(), 10000u);
}

TEST(ThrowError, PrefixesAndCutsTo255Characters) {
    EXPECT_EQ(
        test::errorText([] { util::throwError("Allocator `%s` reached max capacity: %zu.", "FrameSet", size_t(100)); }),
        "Quorvane error: Allocator `FrameSet` reached max capacity: 100.");
    const std::string longText(300, 'a');
    EXPECT_EQ(
        test::errorText([&] { util::throwError("%s", longText.c_str()); }), "Quorvane error: " + std::string(255, 'a'));
    // Even with no arguments, the message goes through formatting, so "%%" becomes a single "%".
    EXPECT_EQ(test::errorText([] { util::throwError("100%% sure"); }), "Quorvane error: 100% sure");
}

TEST(ThrowCheckFailure, NamesTheCheck) {
    EXPECT_EQ(test::errorText([] { util::throwCheckFailure(54); }), "Quorvane error: x:54");
}

TEST(ErrorLines, OneLineWithItsPrefix) {
    struct Case {
        std::function<void()> print;
        std::string line;
    };
    const std::vector<Case> cases = {
        {[] { util::warn("the map was not saved"); }, "Quorvane WARN: the map was not saved\n"},
        {[] { util::warnf("SLAM shutdown: %s failed", "saving the map"); },
            "Quorvane WARN: SLAM shutdown: saving the map failed\n"},
        {[] { util::printError("final BA failed"); }, "Quorvane ERROR: final BA failed\n"},
        {[] { util::printErrorf("Failed to save %s to %s", "it", "/x"); }, "Quorvane ERROR: Failed to save it to /x\n"},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        c.print();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    }
}

// With the default base, prints happen on calls 1, 10, 100 and 1000. count() still counts every
// call, including the ones not printed.
TEST(WarningThrottle, PrintsAtPowersOfTen) {
    util::WarningThrottle throttle;
    std::vector<int> printed;
    for (int i = 1; i <= 1000; ++i)
        if (throttle.shouldPrint()) printed.push_back(i);
    EXPECT_EQ(printed, (std::vector<int>{1, 10, 100, 1000}));
    EXPECT_EQ(throttle.count(), 1000);

    util::WarningThrottle fifty(50);
    printed.clear();
    for (int i = 1; i <= 2500; ++i)
        if (fifty.shouldPrint()) printed.push_back(i);
    // With base 50 the printed calls are 1, 50 and 2500 (50 squared).
    EXPECT_EQ(printed, (std::vector<int>{1, 50, 2500}));
}

}  // namespace
