// The replay's video set-up over PNG frame folders (and a raw video for the
// calibration's sizes): which cameras are replayed, the frame subsampling
// factor, the delivered sizes, frame limits and the calibration lookup.
#include "replay/replay_video_setup.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <opencv2/imgcodecs.hpp>

#include "common/error_text.hpp"
#include "video_fixture.hpp"

namespace {

using odometry::ReplayVideoInputs;

// A recording of `cameras` frame folders (frames1, frames2, ...) of `frames`
// grey frames of width x height, whose frame lines tell `rate` when
// `rateKnown`.
class SetupSource : public odometry::InputI {
public:
    // At construction, writes `frames` PNG images into frames1, frames2, and so on, using
    // smoothImage with last argument i + 1 so each frame differs. A write failure fails the test
    // through EXPECT_TRUE rather than throwing.
    SetupSource(const test::TempFolder& folder, int cameras, int frames, int width, int height, double rate,
        bool rateKnown = true)
        : folder_(folder.path()), cameras_(cameras), rate_(rate), rateKnown_(rateKnown) {
        for (int c = 0; c < cameras; ++c) {
            const std::string path = folder_ + "/frames" + std::to_string(c + 1);
            std::filesystem::create_directories(path);
            for (int i = 0; i < frames; ++i) {
                EXPECT_TRUE(cv::imwrite(path + cv::format("/%08d.png", i), test::smoothImage(width, height, 1, i + 1)));
            }
        }
    }

