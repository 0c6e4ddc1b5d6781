/*
 * Tests for FFMpegReader, which feeds containers and raw `.bin` recordings through an `ffmpeg`
 * child process. They cover the exact argument list it builds, how it reads `ffprobe` answers, and
 * how it takes a raw file's size from a `.json` description or the calibration. They also cover
 * the limits checked before any buffer is made, and that frames come back unchanged when paths
 * hold shell characters. Tests marked QUORVANE_REQUIRE_FFMPEG run a real `ffmpeg`, while the probe
 * tests put a scripted `ffprobe` in its place.
 */
#include "replay/ffmpeg_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "common/error_text.hpp"
#include "video_fixture.hpp"

namespace {

using odometry::FFMpegReader;
using odometry::VideoInputConfig;
using Arguments = std::vector<std::string>;

// Only the path is set; every other field keeps its default, so each test turns on just the
// options it checks.
VideoInputConfig configFor(const std::string& path) {
    VideoInputConfig config;
    config.path = path;
    return config;
}

// The first call is a container (second argument false), so only `-i` names the input and the
// `yuv420p` input format never appears. The second call is a raw input, which adds `-f rawvideo
// -pixel_format -video_size WxH` before `-i`. Verbose mode swaps `-nostats`/`quiet` for
// `-stats`/`verbose`. The filter travels as a single `-vf` argument with its comma and space
// intact. The path always gets a `file:` prefix.
TEST(FFMpegReaderArguments, OneArgumentPerWordAndThePathAsAFileName) {
    VideoInputConfig config = configFor("rec/data2.mp4");
    EXPECT_EQ(FFMpegReader::ffmpegArguments(config, false, "yuv420p", 640, 480, "gray"),
        (Arguments{"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-loglevel", "quiet", "-i", "file:rec/data2.mp4",
            "-f", "rawvideo", "-vcodec", "rawvideo", "-vsync", "0", "-pix_fmt", "gray", "-"}));
    config.path = "rec/data.bin";
    config.ffmpegVerbose = true;
    config.ffmpegFilter = "crop=320:240:0:0, hflip";
    EXPECT_EQ(FFMpegReader::ffmpegArguments(config, true, "gray16le", 640, 480, "gray16le"),
        (Arguments{"ffmpeg", "-nostdin", "-hide_banner", "-stats", "-loglevel", "verbose", "-f", "rawvideo",
            "-pixel_format", "gray16le", "-video_size", "640x480", "-i", "file:rec/data.bin", "-f", "rawvideo",
            "-vcodec", "rawvideo", "-vsync", "0", "-vf", "crop=320:240:0:0, hflip", "-pix_fmt", "gray16le", "-"}));
}

TEST(FFMpegReaderProbes, FrameRateAnswers) {
    struct Answer {
        std::string text;
        double fps;
        std::string warning;
    };
    // Each answer is what `ffprobe` prints: a ratio is divided out, `N/A` yields 0 with a warning
    // on stderr, and `0/0` yields NaN silently.
    for (const Answer& a : std::vector<Answer>{{"30000/1001", 30000.0 / 1001.0, ""}, {"25/1", 25, ""},
             {"N/A", 0, "Quorvane WARN: Failed to extract fps information from video. fpsText: N/A\n"},
             {"0/0", NAN, ""}}) {
        test::StandInProgram ffprobe("ffprobe", "echo '" + a.text + "'");
        // Starting at -1 shows whether probeFps assigned a result at all.
        double fps = -1;
        const std::string warnings = test::stderrOf([&] { fps = FFMpegReader::probeFps("any.mp4"); });
        // NaN never compares equal, so that case is checked with isnan instead of EXPECT_EQ.
        if (std::isnan(a.fps)) {
            EXPECT_TRUE(std::isnan(fps)) << a.text;
        } else {
            EXPECT_EQ(fps, a.fps) << a.text;
        }
        EXPECT_EQ(warnings, a.warning);
    }
}

TEST(FFMpegReaderProbes, ResolutionAndPixelFormatAnswers) {
    {
        // The script answers `640x480` when the query mentions width,height and `yuv420p  x`
        // otherwise. The expected `yuv420p` shows that only the first word of the pixel format
        // answer is kept.
        test::StandInProgram ffprobe(
            "ffprobe", "case \"$*\" in *width,height*) echo 640x480;; *) echo 'yuv420p  x';; esac");
        int width = 0, height = 0;
        EXPECT_TRUE(FFMpegReader::probeResolution("any.mp4", width, height));
        EXPECT_EQ(width, 640);
        EXPECT_EQ(height, 480);
        std::string format;
        EXPECT_TRUE(FFMpegReader::probePixelFormat("any.mp4", format));
        EXPECT_EQ(format, "yuv420p");
    }
    // `true` prints nothing, so both probes fail and warn. The resolution warning quotes the empty
    // answer.
    test::StandInProgram ffprobe("ffprobe", "true");
    int width = 0, height = 0;
    std::string format;
    const std::string warnings = test::stderrOf([&] {
        EXPECT_FALSE(FFMpegReader::probeResolution("any.mp4", width, height));
        EXPECT_FALSE(FFMpegReader::probePixelFormat("any.mp4", format));
    });
    EXPECT_EQ(warnings,
        "Quorvane WARN: Failed to extract resolution information from video. resolutionText: \n"
        "Quorvane WARN: Failed to extract pixel format information from video.\n");
    // An unprobed video leaves the reader closed.
    test::TempFolder folder;
    // Build fails on a file with no video in it. stderrOf keeps the probe warnings out of the
    // output, so only the thrown error text is compared.
    test::writeFile(folder / "data.mp4", "not a video");
    EXPECT_EQ(
        test::errorText([&] { test::stderrOf([&] { odometry::Reader::build(configFor(folder / "data.mp4")); }); }),
        "Quorvane error: Could not open video: " + folder / "data.mp4");
}

TEST(FFMpegReaderProbes, MissingProgramsAreErrors) {
    test::TempFolder empty;
    // With PATH holding only an empty folder, no `ffmpeg` can be found.
    test::ScopedPath path(empty.path());
    EXPECT_EQ(test::errorText([] { FFMpegReader::probeFps("a.mp4"); }), "Quorvane error: `ffmpeg` must be installed.");
    test::writeFile(empty / "data.bin", std::string(16, '\0'));
    VideoInputConfig config = configFor(empty / "data.bin");
    // Even with the size known from the config, a raw input still needs `ffmpeg`.
    config.width = 4, config.height = 4;
    EXPECT_EQ(test::errorText([&] { odometry::Reader::build(config); }),
        "Quorvane error: This video input requires `ffmpeg` to be installed.");
    // Turning the ffmpeg option off leaves no video reader at all for this input.
    config.ffmpeg = false;
    EXPECT_EQ(test::errorText([&] { odometry::Reader::build(config); }),
        "Quorvane error: Only ImageReader is supported in this build.");
}

TEST(FFMpegReaderRaw, SizeFromTheDescriptionOrTheCalibration) {
    test::TempFolder folder;
    const std::string video = folder / "data.bin";
    // The 12 bytes are never decoded; these cases fail while the size is being worked out.
    test::writeFile(video, std::string(12, '\0'));
    VideoInputConfig config = configFor(video);
    EXPECT_EQ(test::errorText([&] { odometry::Reader::build(config); }),
        "Quorvane error: Could not determine video dimensions for `" + video +
            "`. Add `imageWidth` and `imageHeight` fields to calibration.json.");
    // The description is looked for next to the video as `<video>.json`; every field is required.
    test::writeFile(video + ".json", R"({"width":4,"height":3,"pixelFormat":"gray"})");
    EXPECT_EQ(test::errorText([&] { odometry::Reader::build(config); }),
        "Quorvane error: " + video + ".json: Missing field `fps`.");
    // Sizes must be whole numbers: 4.5 is refused, not truncated.
    test::writeFile(video + ".json", R"({"width":4.5,"height":3,"fps":30,"pixelFormat":"gray"})");
    EXPECT_EQ(test::errorText([&] { odometry::Reader::build(config); }),
        "Quorvane error: " + video + ".json: `width` is not an integer.");
    test::writeFile(video + ".json", R"({"width":0,"height":3,"fps":30,"pixelFormat":"gray"})");
    EXPECT_EQ(test::errorText([&] { odometry::Reader::build(config); }), "Quorvane error: x:1204");
}

// A description that is not JSON, numbers beyond a double's range included
// (the JSON library's out_of_range once ended the process), is the reader's
// own error naming the file and the field.
TEST(FFMpegReaderRaw, DescriptionsThatAreNotJsonAreRefusedNamingTheFileAndTheField) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The numbers overflow a double or the text is cut short, and each becomes the reader's own
    // error. The error names the field path (`height[0]` inside an array) or the last field read
    // before the syntax error.
    for (const Case& c : {Case{R"({"fps":1e400,"height":2,"pixelFormat":"gray","width":2})",
                              "field `fps`: number overflow parsing '1e400' (beyond the range of a double)"},
             Case{R"({"fps":30,"height":[1e2030],"pixelFormat":"gray","width":2})",
                 "field `height[0]`: number overflow parsing '1e2030' (beyond the range of a double)"},
             Case{R"({"fps":30,"height":2,"pixelFormat":"gray","width":2)",
                 "not valid JSON (in or after field `width`): parse error at line 1, column 52: syntax error while "
                 "parsing object - unexpected end of input; expected '}'"},
             Case{"[1,2,3]",
                 "the size description must be a JSON object with the fields width, height, fps and pixelFormat."}}) {
        EXPECT_EQ(test::errorText([&] { FFMpegReader::parseRawDescription(c.text, "data.bin.json"); }),
            std::string("Quorvane error: data.bin.json: ") + c.error)
            << c.text;
    }
}

