/*
 * Tests the ffmpeg-based VideoRecorder in two layers. The first layer uses pure functions: file
 * names per stream index, and the pipe options chosen from colour format, depth flag and
 * container. The second layer records real files in a temporary folder, destroys the recorder so
 * every stream is finished, then reads the files back with test::probeVideo and test::decodeVideo.
 * Those end-to-end tests cover stereo and depth streams and colour fidelity across pixel layouts
 * and strides. They also check that images which do not match a stream's first image are refused,
 * how composite operations spread images over streams, the depth-only mode, and a full write
 * buffer refusing later frames.
 */
#include "recorder/video_recorder.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <opencv2/core.hpp>

#include "common/error_text.hpp"
#include "common/smooth_image.hpp"
#include "recorder/ffmpeg_recorder.hpp"
#include "recording_fixture.hpp"

namespace {

using quorvane::ColorFormat;
using recorder::VideoRecorder;
using recorder::VideoRecorderSettings;

// Stream k > 0 gets the suffix k + 1 and stream 0 gets none: 1 gives data2, 5 gives data6.
TEST(VideoFileName, StreamZeroHasNoNumber) {
    EXPECT_EQ(recorder::buildVideoFileName("rec/data", 0, "mkv"), "rec/data.mkv");
    EXPECT_EQ(recorder::buildVideoFileName("rec/data", 1, "mkv"), "rec/data2.mkv");
    EXPECT_EQ(recorder::buildVideoFileName("rec/data", 5, "bin"), "rec/data6.bin");
}

TEST(FfmpegPipeOptions, PixelFormatsAndCodecsByColourFormat) {
    const VideoRecorderSettings settings;
    struct Case {
        ColorFormat format;
        bool depth;
        const char* input;
        int bytesPerPixel;
        const char* output;
        bool lossless;
    };
    // From these cases, 16-bit grey is always stored losslessly as gray16le with the depth codec.
    // 8-bit grey does so only when flagged as depth. Every other layout, even a depth one such as
    // BGRA, becomes yuv420p with the colour codec.
    const Case cases[] = {
        {ColorFormat::GRAY, false, "gray", 1, "yuv420p", false},
        {ColorFormat::GRAY, true, "gray", 1, "gray", true},
        {ColorFormat::RGB, false, "rgb24", 3, "yuv420p", false},
        {ColorFormat::RGBA, false, "rgb32", 4, "yuv420p", false},
        {ColorFormat::BGR, false, "bgr24", 3, "yuv420p", false},
        {ColorFormat::BGRA, true, "bgr32", 4, "yuv420p", false},
        {ColorFormat::GRAY16, false, "gray16le", 2, "gray16le", true},
        {ColorFormat::GRAY16, true, "gray16le", 2, "gray16le", true},
        {ColorFormat::GRAY_GRAY, false, "yuyv422", 2, "yuv420p", false},
    };
    for (const Case& c : cases) {
        const auto options =
            recorder::ffmpegPipeOptions(settings, 640, 480, 0, c.format, c.depth, 29.97, "rec/data.mkv");
        const std::string name = std::to_string(static_cast<int>(c.format)) + (c.depth ? " depth" : "");
        EXPECT_EQ(options.inputPixelFormat, c.input) << name;
        EXPECT_EQ(options.bytesPerPixel, c.bytesPerPixel) << name;
        EXPECT_EQ(options.outputPixelFormat, c.output) << name;
        EXPECT_EQ(options.codec, c.lossless ? settings.depthCodec : settings.colorCodec) << name;
        EXPECT_EQ(options.inputFormat, "rawvideo");
        EXPECT_EQ(options.outputFormat, "matroska");
        EXPECT_EQ(options.fps, 29.97);
        EXPECT_EQ(options.outputPath, "rec/data.mkv");
        EXPECT_EQ(options.writeBufferBytes, settings.writeBufferBytes);
    }
    // Unsupported formats throw, and the message carries the enum's integer value.
    for (ColorFormat unsupported :
        {ColorFormat::NONE, ColorFormat::RGBA_EXTERNAL_OES, ColorFormat::FLOAT32, ColorFormat::H264}) {
        EXPECT_EQ(test::errorText([&] { recorder::ffmpegPipeOptions(settings, 8, 8, 0, unsupported, true, 30, "x"); }),
            "Quorvane error: Unsupported recorder color format " + std::to_string(static_cast<int>(unsupported)));
    }
}

TEST(FfmpegPipeOptions, OutputPixelFormatSettingAndContainers) {
    VideoRecorderSettings settings;
    // A set output pixel format replaces the per-format choice, even for a lossless 16-bit depth
    // stream.
    settings.outputPixelFormat = "yuv444p";
    EXPECT_EQ(recorder::ffmpegPipeOptions(settings, 8, 8, 0, ColorFormat::GRAY16, true, 30, "x").outputPixelFormat,
        "yuv444p");
    for (const auto& [container, format] : std::vector<std::pair<std::string, std::string>>{
             {"ts", "mpegts"}, {"mkv", "matroska"}, {"h264", "h264"}, {"mp4", "mp4"}}) {
        settings.container = container;
        EXPECT_EQ(
            recorder::ffmpegPipeOptions(settings, 8, 8, 0, ColorFormat::GRAY, false, 30, "x").outputFormat, format);
    }
    // An unknown container still gives options, but with an empty output format and one warning on
    // stderr.
    settings.container = "avi";
    testing::internal::CaptureStderr();
    EXPECT_EQ(recorder::ffmpegPipeOptions(settings, 8, 8, 0, ColorFormat::GRAY, false, 30, "x").outputFormat, "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Quorvane WARN: Unregonized video container 'avi', video may not be recorded correctly\n");
}

class VideoRecorderTest : public testing::Test {
protected:
    // Runs QUORVANE_REQUIRE_FFMPEG before every test of this fixture, since these tests start real
    // ffmpeg processes.
    void SetUp() override { QUORVANE_REQUIRE_FFMPEG(); }

