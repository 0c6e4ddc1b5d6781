// The tool's small utilities: path joining, the video-file test, formatting
// and whole-file reading.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "calibtool/util/util.hpp"
#include "common/temp_folder.hpp"

namespace {

namespace calibration = quorvane::calibration;

TEST(CalibrationUtil, JoinPathDropsOneTrailingSlashAndRefusesAnEmptyBase) {
    EXPECT_EQ(calibration::joinPath("a/", "b"), "a/b");
    EXPECT_EQ(calibration::joinPath("a", "b"), "a/b");
    // Only one trailing slash is dropped: "a//" loses one and the separator adds it back, giving
    // "a//b".
    EXPECT_EQ(calibration::joinPath("a//", "b"), "a//b");
    try {
        calibration::joinPath("", "b");
        FAIL() << "an empty base must be refused";
    } catch (const std::runtime_error& e) {
        // The refusal is a std::runtime_error whose text starts with "Quorvane " before the
        // message.
        EXPECT_STREQ(e.what(), "Quorvane Cannot join string to empty path.");
    }
}

TEST(CalibrationUtil, VideoFilesByExactSuffix) {
    // ".mp4" with nothing before the dot still counts, so the match is on the suffix alone.
    for (const char* path : {"x.ts", "a/b.mov", "c.avi", "d.mp4", "e.mkv", ".mp4"}) {
        EXPECT_TRUE(calibration::isVideoFile(path)) << path;
    }
    // Matching is case-sensitive, and the suffix must end the string, so "x.mp4/" and "x.mkv.json"
    // are refused.
    for (const char* path : {"x.MP4", "x.mp4/", "folder", "x.mp", "ts", "x.mkv.json", ""}) {
        EXPECT_FALSE(calibration::isVideoFile(path)) << path;
    }
}

TEST(CalibrationUtil, FormatGivesExactlyTheFormattedCharacters) {
    // "%05.1f" of 3.14159 rounds to one decimal, "3.1", then zero-pads to width five, "003.1".
    const std::string text = calibration::format("%s=%05.1f|%zu", "key", 3.14159, std::size_t(42));
    EXPECT_EQ(text, "key=003.1|42");
    EXPECT_EQ(text.size(), std::strlen(text.c_str())) << "no terminating zero inside";
    // Three hundred characters must come back whole, not cut at a fixed buffer.
    const std::string long_text = calibration::format("%0300d", 7);
    EXPECT_EQ(long_text.size(), 300u) << "longer than the tool's 256-byte messages";
    EXPECT_EQ(calibration::format("plain"), "plain");
}

TEST(CalibrationUtil, ReadTextFileLeavesTheOutputAloneWhenTheFileIsMissing) {
    test::TempFolder folder;
    // The content holds a zero byte, so the read must keep every byte.
    const std::string path = folder.write("f.txt", std::string("a\0b\n", 4));
    std::string out = "unchanged";
    // A failed read returns false without touching `out`.
    EXPECT_FALSE(calibration::readTextFile(folder / "missing.txt", out));
    EXPECT_EQ(out, "unchanged");
    ASSERT_TRUE(calibration::readTextFile(path, out));
    EXPECT_EQ(out, std::string("a\0b\n", 4));
}

TEST(CalibrationUtil, AssertionReporterThrowsAfterItsMessage) {
    testing::internal::CaptureStderr();
    // The message goes to stderr first, then the exception is thrown.
    EXPECT_THROW(calibcore::assertionFailed("x > 0", "f", "file.cpp", 12), std::runtime_error);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "***** Assertion (x > 0) failed in f:\nfile.cpp:12:\n");
}

TEST(CalibrationUtil, KeyHashIsTheEnginesPairHash) {
    // The first value needs more than 32 bits.
    const calibcore::FrameCameraKey key{123456789012345, 3};
    EXPECT_EQ(calibcore::hashKeyPair(key), calibcore::hashKeyPair(123456789012345, 3));
    EXPECT_EQ(calibcore::hashKeyPair(key), calibcore::FrameCameraKeyHash()(key));
}

}  // namespace