TEST(FFMpegReaderRaw, SizesAndRatesBeyondTheLimitsAreRefusedBeforeAnythingIsAllocated) {
    test::TempFolder folder;
    const std::string video = folder / "data.bin";
    test::writeFile(video, std::string(12, '\0'));
    VideoInputConfig config = configFor(video);
    // Each side within 32768, the product (4 GiB of RGBA) not.
    config.width = 32768;
    config.height = 32768;
    EXPECT_EQ(test::errorText([&] { odometry::Reader::build(config); }),
        "Quorvane error: " + video +
            ": image size 32768x32768 from calibration.json is too large (at most 32768 pixels a side and 33554432 "
            "in all).");
    struct Case {
        const char* description;
        const char* error;
    };
    // The same limits hold for a size from the description, and the rate must lie between 0 and
    // 1e6. The messages print -1 and 1e300 through a general number format, as `-1` and `1e+300`.
    for (const Case& c :
        {Case{R"({"width":32768,"height":32768,"fps":30,"pixelFormat":"rgba"})",
             ": video size 32768x32768 is too large (at most 32768 pixels a side and 33554432 in all)."},
            Case{R"({"width":40000,"height":1,"fps":30,"pixelFormat":"gray"})",
                ": video size 40000x1 is too large (at most 32768 pixels a side and 33554432 in all)."},
            Case{R"({"width":4,"height":3,"fps":-1,"pixelFormat":"gray"})",
                ": frame rate -1 is not between 0 and 1e+06."},
            Case{R"({"width":4,"height":3,"fps":1e300,"pixelFormat":"gray"})",
                ": frame rate 1e+300 is not between 0 and 1e+06."}}) {
        test::writeFile(video + ".json", c.description);
        EXPECT_EQ(
            test::errorText([&] { odometry::Reader::build(config); }), "Quorvane error: " + video + ".json" + c.error);
    }
    // Our own recorder writes 0 for a rate it could not express.
    const auto description = FFMpegReader::parseRawDescription(
        R"({"width":7680,"height":4320,"fps":0,"pixelFormat":"gray"})", "data.bin.json");
    EXPECT_EQ(description.width * description.height, 33177600);
    EXPECT_EQ(description.fps, 0);
}

