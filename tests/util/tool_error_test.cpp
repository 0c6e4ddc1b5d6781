/*
 * Checks throwToolError: it formats printf-style arguments, writes the message to stderr under one
 * prefix and throws it under another, and the thrown text keeps only the first 255 characters of a
 * 300-character message.
 */
#include "util/tool_error.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/error_text.hpp"

namespace {

TEST(ToolError, PrintsTheMessageThenThrowsItAfterTheName) {
    ::testing::internal::CaptureStderr();
    const std::string thrown = test::errorText([] { util::throwToolError("invalid camera type %s", "Pinhole"); });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Quorvane ERROR: invalid camera type Pinhole\n");
    EXPECT_EQ(thrown, "Quorvane invalid camera type Pinhole");

    const std::string longText(300, 'a');
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(
        test::errorText([&] { util::throwToolError("%s", longText.c_str()); }), "Quorvane " + longText.substr(0, 255));
    ::testing::internal::GetCapturedStderr();
}

}  // namespace
