// The ffmpeg video input and the ffprobe probes: frames come back byte for
// byte from lossless videos, paths and filters reach ffmpeg as single
// arguments (no shell), the first video stream is the one decoded, and the
// probes' answers and missing programs give the documented results.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <opencv2/core.hpp>

#include "calibration/calibtool/calibtool_fixture.hpp"
#include "calibtool/video/video_input_ffmpeg.hpp"

namespace {

namespace calibration = quorvane::calibration;

// The grey image of an rgb24 frame whose three bytes must be equal.
cv::Mat greyOfEqualChannels(const cv::Mat& rgb) {
    std::vector<cv::Mat> channels;
    cv::split(rgb, channels);
    EXPECT_EQ(cv::norm(channels[0], channels[1], cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(channels[0], channels[2], cv::NORM_INF), 0);
    return channels[0];
}

std::string runWithCapturedStdout(const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// Changes the working directory for its lifetime (tests run one at a time
// per process).
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::string& path) : previous_(getcwd(nullptr, 0)) {
        EXPECT_EQ(chdir(path.c_str()), 0);
    }
    ~WorkingDirectory() {
        EXPECT_EQ(chdir(previous_), 0);
        std::free(previous_);
    }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    char* previous_;
};

TEST(FfmpegVideoInput, ArgumentsKeepTheFilterAsOneArgumentBeforeThePixelFormat) {
    const auto args = calibration::FfmpegVideoInput::ffmpegArguments("a \"b\" $(c).mkv", "eq=brightness=0.1");
    const auto at = [&](const std::string& word) { return std::find(args.begin(), args.end(), word) - args.begin(); };
    ASSERT_LT(at("-vf"), long(args.size()));
    EXPECT_EQ(args[at("-vf") + 1], "eq=brightness=0.1");
    EXPECT_EQ(at("-vsync") + 2, at("-vf")) << "right after -vsync 0";
    EXPECT_EQ(at("-vf") + 2, at("-pix_fmt"));
    EXPECT_EQ(args[at("-pix_fmt") + 1], "rgb24");
    EXPECT_EQ(args.back(), "-");
    EXPECT_EQ(args[at("-i") + 1], "file:a \"b\" $(c).mkv") << "the path is one argument, read as a plain file";
    EXPECT_LT(at("-noautorotate"), at("-i"));
    EXPECT_EQ(args[at("-map") + 1], "0:v:0");
    const auto plain = calibration::FfmpegVideoInput::ffmpegArguments("x.mkv", "");
    EXPECT_EQ(std::count(plain.begin(), plain.end(), "-vf"), 0);
}

// A folder name with shell syntax and quotes: the video is probed and decoded
// byte for byte, and nothing in the name is run.
TEST(FfmpegVideoInput, DecodesLosslessFramesFromAPathFullOfShellSyntax) {
    QUORVANE_REQUIRE_FFMPEG();
    test::TempFolder root;
    // A shell would run the commands in the folder name here.
    WorkingDirectory cwd(root.path());
    const std::string marker = root / "ran";
    const std::string folder = root / "rec $(touch ran) `touch ran` \"q\" $HOME";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const auto frames = calibtool_test::greyFrames(64, 48, 5);
    const std::string path = folder + "/data.mkv";
    calibtool_test::encodeGreyStreams({frames}, path);

    int width = 0, height = 0;
    ASSERT_TRUE(calibration::probeResolution(path, width, height));
    EXPECT_EQ(width, 64);
    EXPECT_EQ(height, 48);
    std::size_t count = 0;
    ASSERT_TRUE(calibration::probeFrameCount(path, count));
    EXPECT_EQ(count, 5u);
    {
        calibration::FfmpegVideoInput input(path, "");
        cv::Mat frame;
        for (const cv::Mat& expected : frames) {
            ASSERT_TRUE(input.readFrame(frame));
            ASSERT_EQ(frame.type(), CV_8UC3);
            EXPECT_EQ(cv::norm(greyOfEqualChannels(frame), expected, cv::NORM_INF), 0);
        }
        EXPECT_FALSE(input.readFrame(frame)) << "a short read after the last frame";
        EXPECT_FALSE(input.readFrame(frame));
    }
    EXPECT_FALSE(test::exists(marker)) << "no shell ran the name";
}

// The filter text reaches ffmpeg whole, commas and quotes included.
TEST(FfmpegVideoInput, FilterTextIsPassedWhole) {
    QUORVANE_REQUIRE_FFMPEG();
    test::TempFolder folder;
    const auto frames = calibtool_test::greyFrames(32, 24, 3);
    calibtool_test::encodeGreyStreams({frames}, folder / "data.mkv");
    calibration::FfmpegVideoInput input(folder / "data.mkv", "hflip,vflip");
    cv::Mat frame, expected;
    for (const cv::Mat& original : frames) {
        ASSERT_TRUE(input.readFrame(frame));
        cv::flip(original, expected, -1);
        EXPECT_EQ(cv::norm(greyOfEqualChannels(frame), expected, cv::NORM_INF), 0);
    }
}

// ffmpeg's own choice would be the larger second stream (the default one),
// whose frames do not fit the size probed from the first.
TEST(FfmpegVideoInput, DecodesTheFirstVideoStream) {
    QUORVANE_REQUIRE_FFMPEG();
    test::TempFolder folder;
    const auto small = calibtool_test::greyFrames(32, 24, 4, 3);
    const auto large = calibtool_test::greyFrames(96, 72, 4, 5);
    calibtool_test::encodeGreyStreams(
        {small, large}, folder / "two.mkv", {"-disposition:v:0", "0", "-disposition:v:1", "default"});
    calibration::FfmpegVideoInput input(folder / "two.mkv", "");
    EXPECT_EQ(input.width(), 32);
    cv::Mat frame;
    for (const cv::Mat& expected : small) {
        ASSERT_TRUE(input.readFrame(frame));
        EXPECT_EQ(cv::norm(greyOfEqualChannels(frame), expected, cv::NORM_INF), 0);
    }
    EXPECT_FALSE(input.readFrame(frame));
}

// A video stored 64x48 with a display rotation of 90 degrees: ffmpeg's own
// rotation would deliver 48x64 frames of the same byte count.
TEST(FfmpegVideoInput, FramesAsStoredWhateverTheDisplayRotation) {
    QUORVANE_REQUIRE_FFMPEG();
    test::TempFolder folder;
    const auto frames = calibtool_test::greyFrames(64, 48, 3, 9);
    calibtool_test::encodeGreyStreams({frames}, folder / "source.mkv");
    util::runCommand({"ffmpeg", "-nostdin", "-y", "-v", "error", "-i", folder / "source.mkv", "-c:v", "libx264", "-qp",
        "0", "-pix_fmt", "gray", folder / "lossless.mp4"});
    util::runCommand({"ffmpeg", "-nostdin", "-y", "-v", "error", "-i", folder / "lossless.mp4", "-c", "copy",
        "-metadata:s:v:0", "rotate=90", folder / "rotated.mp4"});
    if (!test::exists(folder / "rotated.mp4")) GTEST_SKIP() << "ffmpeg without libx264";
    // The same stream without the rotation is the reference (x264's grey is
    // stored in video range, so the frames are not the source's bytes).
    calibration::FfmpegVideoInput rotated(folder / "rotated.mp4", "");
    calibration::FfmpegVideoInput plain(folder / "lossless.mp4", "");
    EXPECT_EQ(rotated.width(), 64);
    cv::Mat frame, expected;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        ASSERT_TRUE(rotated.readFrame(frame));
        ASSERT_TRUE(plain.readFrame(expected));
        EXPECT_EQ(cv::norm(frame, expected, cv::NORM_INF), 0) << i;
    }
    EXPECT_FALSE(rotated.readFrame(frame));
}