TEST(FFMpegReaderRaw, RgbaAndTheOlderRgb32NameBothServeTheRecordedBytesAsRgba) {
    QUORVANE_REQUIRE_FFMPEG();
    test::TempFolder folder;
    // 16 bytes make one 2×2 frame of four channels, so the frame must equal them exactly.
    const std::string bytes = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10";
    // Both format names must map to RGBA and hand back the recorded bytes with no channel
    // reordering.
    for (const char* name : {"rgba", "rgb32"}) {
        const std::string video = folder / (std::string(name) + ".bin");
        test::writeFile(video, bytes);
        test::writeFile(
            video + ".json", std::string(R"({"fps":30,"height":2,"pixelFormat":")") + name + R"(","width":2})");
        const auto reader = odometry::Reader::build(configFor(video));
        int colorFormat = 0;
        EXPECT_TRUE(reader->colorFormat(colorFormat));
        EXPECT_EQ(colorFormat, static_cast<int>(quorvane::ColorFormat::RGBA)) << name;
        cv::Mat image;
        ASSERT_TRUE(reader->readFrame(image)) << name;
        ASSERT_EQ(image.type(), CV_8UC4);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data), 16), bytes) << name;
    }
}

TEST(FFMpegReaderRaw, FramesComeBackByteForByteWithoutAShell) {
    QUORVANE_REQUIRE_FFMPEG();
    test::TempFolder folder;
    // A folder name a shell would act on: it must reach ffmpeg as it is.
    const std::string tricky = folder / "-rec $(touch pwned) 'q' \"d\"; ls";
    const std::vector<cv::Mat> frames = test::movingFrames(6, 4, 5, CV_16UC1);
    std::string raw;
    // Each 6×4 frame of 16-bit pixels is 24 × 2 = 48 bytes, written back to back with no header.
    for (const cv::Mat& f : frames) raw.append(reinterpret_cast<const char*>(f.data), f.total() * 2);
    test::writeFile(tricky + "/data.bin", raw);
    test::writeFile(tricky + "/data.bin.json", R"({"fps":15,"height":4,"pixelFormat":"gray16le","width":6})");
    const auto reader = odometry::Reader::build(configFor(tricky + "/data.bin"));
    int width = 0, height = 0, colorFormat = 0;
    double fps = 0;
    reader->resolution(width, height);
    EXPECT_EQ(width, 6);
    EXPECT_EQ(height, 4);
    EXPECT_TRUE(reader->fps(fps));
    EXPECT_EQ(fps, 15);
    EXPECT_TRUE(reader->colorFormat(colorFormat));
    EXPECT_EQ(colorFormat, static_cast<int>(quorvane::ColorFormat::GRAY16));
    cv::Mat image;
    for (const cv::Mat& frame : frames) {
        ASSERT_TRUE(reader->readFrame(image));
        ASSERT_EQ(image.type(), CV_16UC1);
        EXPECT_EQ(cv::norm(image, frame, cv::NORM_INF), 0);
    }
    // After the last frame, reading keeps failing rather than restarting or erroring.
    EXPECT_FALSE(reader->readFrame(image));
    EXPECT_FALSE(reader->readFrame(image));
    // The substitution never ran, neither in the recording folder nor in the working directory.
    EXPECT_FALSE(test::exists(folder / "pwned"));
    EXPECT_FALSE(test::exists("pwned"));
}