    // Creates the named subfolder of the test's temporary folder and returns its path as a string.
    std::string folder(const std::string& name = "rec") {
        const std::string path = temp_ / name;
        std::filesystem::create_directories(path);
        return path;
    }

    test::TempFolder temp_;
};

// `count` frames of a pattern, each a little moved.
std::vector<cv::Mat> frames(int width, int height, int type, int count) {
    std::vector<cv::Mat> all;
    // The pattern is count pixels wider than a frame, so frame i is the window starting at column
    // i. For width 640 and count 6 the pattern is 646 wide, and frame 5 covers columns 5 to 644.
    // 16-bit frames are scaled by 199 to spread the values over more of their range.
    const cv::Mat pattern = test::smoothImage(width + count, height, CV_MAT_CN(type));
    for (int i = 0; i < count; ++i) {
        cv::Mat frame;
        pattern(cv::Rect(i, 0, width, height)).convertTo(frame, type, CV_MAT_DEPTH(type) == CV_16U ? 199.0 : 1.0);
        all.push_back(frame);
    }
    return all;
}

void expectVideo(const std::string& path, const std::string& codec, const std::string& pixelFormat, int width,
    int height, int frameCount) {
    const auto probe = test::probeVideo(path);
    // ASSERT stops the check when ffprobe found no stream, so the at() calls below never look up a
    // missing key.
    ASSERT_EQ(probe.count("codec_name"), 1u) << path;
    EXPECT_EQ(probe.at("codec_name"), codec) << path;
    EXPECT_EQ(probe.at("pix_fmt"), pixelFormat) << path;
    EXPECT_EQ(probe.at("width"), std::to_string(width)) << path;
    EXPECT_EQ(probe.at("height"), std::to_string(height)) << path;
    EXPECT_EQ(probe.at("nb_read_frames"), std::to_string(frameCount)) << path;
}

std::string bytesOf(const std::vector<cv::Mat>& images) {
    std::string bytes;
    for (const cv::Mat& image : images)
        bytes.append(reinterpret_cast<const char*>(image.data), image.total() * image.elemSize());
    return bytes;
}

TEST_F(VideoRecorderTest, StereoGrayAndDepthStreamsAreProbedBack) {
    const std::string rec = folder();
    const std::vector<cv::Mat> left = frames(640, 400, CV_8UC1, 6);
    const std::vector<cv::Mat> right = frames(640, 400, CV_8UC1, 6);
    const std::vector<cv::Mat> depth = frames(320, 200, CV_16UC1, 6);
    const std::vector<cv::Mat> grayDepth = frames(320, 200, CV_8UC1, 6);
    {
        auto recorder = VideoRecorder::build(rec, VideoRecorderSettings(), false, false);
        for (int i = 0; i < 6; ++i) {
            const auto stereo =
                recorder->writeStereoFrames(640, 400, left[i].data, right[i].data, ColorFormat::GRAY, 30);
            // The stereo pair fills streams 0 and 1. The depth writes below use streams 2 and 3,
            // which are files data3 and data4.
            EXPECT_EQ(stereo, (std::array<bool, 2>{true, true}));
            EXPECT_TRUE(recorder->writeDepthFrame(320, 200, depth[i].data, ColorFormat::GRAY16, 2, 30));
            EXPECT_TRUE(recorder->writeDepthFrame(320, 200, grayDepth[i].data, ColorFormat::GRAY, 3, 30));
        }
    }
    expectVideo(rec + "/data.mkv", "h264", "yuv420p", 640, 400, 6);
    expectVideo(rec + "/data2.mkv", "h264", "yuv420p", 640, 400, 6);
    expectVideo(rec + "/data3.mkv", "ffv1", "gray16le", 320, 200, 6);
    expectVideo(rec + "/data4.mkv", "ffv1", "gray", 320, 200, 6);
    // The lossless streams decode to exactly what went in.
    EXPECT_TRUE(test::decodeVideo(rec + "/data3.mkv", "gray16le") == bytesOf(depth));
    EXPECT_TRUE(test::decodeVideo(rec + "/data4.mkv", "gray") == bytesOf(grayDepth));
    // Checks that every ffmpeg process has exited once the recorder was destroyed at the end of
    // the block above.
    EXPECT_TRUE(test::noChildLeft());
}

TEST_F(VideoRecorderTest, ColourStaysColourForEveryPixelLayout) {
    // A pure red frame in each layout, with packed rows and with padded rows
    // (written through writeFrame with a stride, as frame sets are).
    struct Case {
        ColorFormat format;
        cv::Scalar red;
        int channels;
        int stride;
    };
    const Case cases[] = {
        {ColorFormat::RGB, {255, 0, 0}, 3, 0},
        {ColorFormat::BGR, {0, 0, 255}, 3, 0},
        {ColorFormat::RGBA, {255, 0, 0, 255}, 4, 0},
        {ColorFormat::RGBA, {255, 0, 0, 255}, 4, 4 * 80},
        {ColorFormat::BGRA, {0, 0, 255, 255}, 4, 0},
        {ColorFormat::BGRA, {0, 0, 255, 255}, 4, 4 * 80},
        {ColorFormat::RGB, {255, 0, 0}, 3, 3 * 72},
    };
    const std::string rec = folder();
    const int count = 3;
    {
        auto recorder = VideoRecorder::build(rec, VideoRecorderSettings(), false, false);
        for (int c = 0; c < static_cast<int>(std::size(cases)); ++c) {
            const Case& k = cases[c];
            // With a stride, the row width in pixels is stride / channels. For 4 * 80 with 4
            // channels that is 80 pixels: 64 visible and 16 of padding. A stride of 0 means packed
            // 64-pixel rows.
            const int rowPixels = k.stride > 0 ? k.stride / k.channels : 64;
            // Padding filled with another colour, which must not show.
            cv::Mat image(48, rowPixels, CV_8UC(k.channels), cv::Scalar(0, 255, 0, 0));
            image(cv::Rect(0, 0, 64, 48)).setTo(k.red);
            for (int i = 0; i < count; ++i) {
                // Case c writes to stream c, so each case ends up in its own file, which
                // buildVideoFileName finds again below.
                EXPECT_TRUE(recorder->writeFrame(64, 48, image.data, k.format, false, 30, c, k.stride)) << c;
            }
        }
    }
    for (int c = 0; c < static_cast<int>(std::size(cases)); ++c) {
        const std::string path = recorder::buildVideoFileName(rec + "/data", c, "mkv");
        expectVideo(path, "h264", "yuv420p", 64, 48, count);
        const std::string rgb = test::decodeVideo(path, "rgb24");
        ASSERT_EQ(rgb.size(), 64u * 48 * 3 * count) << c;
        // The decoded bytes are viewed as one image of 48 * count rows. The red mean above 240 and
        // the other means below 15 leave room for lossy h264 error while ruling out any green from
        // the padding.
        const cv::Scalar mean = cv::mean(cv::Mat(48 * count, 64, CV_8UC3, const_cast<char*>(rgb.data())));
        EXPECT_GT(mean[0], 240) << "case " << c;
        EXPECT_LT(mean[1], 15) << "case " << c;
        EXPECT_LT(mean[2], 15) << "case " << c;
    }
}

TEST_F(VideoRecorderTest, ImagesUnlikeTheStreamsFirstAreRefusedNotOverRead) {
    const std::string rec = folder();
    // Exactly the first image's bytes, so a writer that read a larger frame
    // would run past the allocation (and fail under the sanitizers).
    std::vector<std::uint8_t> small(32 * 24, 9);
    std::vector<std::uint8_t> large(64 * 48 * 4, 9);
    testing::internal::CaptureStderr();
    {
        auto recorder = VideoRecorder::build(rec, VideoRecorderSettings(), false, false);
        // The first accepted image fixes stream 0 at 32x24 GRAY with stride 0. Later images with
        // another width, format or stride are refused, while a negative stride of -5 is accepted.
        EXPECT_TRUE(recorder->writeFrame(32, 24, small.data(), ColorFormat::GRAY, false, 30, 0, 0));
        EXPECT_FALSE(recorder->writeFrame(64, 48, large.data(), ColorFormat::GRAY, false, 30, 0, 0));
        EXPECT_FALSE(recorder->writeFrame(32, 24, large.data(), ColorFormat::RGBA, false, 30, 0, 0));
        EXPECT_FALSE(recorder->writeFrame(32, 24, large.data(), ColorFormat::GRAY, false, 30, 0, 64));
        EXPECT_TRUE(recorder->writeFrame(32, 24, small.data(), ColorFormat::GRAY, false, 30, 0, -5));
        // Zero width is refused on a new stream 1, so data2.mkv is never created. A negative
        // stream index and a null image are refused as well.
        EXPECT_FALSE(recorder->writeFrame(0, 24, small.data(), ColorFormat::GRAY, false, 30, 1, 0));
        EXPECT_FALSE(recorder->writeFrame(32, 24, small.data(), ColorFormat::GRAY, false, 30, -1, 0));
        EXPECT_FALSE(recorder->writeFrame(32, 24, nullptr, ColorFormat::GRAY, false, 30, 0, 0));
    }
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(test::countOf(warnings,
                  "Quorvane WARN: Recording stream 0 takes 32x24 images of colour format 1 with "
                  "row stride 0; an image of "),
        1);  // rate-limited: the first of three
    // Only the two accepted 32x24 frames reach the file.
    expectVideo(rec + "/data.mkv", "h264", "yuv420p", 32, 24, 2);
    EXPECT_FALSE(test::exists(rec + "/data2.mkv"));
}

TEST_F(VideoRecorderTest, CompositeOperationsFillTheirStreams) {
    const std::string rec = folder();
    const cv::Mat gray(24, 32, CV_8UC1, cv::Scalar(100));
    const cv::Mat rgb(24, 32, CV_8UC3, cv::Scalar(10, 20, 30));
    const cv::Mat depth(12, 16, CV_16UC1, cv::Scalar(1234));
    {
        auto recorder = VideoRecorder::build(rec, VideoRecorderSettings(), false, false);
        // RGB-D writes only with both images; depth to stream 1, colour to 0.
        EXPECT_EQ(
            recorder->writeRgbdFrames(32, 24, 16, 12, nullptr, depth.data, ColorFormat::RGB, ColorFormat::GRAY16, 30),
            (std::array<bool, 2>{true, true}));
        // Stream 0 ends with 3 frames: this call's colour image, the stereo left image and the
        // mono image. Stream 1 gets only the depth image of this call.
        EXPECT_EQ(
            recorder->writeRgbdFrames(32, 24, 16, 12, rgb.data, depth.data, ColorFormat::RGB, ColorFormat::GRAY16, 30),
            (std::array<bool, 2>{true, true}));
        // A missing right image is refused, the left one still written.
        EXPECT_EQ(recorder->writeStereoFrames(32, 24, rgb.data, nullptr, ColorFormat::RGB, 30),
            (std::array<bool, 2>{true, false}));
        EXPECT_TRUE(recorder->writeMonoFrame(32, 24, rgb.data, ColorFormat::RGB, 30));
    }
    expectVideo(rec + "/data.mkv", "h264", "yuv420p", 32, 24, 3);
    expectVideo(rec + "/data2.mkv", "ffv1", "gray16le", 16, 12, 1);

    const std::string rec6 = folder("rec6");
    {
        auto recorder = VideoRecorder::build(rec6, VideoRecorderSettings(), false, false);
        // Colour format NONE: only the depth images.
        EXPECT_EQ(recorder->writeStereoDepthFrames(
                      32, 24, 16, 12, depth.data, ColorFormat::GRAY16, gray.data, gray.data, ColorFormat::NONE, 30),
            (std::array<bool, 3>{true, true, true}));
        // Stream 0 gets the depth image from both calls, which makes 2 frames. The two grey images
        // of this call fill data2 and data6. Null slots open no file, and of these only the fifth
        // slot reports false.
        EXPECT_EQ(recorder->writeFrameSet6(32, 24, 16, 12, depth.data, nullptr, ColorFormat::GRAY16, gray.data, nullptr,
                      nullptr, gray.data, ColorFormat::GRAY, 30),
            (std::array<bool, 6>{true, true, true, true, false, true}));
    }
    expectVideo(rec6 + "/data.mkv", "ffv1", "gray16le", 16, 12, 2);
    expectVideo(rec6 + "/data2.mkv", "h264", "yuv420p", 32, 24, 1);
    EXPECT_FALSE(test::exists(rec6 + "/data3.mkv"));
    EXPECT_FALSE(test::exists(rec6 + "/data4.mkv"));
    EXPECT_FALSE(test::exists(rec6 + "/data5.mkv"));
    expectVideo(rec6 + "/data6.mkv", "h264", "yuv420p", 32, 24, 1);
}

TEST_F(VideoRecorderTest, DepthOnlyContainersAndErrors) {
    const std::string rec = folder();
    const cv::Mat gray(24, 32, CV_8UC1, cv::Scalar(100));
    const cv::Mat rgb(24, 32, CV_8UC3, cv::Scalar(10, 20, 30));
    VideoRecorderSettings settings;
    settings.container = "avi";
    // The output pixel format setting applies to depth streams too; x264
    // because the transport stream that an unknown container falls back to
    // cannot carry FFV1.
    settings.outputPixelFormat = "yuv420p";
    settings.depthCodec = "libx264 -preset ultrafast";
    testing::internal::CaptureStderr();
    {
        // The last build argument set to true records depth streams only. A mono frame then
        // reports true but opens no file, so data.avi does not exist.
        auto recorder = VideoRecorder::build(rec, settings, false, true);
        EXPECT_TRUE(recorder->writeMonoFrame(32, 24, gray.data, ColorFormat::GRAY, 30));  // skipped, not depth
        EXPECT_TRUE(recorder->writeDepthFrame(32, 24, gray.data, ColorFormat::GRAY, 1, 30));
        EXPECT_TRUE(recorder->writeDepthFrame(32, 24, gray.data, ColorFormat::GRAY, 2, 30));
        // An unsupported format fails on every image of its stream.
        for (int i = 0; i < 2; ++i) {
            // Each attempt throws, so stream 3 never gets a file and data4.avi does not exist.
            EXPECT_EQ(
                test::errorText([&] { recorder->writeDepthFrame(32, 24, rgb.data, ColorFormat::FLOAT32, 3, 30); }),
                "Quorvane error: Unsupported recorder color format 8");
        }
    }
    // One warning per stream actually opened: streams 1 and 2.
    EXPECT_EQ(test::countOf(testing::internal::GetCapturedStderr(),
                  "Quorvane WARN: Unregonized video container 'avi', video may not be recorded correctly\n"),
        2);
    EXPECT_FALSE(test::exists(rec + "/data.avi"));
    // Written as an MPEG transport stream under the unrecognised extension.
    expectVideo(rec + "/data2.avi", "h264", "yuv420p", 32, 24, 1);
    expectVideo(rec + "/data3.avi", "h264", "yuv420p", 32, 24, 1);
    EXPECT_FALSE(test::exists(rec + "/data4.avi"));
}

// Uses a 1 MiB buffer that refuses instead of dropping. The scripted ffmpeg for stream 0 swallows
// the first 64-byte frame and emits 1 MiB into the video fifo, which no one reads yet. So the
// buffer is full when frame 2 arrives.
TEST(VideoRecorder, AFullBufferRefusesFramesOfEveryStream) {
    // The stand-in for the first stream writes 1 MiB into a 1 MiB buffer
    // whose file (a named pipe nobody reads yet) cannot take it: once it has
    // said so, the buffer is at least 7/8 full. Later stand-ins only read.
    test::StandInFfmpeg emitter(
        "if mv \"$d/token\" \"$d/taken\" 2>/dev/null; then\n"
        // Only after the first frame, so that it is checked against an empty buffer.
        "  head -c 64 > /dev/null; head -c 1048576 /dev/zero; : > \"$d/emitted\"\nfi\n"
        "exec cat > /dev/null");
    // Only the first ffmpeg started can move this token to "taken". That makes the first process
    // the only one that emits output.
    std::ofstream(emitter / "token") << "";
    test::makeFifo(emitter / "emitted");
    test::TempFolder rec;
    const std::string video = test::makeFifo(rec / "data.mkv");
    VideoRecorderSettings settings;
    settings.writeBufferBytes = 1 << 20;
    settings.dropWhenBufferFull = false;
    const cv::Mat gray(8, 8, CV_8UC1, cv::Scalar(1));
    testing::internal::CaptureStderr();
    auto recorder = VideoRecorder::build(rec.path(), settings, false, false);
    std::array<bool, 4> recorded{};
    recorded[0] = recorder->writeMonoFrame(8, 8, gray.data, ColorFormat::GRAY, 30);
    // Blocks until the script has signalled through the "emitted" fifo that its 1 MiB write is
    // done. Only then is the second frame checked.
    test::readFifo(emitter / "emitted");
    recorded[1] = recorder->writeMonoFrame(8, 8, gray.data, ColorFormat::GRAY, 30);
    // A stream opened while the buffer is full is refused as well, so all three later frames fail,
    // each with the same warning.
    recorded[2] = recorder->writeFrame(8, 8, gray.data, ColorFormat::GRAY, false, 30, 1, 0);  // a new stream
    recorded[3] = recorder->writeFrame(8, 8, gray.data, ColorFormat::GRAY, false, 30, 1, 0);
    std::string written;
    // Destroying the recorder flushes the buffer into the video fifo, and that write blocks until
    // someone reads. So the reader runs on its own thread before the reset.
    std::thread reader([&] { written = test::readFifo(video); });
    recorder.reset();
    reader.join();
    EXPECT_EQ(recorded, (std::array<bool, 4>{true, false, false, false}));
    const std::string warning =
        "Quorvane WARN: ffmpegWriteBuffer is full, camera frame will not be recorded. For troubleshooting steps, refer "
        "to the user manual.\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), warning + warning + warning);
    // Exactly the script's 1 MiB reaches the file. No refused frame is written.
    EXPECT_EQ(written.size(), 1u << 20);
    EXPECT_TRUE(test::noChildLeft());
}

}  // namespace
