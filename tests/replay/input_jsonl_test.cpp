/*
 * Checks InputJSONL, which reads a recording's data.jsonl into an InputSample, one line per next()
 * call. Malformed, empty, truncated and oversized lines each still yield one empty sample and a
 * warning on standard error, so reading goes on; rewind returns to the first line. Each camera's
 * video file or frame folder is found in the recording folder, and scanFrameTimes estimates a
 * frame rate from the frame lines without moving the reading position.
 */
#include "replay/input_jsonl.hpp"

#include <gtest/gtest.h>

#include <random>

#include "common/error_text.hpp"
#include "replay/find_recording_video.hpp"
#include "replay_fixture.hpp"

namespace {

using odometry::InputJSONL;
using odometry::InputSample;

const char* const kGyro = R"({"sensor":{"type":"gyroscope","values":[1,2,3]},"time":)";

// std::to_string prints six decimals, so gyroLine(1) ends in "time":1.000000}, and all one-digit
// times give lines of equal length.
std::string gyroLine(double t) { return kGyro + std::to_string(t) + "}"; }

class Reader : public testing::Test {
protected:
    // Each call overwrites data.jsonl before building, so one test can open several contents in
    // turn.
    std::unique_ptr<InputJSONL> open(const std::string& content) {
        test::writeFile(folder / "data.jsonl", content);
        return InputJSONL::build(folder.path(), parameters, false);
    }

    test::TempFolder folder;
    CommandLineParameters parameters{0, nullptr, true};
};

TEST_F(Reader, AMissingFileIsAnError) {
    EXPECT_EQ(test::errorText([&] { InputJSONL::build(folder.path(), parameters, false); }),
        "Quorvane error: Could not open " + folder.path() + "/data.jsonl.");
}

TEST_F(Reader, ReadsEveryLineAndRewindsToTheFirst) {
    const auto input = open(R"({"sdkVersion":"1.53.1","version":"1.0.0"})"
                            "\n" +
        gyroLine(1) + "\r\n\n" + gyroLine(2));
    EXPECT_EQ(input->path(), folder.path() + "/data.jsonl");
    InputSample s;
    std::string warnings = test::stderrOf([&] {
        ASSERT_TRUE(input->next(s));
        EXPECT_FALSE(odometry::hasContent(s));
        ASSERT_TRUE(input->next(s));
        EXPECT_EQ(s.time, 1.0) << "the carriage return is dropped";
        ASSERT_TRUE(input->next(s));
        EXPECT_FALSE(odometry::hasContent(s)) << "an empty line";
        ASSERT_TRUE(input->next(s));
        EXPECT_EQ(s.time, 2.0) << "the last line needs no line feed";
        EXPECT_FALSE(input->next(s));
        EXPECT_FALSE(input->next(s));
    });
    EXPECT_NE(warnings.find("exception line 3 of " + folder.path() + "/data.jsonl"), std::string::npos) << warnings;
    // rewind starts again at the header, so the second read is the first gyro line.
    input->rewind();
    ASSERT_TRUE(input->next(s));
    ASSERT_TRUE(input->next(s));
    EXPECT_EQ(s.time, 1.0);
}

// With L the length of one line, whole is 2(L + 1): cuts up to L + 1 give one sample, since a
// final line feed adds no empty line, and longer cuts give two. A line keeps its gyroscope only
// when complete, so the first line needs cut >= L and the second cut >= 2L + 1.
TEST_F(Reader, ATruncatedFileEndsWithASkippedLine) {
    const std::string whole = gyroLine(1) + "\n" + gyroLine(2) + "\n";
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
        const auto input = open(whole.substr(0, cut));
        std::vector<InputSample> samples;
        test::stderrOf([&] { samples = test::drain(*input); });
        const std::size_t lines = cut == 0 ? 0 : cut <= whole.size() / 2 ? 1 : 2;
        ASSERT_EQ(samples.size(), lines) << cut;
        const bool firstWhole = cut >= whole.size() / 2 - 1;
        if (lines > 0) EXPECT_EQ(bool(samples[0].gyroscope), firstWhole) << cut;
        if (lines > 1) EXPECT_EQ(bool(samples[1].gyroscope), cut >= whole.size() - 1) << cut;
    }
}