TEST(FFMpegReaderVideo, PixelFormatsKeptOrDecodedToGreyOrRgb) {
    QUORVANE_REQUIRE_FFMPEG();
    test::TempFolder folder;
    const std::vector<cv::Mat> grey = test::movingFrames(64, 48, 3);
    // libx264 in yuv420p is lossy, so grey frames are only compared by PSNR. ffv1 is lossless, so
    // the 16-bit frames must match exactly.
    test::encodeVideo(grey, "gray", {"libx264", "-crf", "10", "-pix_fmt", "yuv420p"}, folder / "data.mp4");
    const std::vector<cv::Mat> depth = test::movingFrames(64, 48, 3, CV_16UC1);
    test::encodeVideo(depth, "gray16le", {"ffv1"}, folder / "data2.mkv");
    struct Case {
        std::string video;
        bool rgb;
        int type;
        quorvane::ColorFormat format;
    };
    // `rgb` turns 8-bit grey into three channels, but 16-bit grey stays GRAY16 whichever way it is
    // set.
    for (const Case& c : std::vector<Case>{{"data.mp4", false, CV_8UC1, quorvane::ColorFormat::GRAY},
             {"data.mp4", true, CV_8UC3, quorvane::ColorFormat::RGB},
             {"data2.mkv", true, CV_16UC1, quorvane::ColorFormat::GRAY16}}) {
        VideoInputConfig config = configFor(folder / c.video);
        config.rgb = c.rgb;
        const auto reader = odometry::Reader::build(config);
        int colorFormat = 0;
        reader->colorFormat(colorFormat);
        EXPECT_EQ(colorFormat, static_cast<int>(c.format)) << c.video;
        double fps = 0;
        EXPECT_TRUE(reader->fps(fps));
        // The reader reports 30, the rate the encoded files are expected to carry.
        EXPECT_EQ(fps, 30);
        cv::Mat image;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(reader->readFrame(image));
            EXPECT_EQ(image.type(), c.type);
            if (c.type == CV_16UC1) {
                EXPECT_EQ(cv::norm(image, depth[i], cv::NORM_INF), 0) << "lossless";
            }
            if (c.type == CV_8UC1) {
                EXPECT_GT(cv::PSNR(image, grey[i]), 40);
            }
        }
        EXPECT_FALSE(reader->readFrame(image));
    }
    // Every `ffmpeg` child started by the readers has exited by the time they are destroyed.
    EXPECT_TRUE(test::noChildLeft());
}

}  // namespace