TEST(FfmpegProbe, ParsesTheAnswersAndReportsWhatItCouldNotParse) {
    struct Case {
        const char* answer;
        bool ok;
        int width, height;
    };
    for (const Case& c :
        {Case{"640x400", true, 640, 400}, Case{"N/A", false, -7, -7}, Case{"640xN/A", false, 640, -7}}) {
        calibtool_test::StandInPath path(calibtool_test::Programs{{"ffprobe", std::string("echo '") + c.answer + "'"}});
        int width = -7, height = -7;
        bool ok = false;
        const std::string out =
            runWithCapturedStdout([&] { ok = calibration::probeResolution("v.mp4", width, height); });
        EXPECT_EQ(ok, c.ok) << c.answer;
        EXPECT_EQ(width, c.width) << c.answer;
        EXPECT_EQ(height, c.height) << c.answer;
        if (!c.ok) {
            EXPECT_EQ(out,
                std::string("Failed to extract resolution information from video. Tried to parse: `") + c.answer +
                    "\n`\n");
        }
    }
    {
        calibtool_test::StandInPath path(calibtool_test::Programs{{"ffprobe", "echo 300"}});
        std::size_t count = 0;
        EXPECT_TRUE(calibration::probeFrameCount("v.mp4", count));
        EXPECT_EQ(count, 300u);
    }
    calibtool_test::StandInPath path(calibtool_test::Programs{{"ffprobe", "echo N/A"}});
    std::size_t count = 9;
    const std::string out = runWithCapturedStdout([&] { EXPECT_FALSE(calibration::probeFrameCount("v.mp4", count)); });
    EXPECT_EQ(count, 9u);
    EXPECT_EQ(out, "Failed to extract number of frames in video. Tried to parse: `N/A\n`\n");
}