// A line of exactly 64 MiB is read; one byte more and it is skipped (and
// the next line read as usual).
TEST_F(Reader, TheLineLimitAtItsBoundary) {
    const auto padded = [](double t, std::size_t length) {
        std::string line = gyroLine(t);
        // Spaces go in before the closing brace, so the line stays valid JSON and is exactly
        // length bytes long.
        line.insert(line.size() - 1, length - line.size(), ' ');
        return line;
    };
    const std::size_t limit = InputJSONL::kMaxLineBytes;
    ASSERT_EQ(limit, std::size_t{64} << 20);
    const auto input = open(padded(1, limit) + "\n" + padded(2, limit + 1) + "\n" + gyroLine(3) + "\n");
    std::vector<InputSample> samples;
    const std::string warnings = test::stderrOf([&] { samples = test::drain(*input); });
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples[0].time, 1.0);
    EXPECT_TRUE(samples[0].gyroscope);
    // The over-long line still counts as a sample, an empty one, which is why three come back.
    EXPECT_FALSE(odometry::hasContent(samples[1]));
    EXPECT_EQ(samples[2].time, 3.0);
    EXPECT_EQ(warnings,
        "Quorvane WARN: Skipped line 2 of " + folder.path() + "/data.jsonl: longer than " + std::to_string(limit) +
            " bytes\n");
}

TEST_F(Reader, CorruptBytesAreSkippedLineByLine) {
    // The fixed seed makes the garbage the same on every run; it may contain line-feed bytes and
    // split into several lines, hence at least three samples with every middle one empty.
    std::mt19937 random(7);
    std::string garbage;
    for (int k = 0; k < 20000; ++k) garbage.push_back(static_cast<char>(random() % 256));
    const auto input = open(gyroLine(1) + "\n" + garbage + "\n" + gyroLine(2) + "\n");
    std::vector<InputSample> samples;
    test::stderrOf([&] { samples = test::drain(*input); });
    ASSERT_GE(samples.size(), 3u);
    EXPECT_TRUE(samples.front().gyroscope);
    EXPECT_TRUE(samples.back().gyroscope);
    for (std::size_t k = 1; k + 1 < samples.size(); ++k) EXPECT_FALSE(odometry::hasContent(samples[k]));
}

TEST_F(Reader, CountsTheCamerasWithVideosUpToTheFirstWithout) {
    // Camera 0 uses data.*, and camera k >= 1 uses data<k+1>.* or frames<k+1>; with nothing for
    // camera 3, data5.mkv beyond the gap is not counted, so the count is 3.
    test::writeFile(folder / "data.mp4", "x");
    test::writeFile(folder / "data2.bin", "x");
    test::writeFile(folder / "frames3/00000000.png", "x");
    test::writeFile(folder / "data5.mkv", "x");
    const auto input = open("");
    EXPECT_EQ(input->videoCount(), 3);
    bool isImageFolder = true;
    EXPECT_EQ(input->videoPath(1, isImageFolder), folder / "data2.bin");
    EXPECT_FALSE(isImageFolder);
    EXPECT_EQ(input->videoPath(2, isImageFolder), folder / "frames3");
    EXPECT_TRUE(isImageFolder);
    // Past the last camera the path is empty and isImageFolder is set back to false.
    EXPECT_EQ(input->videoPath(3, isImageFolder), "");
    EXPECT_FALSE(isImageFolder);
}

// With both data.mp4 and data.ts present, data.ts wins, so .ts comes earlier in the search order.
TEST(FindRecordingVideo, TakesTheFirstExtensionThenTheFrameFolder) {
    test::TempFolder folder;
    test::writeFile(folder / "data.mp4", "x");
    test::writeFile(folder / "data.ts", "x");
    test::writeFile(folder / "data2.bin", "x");
    bool isImageFolder = false;
    EXPECT_EQ(odometry::findRecordingVideo(folder.path(), 0, isImageFolder), folder / "data.ts");
    EXPECT_EQ(odometry::findRecordingVideo(folder.path(), 1, isImageFolder), folder / "data2.bin");
    EXPECT_EQ(odometry::findRecordingVideo(folder.path(), 2, isImageFolder), "");
    test::writeFile(folder / "frames3/00000001.png", "x");
    EXPECT_EQ(odometry::findRecordingVideo(folder.path(), 2, isImageFolder), "") << "the folder needs frame 0";
    test::writeFile(folder / "frames3/00000000.png", "x");
    EXPECT_EQ(odometry::findRecordingVideo(folder.path(), 2, isImageFolder), folder / "frames3");
    EXPECT_TRUE(isImageFolder);
}

