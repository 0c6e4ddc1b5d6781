// PNG frame folders against OpenCV's own PNG codec: 8-bit images served as
// grey (colour converted as cv::cvtColor does), 16-bit as GRAY16 in host
// byte order, bad files reported and ended.
#include "replay/image_reader.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/error_text.hpp"
#include "replay/queued_video_input.hpp"
#include "video_fixture.hpp"

namespace {

using odometry::ImageReader;

std::string framePath(const test::TempFolder& folder, int index) {
    return folder.path() + "/frames1/" + cv::format("%08d.png", index);
}

void writeFrames(const test::TempFolder& folder, const std::vector<cv::Mat>& frames) {
    std::filesystem::create_directories(folder / "frames1");
    for (std::size_t i = 0; i < frames.size(); ++i) ASSERT_TRUE(cv::imwrite(framePath(folder, int(i)), frames[i]));
}

TEST(ImageReader, GreyFramesComeBackByteForByte) {
    test::TempFolder folder;
    const auto frames = test::movingFrames(33, 17, 4);
    writeFrames(folder, frames);
    // The bitmap encoder of the engine writes grey PNGs too.
    const auto bitmap = util::Bitmap::createZeroed(33, 17, quorvane::ColorFormat::GRAY);
    frames[3].copyTo(bitmap->asMat());
    ASSERT_TRUE(bitmap->savePng(framePath(folder, 4)));
    const auto reader = ImageReader::build(folder / "frames1");
    ASSERT_TRUE(reader->isOpen());
    int width = 0, height = 0, format = 0;
    double fps = 0;
    reader->resolution(width, height);
    EXPECT_EQ(width, 33);
    EXPECT_EQ(height, 17);
    EXPECT_TRUE(reader->colorFormat(format));
    EXPECT_EQ(format, int(quorvane::ColorFormat::GRAY));
    EXPECT_FALSE(reader->fps(fps)) << "frame folders have no frame rate";
    cv::Mat image;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(reader->readFrame(image)) << i;
        ASSERT_EQ(image.type(), CV_8UC1);
        EXPECT_EQ(cv::norm(image, frames[std::min(i, 3)], cv::NORM_INF), 0) << i;
    }
    EXPECT_FALSE(reader->readFrame(image)) << "the first missing file ends the frames";
}

TEST(ImageReader, ColourFramesAreServedAsGreyAsOpenCvConvertsThem) {
    test::TempFolder folder;
    const cv::Mat bgra = test::smoothImage(40, 30, 4, 3);
    const cv::Mat bgr = test::smoothImage(40, 30, 3, 5);
    writeFrames(folder, {bgra, bgr});
    const auto reader = ImageReader::build(folder / "frames1");
    cv::Mat image, want;
    ASSERT_TRUE(reader->readFrame(image));
    cv::cvtColor(bgra, want, cv::COLOR_BGRA2GRAY);
    EXPECT_EQ(cv::norm(image, want, cv::NORM_INF), 0);
    ASSERT_TRUE(reader->readFrame(image));
    cv::cvtColor(bgr, want, cv::COLOR_BGR2GRAY);
    EXPECT_EQ(cv::norm(image, want, cv::NORM_INF), 0);
}

TEST(ImageReader, SixteenBitFramesInHostByteOrder) {
    test::TempFolder folder;
    const auto frames = test::movingFrames(21, 13, 3, CV_16UC1);
    writeFrames(folder, frames);
    const auto reader = ImageReader::build(folder / "frames1");
    int format = 0;
    reader->colorFormat(format);
    EXPECT_EQ(format, int(quorvane::ColorFormat::GRAY16));
    cv::Mat image;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(reader->readFrame(image));
        ASSERT_EQ(image.type(), CV_16UC1);
        EXPECT_EQ(cv::norm(image, frames[i], cv::NORM_INF), 0);
        EXPECT_EQ(cv::norm(image, cv::imread(framePath(folder, i), cv::IMREAD_UNCHANGED), cv::NORM_INF), 0);
    }
}

TEST(ImageReader, MissingCorruptAndTruncatedFiles) {
    test::TempFolder folder;
    EXPECT_EQ(test::errorText([&] { ImageReader::build(folder / "frames1"); }),
        "Quorvane error: No such file " + folder / "frames1/00000000.png");

    test::writeFile(framePath(folder, 0), "not a png at all");
    testing::internal::CaptureStdout();
    EXPECT_EQ(test::errorText([&] {
        odometry::Reader::build([&] {
            odometry::VideoInputConfig config;
            config.path = folder / "frames1";
            config.imageFolder = true;
            return config;
        }());
    }),
        "Quorvane error: Could not open video: " + folder / "frames1");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "decode() error 1: not a PNG file\n");

    const auto frames = test::movingFrames(30, 20, 3);
    writeFrames(folder, frames);
    const std::string whole = test::readFileBytes(framePath(folder, 1));
    test::writeFile(framePath(folder, 1), whole.substr(0, whole.size() / 2));
    const auto reader = ImageReader::build(folder / "frames1");
    cv::Mat image;
    ASSERT_TRUE(reader->readFrame(image));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(reader->readFrame(image)) << "a truncated file ends the frames";
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("decode() error 1: ", 0), 0u);
}

TEST(ImageReader, AHugeSizeInTheHeaderIsRefusedNotAllocated) {
    test::TempFolder folder;
    std::vector<std::uint8_t> png;
    ASSERT_TRUE(util::Bitmap::createZeroed(4, 4, quorvane::ColorFormat::GRAY)->encodePng(png));
    // The IHDR width, big-endian at byte 16; the CRC no longer matches either.
    png[16] = 0x7f;
    test::writeFile(framePath(folder, 0), std::string(png.begin(), png.end()));
    testing::internal::CaptureStdout();
    const auto reader = ImageReader::build(folder / "frames1");
    EXPECT_FALSE(reader->isOpen());
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("decode() error 1: ", 0), 0u);
}

}  // namespace
