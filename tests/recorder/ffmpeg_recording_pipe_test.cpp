#include "recorder/ffmpeg_recording_pipe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "common/error_text.hpp"
#include "common/smooth_image.hpp"
#include "common/time_limit.hpp"
#include "recorder/encoded_video_writer.hpp"
#include "recorder/ffmpeg_recorder.hpp"
#include "recording_fixture.hpp"

namespace {

using recorder::ffmpegArguments;
using recorder::FfmpegRecordingPipe;
using Arguments = std::vector<std::string>;

// Every argument list starts with these six; verbose settings replace -nostats and quiet with
// -stats and warning.
const Arguments kHead = {"ffmpeg", "-y", "-hide_banner", "-nostats", "-loglevel", "quiet"};

// Joins the argument lists in the order given.
Arguments concat(std::initializer_list<Arguments> parts) {
    Arguments all;
    for (const Arguments& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// 640 x 400 gray at 30 fps with stride 0 and output rec/data.mkv; only the settings change between
// cases.
FfmpegRecordingPipe::Options grayOptions(const recorder::VideoRecorderSettings& settings) {
    return recorder::ffmpegPipeOptions(settings, 640, 400, 0, quorvane::ColorFormat::GRAY, false, 30.0, "rec/data.mkv");
}

// Raw gray frames come in on stdin with no audio, are converted to yuv420p and encoded with
// libx264 at crf 15, preset ultrafast.
const Arguments kGrayInput = {"-f", "rawvideo", "-pix_fmt", "gray", "-s", "640x400", "-r", "30", "-i", "-", "-an",
    "-pix_fmt", "yuv420p", "-c:v", "libx264", "-crf", "15", "-preset", "ultrafast"};

TEST(FfmpegArguments, GrayStreamWithAndWithoutTheWriteBuffer) {
    recorder::VideoRecorderSettings settings;
    // With the write buffer, ffmpeg sends matroska to stdout ("-") and the pipe writes the file.
    EXPECT_EQ(ffmpegArguments(grayOptions(settings)), concat({kHead, kGrayInput, {"-f", "matroska", "-"}}));
    // Writing the file itself, ffmpeg stops at its first error: a file that
    // does not take its output shows.
    settings.useWriteBuffer = false;
    // -xerror goes right after the fixed head, and the file path replaces the stdout output.
    EXPECT_EQ(ffmpegArguments(grayOptions(settings)), concat({kHead, {"-xerror"}, kGrayInput, {"rec/data.mkv"}}));
    settings.verbose = true;
    EXPECT_EQ(ffmpegArguments(grayOptions(settings)),
        concat({{"ffmpeg", "-y", "-hide_banner", "-stats", "-loglevel", "warning", "-xerror"}, kGrayInput,
            {"rec/data.mkv"}}));
}

// Pass-through has no size or input pixel format. -c copy keeps the encoded frames, passthrough
// vsync and -copyts keep their timing, and the fps is printed as given (29.97).
TEST(FfmpegArguments, H264PassThroughCopiesWithoutSize) {
    const FfmpegRecordingPipe::Options options =
        recorder::encodedVideoPipeOptions(recorder::VideoRecorderSettings(), "rec/data.ts", 29.97f, 1280, 720);
    EXPECT_EQ(ffmpegArguments(options),
        concat({kHead,
            {"-f", "h264", "-r", "29.97", "-i", "-", "-an", "-c", "copy", "-vsync", "passthrough", "-copyts", "-f",
                "mpegts", "-"}}));
}

TEST(FfmpegArguments, PreviewOutputFollowsTheVideoFile) {
    recorder::VideoRecorderSettings settings;
    settings.useWriteBuffer = false;
    settings.previewInterval = 10;
    const Arguments video = concat({kHead, {"-xerror"}, kGrayInput, {"rec/data.mkv", "-vf"}});
    // Keeps frames whose index mod 10 is 0 and renumbers their timestamps; the comma inside mod is
    // escaped for the filter parser.
    const std::string select = "select=not(mod(n\\,10)),setpts=N/(FRAME_RATE*TB)";
    // Previews go to a folder named after the video path with _preview, as eight-digit numbered
    // PNGs.
    EXPECT_EQ(ffmpegArguments(grayOptions(settings)), concat({video, {select, "rec/data_preview/%08d.png"}}));
    settings.previewScale = 0.5;
    EXPECT_EQ(ffmpegArguments(grayOptions(settings)),
        concat({video, {select + ",scale=iw*0.5:-1", "rec/data_preview/%08d.png"}}));
    settings.previewScale = std::nan("");
    // previewScale is not checked: a NaN is printed as nan inside the scale filter.
    EXPECT_EQ(ffmpegArguments(grayOptions(settings))[video.size()], select + ",scale=iw*nan:-1");
    // For a.b/data the part from the dot on is dropped even though the dot is in a folder name,
    // giving a_preview.
    EXPECT_EQ(recorder::previewFolder("a.b/data"), "a_preview");
    EXPECT_EQ(recorder::previewFolder("data"), "data_preview");

    settings.useWriteBuffer = true;
    // Previews need ffmpeg to write the file itself, so asking for them together with the write
    // buffer raises an error.
    EXPECT_EQ(test::errorText([&] { ffmpegArguments(grayOptions(settings)); }),
        "Quorvane error: Preview generation is not supported in when using write buffer with ffmpeg.");
}

TEST(FfmpegArguments, OptionalPiecesAndDefaults) {
    FfmpegRecordingPipe::Options options;
    // The codec string is split on any run of whitespace into separate arguments, with empty
    // pieces dropped.
    options.codec = " libx264\t -crf  15 ";
    options.outputPixelFormat = "yuv444p";
    // Unset options add nothing. The default output is mpegts on stdout.
    EXPECT_EQ(ffmpegArguments(options),
        concat(
            {kHead, {"-i", "-", "-an", "-pix_fmt", "yuv444p", "-c:v", "libx264", "-crf", "15", "-f", "mpegts", "-"}}));
    options.fps = 1e7;
    options.width = 3;
    EXPECT_EQ(ffmpegArguments(options)[6], "-r");
    // -r comes right after the head, so a width without a height adds no -s. 1e7 is printed as
    // 1e+07.
    EXPECT_EQ(ffmpegArguments(options)[7], "1e+07");
}

// Index 7 holds the input pixel format that follows -pix_fmt, because no input format is set.
TEST(FfmpegArguments, ThirtyTwoBitPixelsKeepTheirByteOrder) {
    // Packed rows lose the alpha byte; with a stride the bytes go as they are,
    // named by their byte order (ffmpeg's rgb32/bgr32 are native-endian words
    // and would swap red and blue on little-endian machines).
    struct Case {
        const char* input;
        int stride;
        const char* sent;
    };
    // A stride of 0 or -1 counts as packed and sends 24-bit names. A positive stride keeps four
    // bytes per pixel. Gray passes through unchanged.
    for (const Case& c : {Case{"rgb32", 0, "rgb24"}, Case{"bgr32", -1, "bgr24"}, Case{"rgb32", 2560, "rgba"},
             Case{"bgr32", 2560, "bgra"}, Case{"gray", 700, "gray"}}) {
        FfmpegRecordingPipe::Options options;
        options.inputPixelFormat = c.input;
        options.stride = c.stride;
        EXPECT_EQ(ffmpegArguments(options)[7], c.sent) << c.input << " stride " << c.stride;
    }
}

// Each path is a single argv element, so shell text in it stays literal. A path that starts with -
// or looks like a protocol (pipe:1) gets a file: prefix. % is doubled in the preview pattern only,
// since the video path is not read as a pattern.
TEST(FfmpegArguments, EveryPathIsOneArgumentThatFfmpegReadsAsAFile) {
    FfmpegRecordingPipe::Options options;
    options.codec = "ffv1";
    options.useWriteBuffer = false;
    options.previewInterval = 2;
    struct Case {
        std::string path;
        std::string video;
        std::string preview;
    };
    const std::string hostile = "rec\"; touch pwned; \"/data.mkv";
    for (const Case& c : {Case{hostile, hostile, "rec\"; touch pwned; \"/data_preview/%08d.png"},
             Case{"-rec/data.mkv", "file:-rec/data.mkv", "file:-rec/data_preview/%08d.png"},
             Case{"pipe:1/data.mkv", "file:pipe:1/data.mkv", "file:pipe:1/data_preview/%08d.png"},
             Case{"rec %d/data.mkv", "rec %d/data.mkv", "rec %%d/data_preview/%08d.png"},
             Case{"/tmp/a:b/data.mkv", "/tmp/a:b/data.mkv", "/tmp/a:b/data_preview/%08d.png"}}) {
        options.outputPath = c.path;
        const Arguments arguments = ffmpegArguments(options);
        // 16 arguments: the 6 of the head, -xerror, -i - -an, -c:v ffv1, the video path, then -vf,
        // the select filter and the preview path.
        ASSERT_EQ(arguments.size(), 16u);
        EXPECT_EQ(arguments[12], c.video);
        EXPECT_EQ(arguments[15], c.preview);
    }
}

// Gray frames whose content moves a little from frame to frame.
std::vector<cv::Mat> movingGrayFrames(int width, int height, int count) {
    // The pattern is count columns wider than a frame, so frame i is a window shifted i columns
    // right.
    const cv::Mat pattern = test::smoothImage(width + count, height, 1);
    std::vector<cv::Mat> frames;
    // clone gives each frame its own contiguous rows, because writeFrame reads width x height
    // bytes with no stride.
    for (int i = 0; i < count; ++i) frames.push_back(pattern(cv::Rect(i, 0, width, height)).clone());
    return frames;
}

TEST(FfmpegRecordingPipe, EncodesGrayFramesAbove40DecibelsWithAndWithoutTheWriteBuffer) {
    QUORVANE_REQUIRE_FFMPEG();
    test::TempFolder folder;
    const std::vector<cv::Mat> frames = movingGrayFrames(640, 400, 12);
    for (bool useWriteBuffer : {true, false}) {
        recorder::VideoRecorderSettings settings;
        settings.useWriteBuffer = useWriteBuffer;
        const std::string path = folder / (useWriteBuffer ? "buffered.mkv" : "direct.mkv");
        {
            auto pipe = FfmpegRecordingPipe::build(
                recorder::ffmpegPipeOptions(settings, 640, 400, 0, quorvane::ColorFormat::GRAY, false, 30.0, path));
            for (const cv::Mat& frame : frames) pipe->writeFrame(frame.data);
        }
        const auto probe = test::probeVideo(path);
        EXPECT_EQ(probe.at("codec_name"), "h264");
        EXPECT_EQ(probe.at("pix_fmt"), "yuv420p");
        EXPECT_EQ(probe.at("width"), "640");
        EXPECT_EQ(probe.at("height"), "400");
        EXPECT_EQ(probe.at("nb_read_frames"), "12");
        const std::string decoded = test::decodeVideo(path, "gray");
        ASSERT_EQ(decoded.size(), frames.size() * 640 * 400);
        double lowest = 1e9;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // Wraps the decoded bytes without copying; const_cast only satisfies cv::Mat's
            // non-const pointer, and nothing is written through it.
            const cv::Mat back(400, 640, CV_8UC1, const_cast<char*>(decoded.data()) + i * 640 * 400);
            const double psnr = cv::PSNR(back, frames[i]);
            EXPECT_GT(psnr, 40.0) << "frame " << i;
            lowest = std::min(lowest, psnr);
        }
        // Stores the worst PSNR in the test's XML report for each mode.
        RecordProperty(useWriteBuffer ? "lowest_psnr_db_buffered" : "lowest_psnr_db_direct", std::to_string(lowest));
    }
    // Destroying each pipe has ended its ffmpeg child.
    EXPECT_TRUE(test::noChildLeft());
}

TEST(FfmpegRecordingPipe, RowStrideSkipsThePaddingAndPreviewsAreWritten) {
    QUORVANE_REQUIRE_FFMPEG();
    test::TempFolder folder;
    const std::vector<cv::Mat> frames = movingGrayFrames(64, 48, 5);
    FfmpegRecordingPipe::Options options;
    options.fps = 10;
    options.width = 64;
    options.height = 48;
    // Rows are 80 bytes apart for a 64-pixel width, so 16 bytes per row must be skipped.
    options.stride = 80;
    options.bytesPerPixel = 1;
    options.inputPixelFormat = "gray";
    options.inputFormat = "rawvideo";
    options.outputPixelFormat = "gray";
    // ffv1 is lossless, so the decoded bytes must equal the input exactly, as checked below.
    options.codec = "ffv1";
    options.outputPath = folder / "data.mkv";
    options.useWriteBuffer = false;
    options.previewInterval = 2;
    options.previewScale = 0.5;
    {
        auto pipe = FfmpegRecordingPipe::build(options);
        for (const cv::Mat& frame : frames) {
            // Padding of 16 bytes per row that must not reach the video.
            cv::Mat padded(48, 80, CV_8UC1, cv::Scalar(255));
            frame.copyTo(padded(cv::Rect(0, 0, 64, 48)));
            pipe->writeFrame(padded.data);
        }
        // Without the write buffer the fill ratio reads 0.
        EXPECT_EQ(pipe->bufferFillRatio(), 0.0);
    }
    std::string expected;
    for (const cv::Mat& frame : frames) expected.append(reinterpret_cast<const char*>(frame.data), 64 * 48);
    EXPECT_TRUE(test::decodeVideo(options.outputPath, "gray") == expected);
    // Frames 0, 2 and 4, at half size.
    for (int i = 1; i <= 3; ++i) {
        const cv::Mat preview = cv::imread(folder / cv::format("data_preview/%08d.png", i), cv::IMREAD_UNCHANGED);
        EXPECT_EQ(preview.size(), cv::Size(32, 24)) << i;
    }
    EXPECT_FALSE(test::exists(folder / "data_preview/00000004.png"));
}

TEST(FfmpegRecordingPipe, ShellTextInTheFolderNameIsJustAName) {
    QUORVANE_REQUIRE_FFMPEG();
    test::TempFolder folder;
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    // Works from inside the temp folder so the relative paths with quotes and semicolons are used
    // as given.
    ASSERT_EQ(chdir(folder.path().c_str()), 0);
    const std::string name = "rec\"; touch pwned; \"";
    ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
    const std::vector<cv::Mat> frames = movingGrayFrames(64, 48, 4);
    for (bool useWriteBuffer : {true, false}) {
        recorder::VideoRecorderSettings settings;
        settings.useWriteBuffer = useWriteBuffer;
        const std::string path = name + (useWriteBuffer ? "/data.mkv" : "/data2.mkv");
        auto pipe = FfmpegRecordingPipe::build(
            recorder::ffmpegPipeOptions(settings, 64, 48, 0, quorvane::ColorFormat::GRAY, false, 30.0, path));
        for (const cv::Mat& frame : frames) pipe->writeFrame(frame.data);
    }
    EXPECT_EQ(test::probeVideo(name + "/data.mkv").at("nb_read_frames"), "4");
    EXPECT_EQ(test::probeVideo(name + "/data2.mkv").at("nb_read_frames"), "4");
    // No file named pwned appears, either here or inside the folder.
    EXPECT_FALSE(test::exists("pwned"));
    EXPECT_FALSE(test::exists(name + "/pwned"));
    // Restores the working directory for later tests.
    ASSERT_EQ(chdir(previous), 0);
}

TEST(FfmpegRecordingPipe, ZeroCapacityRefusesEveryChunk) {
    QUORVANE_REQUIRE_FFMPEG();
    test::TempFolder folder;
    recorder::VideoRecorderSettings settings;
    // With no buffer capacity every chunk of ffmpeg output is refused, and the fill ratio is 0/0,
    // a NaN.
    settings.writeBufferBytes = 0;
    const std::string path = folder / "data.mkv";
    const std::vector<cv::Mat> frames = movingGrayFrames(64, 48, 3);
    testing::internal::CaptureStderr();
    {
        auto pipe = FfmpegRecordingPipe::build(
            recorder::ffmpegPipeOptions(settings, 64, 48, 0, quorvane::ColorFormat::GRAY, false, 30.0, path));
        EXPECT_TRUE(std::isnan(pipe->bufferFillRatio()));
        for (const cv::Mat& frame : frames) pipe->writeFrame(frame.data);
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    const std::string line =
        "Quorvane ERROR: ffmpegWriteBuffer is too small (0 bytes). For troubleshooting steps, refer to the user "
        "manual.\n";
    const int lines = test::countOf(errors, line);
    EXPECT_GE(lines, 1);
    // stderr holds nothing but whole copies of that one error line.
    EXPECT_EQ(errors.size(), lines * line.size()) << errors;
    // No output reached the file.
    EXPECT_EQ(test::readFileBytes(path), "");
}

TEST(FfmpegRecordingPipe, UnopenableFileDiscardsTheOutputButFeedsFfmpeg) {
    QUORVANE_REQUIRE_FFMPEG();
    test::TempFolder folder;
    // The parent folder does not exist, so the file cannot be opened.
    const std::string path = folder / "missing/data.mkv";
    const std::vector<cv::Mat> frames = movingGrayFrames(64, 48, 3);
    testing::internal::CaptureStderr();
    {
        auto pipe = FfmpegRecordingPipe::build(recorder::ffmpegPipeOptions(
            recorder::VideoRecorderSettings(), 64, 48, 0, quorvane::ColorFormat::GRAY, false, 30.0, path));
        for (const cv::Mat& frame : frames) pipe->writeFrame(frame.data);
    }
    // One error line only. ffmpeg is still fed and its output thrown away, so writeFrame does not
    // block and the child ends when the pipe is destroyed.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorvane ERROR: Failed to open output file: " + path + "\n");
    EXPECT_TRUE(test::noChildLeft());
}

TEST(FfmpegRecordingPipe, MissingFfmpegIsAnError) {
    test::TempFolder empty;
    // With ffmpeg missing from PATH, build raises an error before anything starts.
    test::ScopedPath path(empty.path());
    EXPECT_EQ(test::errorText([] { FfmpegRecordingPipe::build(FfmpegRecordingPipe::Options()); }),
        "Quorvane error: Recording requires `ffmpeg` to be installed.");
}

TEST(FfmpegRecordingPipe, AnFfmpegThatDiesFailsTheStreamOnce) {
    // The stand-in never reads its input: a frame larger than the pipe (at
    // most 1 MiB) waits for its end and then fails with EPIPE, whose SIGPIPE
    // would otherwise end this process.
    test::StandInFfmpeg dead("exit 0");
    test::TempFolder folder;
    const std::string line = "Quorvane ERROR: Failed to write to ffmpeg stdin pipe.\n";
    // 1280 x 1024 gray is 1.25 MiB, larger than the pipe.
    const cv::Mat frame(1024, 1280, CV_8UC1, cv::Scalar(7));
    for (bool useWriteBuffer : {true, false}) {
        recorder::VideoRecorderSettings settings;
        settings.useWriteBuffer = useWriteBuffer;
        auto pipe = FfmpegRecordingPipe::build(recorder::ffmpegPipeOptions(
            settings, 1280, 1024, 0, quorvane::ColorFormat::GRAY, false, 30.0, folder / "data.mkv"));
        EXPECT_EQ(pipe->failure(), "");
        testing::internal::CaptureStderr();
        pipe->writeFrame(frame.data);
        pipe->writeFrame(frame.data);
        // The third write is dropped silently as well.
        pipe->write(frame.data, 100);
        // Reported once; the stream takes nothing more.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
        EXPECT_EQ(pipe->failure(), folder / "data.mkv" + ": ffmpeg stopped taking input");
        pipe.reset();
        EXPECT_TRUE(test::noChildLeft());
    }
    // A strided frame is written row by row: the first row that fails ends it.
    FfmpegRecordingPipe::Options options = recorder::ffmpegPipeOptions(
        recorder::VideoRecorderSettings(), 640, 4, 1300, quorvane::ColorFormat::GRAY, false, 30.0, folder / "data.mkv");
    auto pipe = FfmpegRecordingPipe::build(options);
    const std::string big(1 << 20, 'x');
    testing::internal::CaptureStderr();
    // This 1 MiB write fails first; the strided frame that follows is then refused with no further
    // line.
    pipe->write(big.data(), static_cast<int>(big.size()));
    pipe->writeFrame(frame.data);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
}

// The stand-in writes 1 MiB of output at once, then opens the named pipe
// "emitted" in its folder (waiting for the test to read it), then swallows its
// input. Once the test has read "emitted", the pipe's reader thread has taken
// all but the last pipe-full (64 KiB) of that output.
const char* const kEmitter = "head -c 1048576 /dev/zero\n: > \"$d/emitted\"\nexec cat > /dev/null";

TEST(FfmpegRecordingPipe, FullBufferDropsOutputWithAWarning) {
    test::StandInFfmpeg emitter(kEmitter);
    test::makeFifo(emitter / "emitted");
    test::TempFolder folder;
    // The video file is a named pipe that nobody reads yet: the writer thread
    // waits in opening it, so nothing leaves the 64 KiB buffer.
    const std::string video = test::makeFifo(folder / "data.mkv");
    recorder::VideoRecorderSettings settings;
    // A 64 KiB buffer with dropping on: output that finds it full is thrown away with a warning.
    settings.writeBufferBytes = 64 << 10;
    settings.dropWhenBufferFull = true;
    testing::internal::CaptureStderr();
    auto pipe = FfmpegRecordingPipe::build(
        recorder::ffmpegPipeOptions(settings, 8, 8, 0, quorvane::ColorFormat::GRAY, false, 30.0, video));
    test::readFifo(emitter / "emitted");
    // The fill ratio never exceeds 1, even while output is being dropped.
    EXPECT_LE(pipe->bufferFillRatio(), 1.0);
    std::string written;
    // Opening the video FIFO for reading lets the writer thread finish opening it and drain the
    // buffer.
    std::thread reader([&] { written = test::readFifo(video); });
    // Reset closes ffmpeg's stdin, so cat ends; the remaining output is flushed and the file
    // closed, which ends readFifo.
    pipe.reset();
    reader.join();
    const std::string errors = testing::internal::GetCapturedStderr();
    const std::string warning =
        "Quorvane WARN: ffmpegWriteBuffer exceeded. Video file will be corrupted. For troubleshooting steps, refer to "
        "the user manual.\n";
    EXPECT_GE(test::countOf(errors, warning), 1);
    // Only whole copies of the warning appear.
    EXPECT_EQ(errors.size() % warning.size(), 0u) << errors;
    // At most the buffer, plus what was still on its way when the file opened.
    EXPECT_LE(written.size(), 3u * (64u << 10));
    // Whatever was kept consists only of the zero bytes from /dev/zero.
    EXPECT_EQ(written, std::string(written.size(), '\0'));
}

TEST(FfmpegRecordingPipe, WithoutDroppingEveryByteReachesTheFile) {
    test::StandInFfmpeg emitter(kEmitter);
    test::makeFifo(emitter / "emitted");
    test::TempFolder folder;
    const std::string video = test::makeFifo(folder / "data.mkv");
    recorder::VideoRecorderSettings settings;
    settings.writeBufferBytes = 64 << 10;
    settings.dropWhenBufferFull = false;
    testing::internal::CaptureStderr();
    // With dropping off, a full buffer makes the reader thread wait instead of discarding output.
    auto pipe = FfmpegRecordingPipe::build(
        recorder::ffmpegPipeOptions(settings, 8, 8, 0, quorvane::ColorFormat::GRAY, false, 30.0, video));
    // 1 MiB through 64 KiB: the reader thread waits for room again and again.
    std::string written;
    std::thread reader([&] { written = test::readFifo(video); });
    test::readFifo(emitter / "emitted");
    pipe.reset();
    reader.join();
    // Nothing was dropped, so no warning was printed.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // All 1 MiB arrives, 16 times the buffer's size.
    EXPECT_EQ(written.size(), 1u << 20);
    EXPECT_EQ(written, std::string(1 << 20, '\0'));
}

}  // namespace