std::string frameLine(int number, double t) {
    return R"({"frames":[{"cameraInd":0}],"number":)" + std::to_string(number) + R"(,"time":)" + std::to_string(t) +
        "}";
}

TEST_F(Reader, FrameRateFromTheSecondAndLastFrameLines) {
    std::string lines = gyroLine(0) + "\n" + frameLine(1, 0.3) + "\n";  // the first frame line may come late
    // Frame n >= 2 is at (n - 1) / 30 s; from the second line (number 2 at 1/30 s) to the last
    // (301 at 10 s): (301 - 2) / (10 - 1/30) = 30. The late first line at 0.3 s is not used.
    for (int n = 2; n <= 301; ++n) lines += frameLine(n, (n - 1) / 30.0) + "\n" + gyroLine(n) + "\n";
    double rate = 0;
    EXPECT_TRUE(open(lines)->scanFrameTimes(rate));
    EXPECT_EQ(rate, 30.0);

    const auto input = open(lines);
    InputSample s;
    input->next(s);
    input->next(s);
    EXPECT_TRUE(input->scanFrameTimes(rate)) << "independent of the reading position";
    ASSERT_TRUE(input->next(s));
    EXPECT_EQ(s.frameNumber, 2);
}

TEST_F(Reader, FrameRateCases) {
    double rate = 0;
    std::string warnings = test::stderrOf([&] { EXPECT_FALSE(open(gyroLine(0) + "\n")->scanFrameTimes(rate)); });
    EXPECT_EQ(warnings, "Quorvane WARN: No frame data found in data.jsonl.\n");
    EXPECT_EQ(rate, -1);
    warnings =
        test::stderrOf([&] { EXPECT_FALSE(open(frameLine(0, 0) + "\n" + frameLine(1, 1))->scanFrameTimes(rate)); });
    EXPECT_EQ(warnings, "") << "two frame lines tell no rate";
    // An unparsable second frame line is not counted: the next one takes its place.
    EXPECT_TRUE(open(frameLine(0, 0) + "\n{\"frames\": broken\n" + frameLine(2, 0.5) + "\n" + frameLine(3, 0.75) +
        "\n" + frameLine(6, 1.5))
                    ->scanFrameTimes(rate));
    // Frame 2 at 0.5 s becomes the second line and frame 6 at 1.5 s is the last: (6 - 2) / (1.5 -
    // 0.5) = 4.
    EXPECT_EQ(rate, 4.0);
    EXPECT_FALSE(
        open(frameLine(0, 0) + "\n" + frameLine(1, 1) + "\n" + frameLine(5, 2) + "\n{\"frames\"")->scanFrameTimes(rate))
        << "the last frame line does not parse";
    // The second and last lines share number 5, so no frames lie between them.
    EXPECT_FALSE(open(frameLine(0, 0) + "\n" + frameLine(5, 1) + "\n" + frameLine(5, 2))->scanFrameTimes(rate));
    // The numbers differ here, but both times are 1 s: no time passes between them.
    EXPECT_FALSE(open(frameLine(0, 0) + "\n" + frameLine(1, 1) + "\n" + frameLine(5, 1))->scanFrameTimes(rate));
    // A second frame line missing number or time is not skipped like an unparsable one; the scan
    // throws instead.
    EXPECT_EQ(test::errorText([&] {
        open(frameLine(0, 0) + "\n" + R"({"frames":[],"time":1})" + "\n" + frameLine(5, 2))->scanFrameTimes(rate);
    }),
        "Quorvane error: `frames` line does not contain field `number`.");
    EXPECT_EQ(test::errorText([&] {
        open(frameLine(0, 0) + "\n" + R"({"frames":[],"number":1})" + "\n" + frameLine(5, 2))->scanFrameTimes(rate);
    }),
        "Quorvane error: `frames` line does not contain field `time`.");
}

}  // namespace
