/*
 * Tests the recorder that rawRecorder builds, which appends each stream's frames unencoded to a
 * data file named by stream index and writes a JSON side file with width, height, integer fps and
 * pixel format. Frames go in through writeFrame, writeMonoFrame and writeDepthFrame, and the files
 * are read back only after the recorder's scope closes. The cases cover packing of padded rows,
 * refusal of frames that differ from a stream's first, depth-only mode, unsupported formats, and a
 * stream whose file cannot be opened.
 */
#include "recorder/binary_recorder.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "common/error_text.hpp"
#include "recording_fixture.hpp"

namespace {

using quorvane::ColorFormat;
using recorder::VideoRecorder;

// Uses default settings and passes depthOnly through; FormatsDepthOnlyAndErrors shows that with it
// set, writeMonoFrame returns true without writing anything.
std::unique_ptr<VideoRecorder> rawRecorder(const std::string& folder, bool depthOnly = false) {
    return VideoRecorder::build(folder, recorder::VideoRecorderSettings(), true, depthOnly);
}

// Sets each byte to its own offset, wrapping at 256 because the fill value is uint8_t, so a
// misplaced byte shows up when files are compared; for CV_16UC1 it is the bytes that count up, not
// the 16-bit values.
cv::Mat counting(int rows, int cols, int type) {
    cv::Mat image(rows, cols, type);
    std::iota(image.data, image.data + image.total() * image.elemSize(), std::uint8_t{0});
    return image;
}

TEST(BinaryRecorder, Gray16DepthFramesAndTheSideFile) {
    test::TempFolder rec;
    const cv::Mat first = counting(480, 640, CV_16UC1);
    // Differs from first, so the two stored frames can be told apart.
    const cv::Mat second = first + 7;
    {
        auto recorder = rawRecorder(rec.path());
        EXPECT_TRUE(recorder->writeDepthFrame(640, 480, first.data, ColorFormat::GRAY16, 0, 29.97));
        EXPECT_TRUE(recorder->writeDepthFrame(640, 480, second.data, ColorFormat::GRAY16, 0, 29.97));
        // Written with the first frame: a recording cut short still describes its frames.
        EXPECT_TRUE(test::exists(rec / "data.bin.json"));
    }
    const std::string data = test::readFileBytes(rec / "data.bin");
    // 640 x 480 pixels x 2 bytes is 614400 bytes per frame, and the two frames sit back to back
    // with no header.
    ASSERT_EQ(data.size(), 2u * 614400);
    EXPECT_EQ(data.compare(0, 614400, reinterpret_cast<const char*>(first.data), 614400), 0);
    EXPECT_EQ(data.compare(614400, 614400, reinterpret_cast<const char*>(second.data), 614400), 0);
    // The fps of 29.97 is stored truncated to 29, and the keys come out in alphabetical order.
    EXPECT_EQ(test::readFileBytes(rec / "data.bin.json"),
        "{\"fps\":29,\"height\":480,\"pixelFormat\":\"gray16le\",\"width\":640}\n");
}

TEST(BinaryRecorder, PaddedRowsAreStoredPackedAndStreamsNamedByIndex) {
    test::TempFolder rec;
    // RGB rows of 10 pixels in 40-byte rows: 10 padding bytes per row.
    const cv::Mat padded = counting(4, 40, CV_8UC1);
    const cv::Mat gray = counting(3, 5, CV_8UC1);
    {
        auto recorder = rawRecorder(rec.path());
        // Width 10, height 4, fps 10, stream index 2, stride 40: each row holds 30 image bytes (10
        // x 3) followed by 10 padding bytes, and only the 30 are stored.
        EXPECT_TRUE(recorder->writeFrame(10, 4, padded.data, ColorFormat::RGB, false, 10, 2, 40));
        EXPECT_TRUE(recorder->writeMonoFrame(5, 3, gray.data, ColorFormat::GRAY, 10));
    }
    std::string expected;
    for (int row = 0; row < 4; ++row) expected.append(reinterpret_cast<const char*>(padded.ptr(row)), 30);
    // Stream index 2 goes to data3.bin: index 0 is data.bin and higher indexes add index + 1 to
    // the name.
    EXPECT_EQ(test::readFileBytes(rec / "data3.bin"), expected);
    EXPECT_EQ(test::readFileBytes(rec / "data3.bin.json"),
        "{\"fps\":10,\"height\":4,\"pixelFormat\":\"rgb24\",\"width\":10}\n");
    // The mono frame goes to data.bin: 5 x 3 gray pixels make 15 bytes.
    EXPECT_EQ(test::readFileBytes(rec / "data.bin"), std::string(reinterpret_cast<const char*>(gray.data), 15));
}

// The first frame fixes a stream's size, format and stride. Later frames that differ in any of
// these return false, are not written, and trigger a warning naming the expected size.
TEST(BinaryRecorder, ImagesUnlikeTheStreamsFirstAreRefused) {
    test::TempFolder rec;
    std::vector<std::uint8_t> small(4 * 3 * 3, 1);
    std::vector<std::uint8_t> large(8 * 6 * 4, 2);
    testing::internal::CaptureStderr();
    {
        auto recorder = rawRecorder(rec.path());
        EXPECT_TRUE(recorder->writeFrame(4, 3, small.data(), ColorFormat::RGB, false, 30, 0, 0));
        EXPECT_FALSE(recorder->writeFrame(8, 6, large.data(), ColorFormat::RGB, false, 30, 0, 0));
        EXPECT_FALSE(recorder->writeFrame(4, 3, large.data(), ColorFormat::RGBA, false, 30, 0, 0));
        // Same size and format as the first frame, but a stride of 16 where the first had 0.
        EXPECT_FALSE(recorder->writeFrame(4, 3, large.data(), ColorFormat::RGB, false, 30, 0, 16));
        EXPECT_TRUE(recorder->writeFrame(4, 3, small.data(), ColorFormat::RGB, false, 30, 0, 0));
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Quorvane WARN: Recording stream 0 takes 4x3 images"),
        std::string::npos);
    // Only the two accepted 4 x 3 RGB frames reach the file (2 x 36 bytes of value 1); no byte of
    // value 2 from the refused frames appears.
    EXPECT_EQ(test::readFileBytes(rec / "data.bin"), std::string(2 * small.size(), '\1'));
}

TEST(BinaryRecorder, FormatsDepthOnlyAndErrors) {
    test::TempFolder rec;
    const cv::Mat image = counting(2, 2, CV_8UC4);
    {
        auto recorder = rawRecorder(rec.path(), true);
        // In depth-only mode the mono frame is accepted but dropped, which is why data.bin never
        // appears below.
        EXPECT_TRUE(recorder->writeMonoFrame(2, 2, image.data, ColorFormat::RGB, 30));  // skipped
        // Null pixel data is refused even though mono frames are otherwise skipped in this mode.
        EXPECT_FALSE(recorder->writeMonoFrame(2, 2, nullptr, ColorFormat::RGB, 30));
        for (int i = 0; i < 2; ++i) {
            // RGB is not a depth format. The error repeats on the second call, and stream 1 never
            // gets a file (data2.bin is checked below).
            EXPECT_EQ(test::errorText([&] { recorder->writeDepthFrame(2, 2, image.data, ColorFormat::RGB, 1, 30); }),
                "Quorvane error: Unsupported recorder depth format 2");
        }
        EXPECT_TRUE(recorder->writeDepthFrame(2, 2, image.data, ColorFormat::GRAY, 2, 30));
    }
    EXPECT_FALSE(test::exists(rec / "data.bin"));
    EXPECT_FALSE(test::exists(rec / "data2.bin"));
    EXPECT_EQ(test::readFileBytes(rec / "data3.bin.json"),
        "{\"fps\":30,\"height\":2,\"pixelFormat\":\"gray\",\"width\":2}\n");
    {
        auto recorder = rawRecorder(rec.path());
        // RGBA 2 x 2 makes 16 bytes. The fps of 1e30 shows up as 0 in the side file checked below.
        EXPECT_TRUE(recorder->writeMonoFrame(2, 2, image.data, ColorFormat::RGBA, 1e30));
        for (ColorFormat unsupported : {ColorFormat::BGR, ColorFormat::GRAY16, ColorFormat::H264}) {
            // The error text carries the format's integer value.
            EXPECT_EQ(test::errorText([&] { recorder->writeFrame(2, 2, image.data, unsupported, false, 30, 1, 0); }),
                "Quorvane error: Unsupported recorder color format " + std::to_string(static_cast<int>(unsupported)));
        }
    }
    EXPECT_EQ(test::readFileBytes(rec / "data.bin").size(), 16u);
    EXPECT_EQ(
        test::readFileBytes(rec / "data.bin.json"), "{\"fps\":0,\"height\":2,\"pixelFormat\":\"rgba\",\"width\":2}\n");
}

// ffmpeg decodes the file using the pixelFormat string from the side file, which shows that the
// name matches the byte layout; converting to rgb24 drops the alpha bytes.
TEST(BinaryRecorder, AStandardReaderDecodesRgbaFramesByTheSideFilesName) {
    QUORVANE_REQUIRE_FFMPEG();
    test::TempFolder rec;
    // Red, green, blue and white pixels with alpha 255.
    const std::vector<std::uint8_t> rgba = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
    {
        auto recorder = rawRecorder(rec.path());
        EXPECT_TRUE(recorder->writeMonoFrame(2, 2, rgba.data(), ColorFormat::RGBA, 30));
    }
    const nlohmann::json side = nlohmann::json::parse(test::readFileBytes(rec / "data.bin.json"));
    const std::string decoded = util::runCommand(
        {"ffmpeg", "-v", "error", "-f", "rawvideo", "-pixel_format", side.at("pixelFormat").get<std::string>(),
            "-video_size", "2x2", "-i", rec / "data.bin", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    // Twelve bytes: red, green, blue and white, three bytes each.
    EXPECT_EQ(decoded, std::string("\xff\x00\x00\x00\xff\x00\x00\x00\xff\xff\xff\xff", 12));
}

TEST(BinaryRecorder, AStreamThatCannotBeWrittenFailsTheRecorder) {
    test::TempFolder rec;
    // Opening data.bin fails because a directory already holds that name.
    std::filesystem::create_directory(rec / "data.bin");  // a folder where the file should go
    const cv::Mat gray = counting(2, 2, CV_8UC1);
    auto recorder = rawRecorder(rec.path());
    EXPECT_FALSE(recorder->writeMonoFrame(2, 2, gray.data, ColorFormat::GRAY, 30));
    // failure() gives the path followed by the system's error text.
    EXPECT_EQ(recorder->failure(), rec / "data.bin" + ": Is a directory");
    // Every later image is refused, on any stream.
    EXPECT_FALSE(recorder->writeFrame(2, 2, gray.data, ColorFormat::GRAY, false, 30, 1, 0));
    // The refused frame on stream 1 never created its file.
    EXPECT_FALSE(test::exists(rec / "data2.bin"));
}

}  // namespace