    // Yields no samples: the set-up only asks for paths, counts and the frame rate.
    bool next(odometry::InputSample&) override { return false; }
    // Camera indices start at 0 and folder numbers at 1, so camera 0 reads frames1.
    std::string videoPath(int cameraIndex, bool& isImageFolder) override {
        isImageFolder = true;
        return folder_ + "/frames" + std::to_string(cameraIndex + 1);
    }
    std::string path() override { return folder_ + "/data.jsonl"; }
    int videoCount() override { return cameras_; }
    // frameRate is written even when the rate is unknown; only the return value tells the set-up
    // whether to use it.
    bool scanFrameTimes(double& frameRate) override {
        frameRate = rate_;
        return rateKnown_;
    }

private:
    std::string folder_;
    int cameras_;
    double rate_;
    bool rateKnown_;
};

// Every frame-related option is set to -1 and stereo is on; each test overrides only the fields it
// checks.
CommandLineParameters defaults() {
    CommandLineParameters parameters(0, nullptr, true);
    parameters.parameters.tracker.useStereo = true;
    parameters.parameters.tracker.frameSubsampling = -1;
    parameters.parameters.tracker.targetFps = -1;
    parameters.parameters.tracker.targetFrameWidth = {-1};
    parameters.targetFrameWidthUpsample = {-1};
    return parameters;
}

// Passes false, "/nonexistent" and a calibration with an empty camera list, so only the source's
// frame folders shape the result.
ReplayVideoInputs setUp(const CommandLineParameters& parameters, SetupSource& source,
    const std::string& calibration = R"({"cameras":[]})") {
    return odometry::setupVideoInputs(false, parameters, source, "/nonexistent", calibration);
}

// With stereo off, only camera 0 of three is replayed and no RGB input is made. With stereo on,
// all three are replayed. With no cameras, the index list is empty and subsampling stays at -1.
TEST(ReplayVideoSetup, CamerasReplayedFromVideo) {
    test::TempFolder folder;
    SetupSource three(folder, 3, 1, 8, 6, 30);
    CommandLineParameters parameters = defaults();
    parameters.parameters.tracker.useStereo = false;
    ReplayVideoInputs mono = setUp(parameters, three);
    EXPECT_EQ(mono.cameraIndices, std::vector<int>{0});
    EXPECT_EQ(mono.setup->videoInputs.size(), 1u);
    EXPECT_FALSE(mono.rgbVideoInput);
    parameters.parameters.tracker.useStereo = true;
    EXPECT_EQ(setUp(parameters, three).cameraIndices, (std::vector<int>{0, 1, 2}));
    SetupSource none(folder, 0, 0, 8, 6, 30);
    const ReplayVideoInputs empty = setUp(parameters, none);
    EXPECT_TRUE(empty.cameraIndices.empty());
    EXPECT_EQ(empty.setup->frameSubsampling, -1);
}

TEST(ReplayVideoSetup, FrameSubsamplingFromTheRecordedAndTheTargetFrameRate) {
    test::TempFolder folder;
    struct Case {
        double recordedRate;
        bool known;
        int parameter;
        double target;
        int expected;
    };
    // A rate that is no number or beyond any camera (a probe's 0/0, frame
    // times a denormal apart) counts as unknown rather than being rounded.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Worked cases: 30 Hz for a 10 fps target gives 30 / 10 = 3 whether the parameter is -1 or 1.
    // Parameter 0 with a 60 fps target gives 1. An explicit 4 wins over the target. A target of
    // -1, an unknown rate, NaN, infinity or 1e300 all leave -1.
    for (const Case& c : {Case{30, true, -1, 10, 3}, Case{30, true, 1, 10, 3}, Case{30, true, 0, 60, 1},
             Case{30, true, -1, -1, -1}, Case{30, true, 4, 10, 4}, Case{30, false, -1, 10, -1},
             Case{nan, true, -1, 10, -1}, Case{inf, true, -1, 10, -1}, Case{1e300, true, -1, 10, -1}}) {
        SetupSource source(folder, 1, 1, 8, 6, c.recordedRate, c.known);
        CommandLineParameters parameters = defaults();
        parameters.parameters.tracker.frameSubsampling = c.parameter;
        parameters.parameters.tracker.targetFps = c.target;
        EXPECT_EQ(setUp(parameters, source).setup->frameSubsampling, c.expected)
            << c.recordedRate << " Hz known " << c.known << ", parameter " << c.parameter << ", target " << c.target;
    }
}

TEST(ReplayVideoSetup, DeliveredSizesFromTheTargetWidthsPerCamera) {
    test::TempFolder folder;
    SetupSource source(folder, 3, 1, 128, 72, 30);
    struct Case {
        std::vector<int> upsample, target;
        std::vector<int> widths;  // delivered, per camera
        bool warns;
    };
    // One target width applies to every camera. A target of 256 is held to the video's 128. With
    // {64, 32}, the third camera gets 64. An upsample width of 192 takes over from the target and
    // warns. An empty list keeps the video's width.
    for (const Case& c : {Case{{-1}, {64}, {64, 64, 64}, false}, Case{{-1}, {256}, {128, 128, 128}, false},
             Case{{-1}, {64, 32}, {64, 32, 64}, false}, Case{{192}, {64}, {192, 192, 192}, true},
             Case{{-1}, {}, {128, 128, 128}, false}}) {
        CommandLineParameters parameters = defaults();
        parameters.targetFrameWidthUpsample = c.upsample;
        parameters.parameters.tracker.targetFrameWidth = c.target;
        ReplayVideoInputs inputs;
        // Inside the lambda, inputs is assigned so that only the set-up's standard error is
        // captured.
        const std::string warnings = test::stderrOf([&] { inputs = setUp(parameters, source); });
        EXPECT_EQ(warnings.find("Quorvane WARN: Upsampling algorithm frame input.") != std::string::npos, c.warns);
        for (int camera = 0; camera < 3; ++camera) {
            const auto& size = inputs.setup->cameraSizes.at(camera);
            const int width = c.widths[static_cast<std::size_t>(camera)];
            EXPECT_EQ(size.videoWidth, 128);
            EXPECT_EQ(size.outputWidth, width) << camera;
            // Height keeps the video's aspect, rounded: a width of 64 gives lround(72 * 64 / 128)
            // = 36, 32 gives 18 and 192 gives 108.
            EXPECT_EQ(size.outputHeight, static_cast<int>(std::lround(72.0 * width / 128))) << camera;
            EXPECT_DOUBLE_EQ(size.scale, width / 128.0);
            // Reads a real frame, so the size is checked on delivered pixels and not only in
            // cameraSizes.
            const auto frame = inputs.setup->videoInputs.at(camera)->read(0);
            EXPECT_EQ(frame->getWidth(), size.outputWidth) << "frames come at the delivered size";
            EXPECT_EQ(frame->getHeight(), size.outputHeight);
        }
    }
}

// Six frames, a limit of 1, subsampling 2 and preloading. The test expects frame index 2 to still
// be held and index 3 to be missing.
TEST(ReplayVideoSetup, TheFrameLimitCountsFramesBeforeSubsampling) {
    test::TempFolder folder;
    SetupSource source(folder, 1, 6, 8, 6, 30);
    CommandLineParameters parameters = defaults();
    parameters.maxFrames = 1;
    parameters.parameters.tracker.frameSubsampling = 2;
    parameters.parameters.tracker.videoPreload = true;
    const ReplayVideoInputs inputs = setUp(parameters, source);
    odometry::VideoInput& video = *inputs.setup->videoInputs.at(0);
    EXPECT_TRUE(video.read(2));
    EXPECT_EQ(test::errorText([&] { video.read(3); }), "Quorvane error: Frame 3 missing from preloaded video input");
}

// A raw video without a size description takes its size from the
// calibration's camera entry, or from nowhere.
class RawSource : public odometry::InputI {
public:
    // A 24-byte file of zeros with no size description beside it, so the size can only come from
    // the calibration.
    explicit RawSource(const test::TempFolder& folder) : video_(folder / "data.bin") {
        test::writeFile(video_, std::string(24, '\0'));
    }
    bool next(odometry::InputSample&) override { return false; }
    std::string videoPath(int, bool& isImageFolder) override {
        isImageFolder = false;
        return video_;
    }
    std::string path() override { return ""; }
    int videoCount() override { return 1; }
    // The rate is unknown, so subsampling plays no part in these cases.
    bool scanFrameTimes(double& frameRate) override {
        frameRate = -1;
        return false;
    }

private:
    std::string video_;
};

TEST(ReplayVideoSetup, CalibrationSizesOfRawVideos) {
    test::TempFolder folder;
    RawSource source(folder);
    const CommandLineParameters parameters = defaults();
    // Returns the error text of a set-up run with the real folder and the given calibration.
    const auto failure = [&](const std::string& calibration) {
        return test::errorText(
            [&] { odometry::setupVideoInputs(true, parameters, source, folder.path(), calibration); });
    };
    const std::string undetermined = "Quorvane error: Could not determine video dimensions for `" +
        folder / "data.bin" + "`. Add `imageWidth` and `imageHeight` fields to calibration.json.";
    // No "cameras" at all, an empty list, an entry that is no object or lacks a key: -1 and -1.
    for (const char* calibration : {R"({})", R"({"imuToOutput":[]})", R"({"cameras":[]})", R"({"cameras":null})",
             R"({"cameras":[5]})", R"({"cameras":[{"imageWidth":4}]})"}) {
        EXPECT_EQ(failure(calibration), undetermined) << calibration;
    }
    // Shapes the JSON library refuses.
    EXPECT_NE(failure("[]").find("cannot use operator[] with a string argument with array"), std::string::npos);
    EXPECT_NE(failure(R"({"cameras":{"a":1}})").find("cannot use operator[] with a numeric argument with object"),
        std::string::npos);
    EXPECT_NE(
        failure(R"({"cameras":[{"imageWidth":"4","imageHeight":3}]})").find("type must be number"), std::string::npos);
    // A width too large for an int is reported with its camera index.
    EXPECT_EQ(failure(R"({"cameras":[{"imageWidth":4e30,"imageHeight":3}]})"),
        "Quorvane error: calibration.json: camera 0 has `imageWidth` 4e+30, which is no image size");
    // 32768 per side is still allowed, but 32768 * 32768 = 1073741824 pixels is over the total of
    // 33554432.
    EXPECT_EQ(failure(R"({"cameras":[{"imageWidth":32768,"imageHeight":32768}]})"),
        "Quorvane error: " + folder / "data.bin" +
            ": image size 32768x32768 from calibration.json is too large (at most 32768 pixels a side and 33554432 in "
            "all).");
    // Every failure above runs before this line, whether or not ffmpeg is present.
    QUORVANE_REQUIRE_FFMPEG();
    const ReplayVideoInputs inputs = odometry::setupVideoInputs(
        true, parameters, source, folder.path(), R"({"cameras":[{"imageWidth":4,"imageHeight":3}]})");
    // A valid entry gives the video size of 4 by 3 directly.
    EXPECT_EQ(inputs.setup->cameraSizes.at(0).videoWidth, 4);
    EXPECT_EQ(inputs.setup->cameraSizes.at(0).videoHeight, 3);
}

}  // namespace