TEST(FfmpegProbe, MissingProgramsAreReportedByName) {
    {
        calibtool_test::StandInPath path(calibtool_test::Programs{});
        int width = 0, height = 0;
        testing::internal::CaptureStderr();
        try {
            calibration::probeResolution("v.mp4", width, height);
            FAIL() << "ffprobe is missing";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Quorvane `ffmpeg` must be installed (looking for `ffprobe`).");
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvane ERROR: `ffmpeg` must be installed (looking for `ffprobe`).\n");
    }
    calibtool_test::StandInPath path(calibtool_test::Programs{{"ffprobe", "echo 640x400"}});
    testing::internal::CaptureStderr();
    try {
        calibration::FfmpegVideoInput input("v.mp4", "");
        FAIL() << "ffmpeg is missing";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Quorvane `ffmpeg` must be installed.");
    }
    testing::internal::GetCapturedStderr();
}

TEST(FfmpegVideoInput, RefusesAVideoWhoseSizeCannotBeProbed) {
    calibtool_test::StandInPath path(calibtool_test::Programs{{"ffprobe", "echo 0x400"}});
    testing::internal::CaptureStderr();
    try {
        calibration::FfmpegVideoInput input("v.mp4", "");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Quorvane Failed to determine video resolution.");
    }
    testing::internal::GetCapturedStderr();
}

// A decoder that writes less than a frame and ends: the read is short, the
// process is reaped.
TEST(FfmpegVideoInput, ShortOutputIsAShortRead) {
    calibtool_test::StandInPath path(calibtool_test::Programs{{"ffprobe", "echo 4x2"},
        {"ffmpeg", "[ \"$1\" = -version ] && exit 0\nprintf abcdefghijklmnopqrstuvwxyz0123456789ABCDEF"}});
    calibration::FfmpegVideoInput input("v.mp4", "");
    cv::Mat frame;
    ASSERT_TRUE(input.readFrame(frame)) << "24 bytes make one 4x2 rgb24 frame";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame.data), 24), "abcdefghijklmnopqrstuvwx");
    EXPECT_FALSE(input.readFrame(frame)) << "18 bytes are left";
}

}  // namespace
