// Which engine input a replayed sample becomes: hand-written recordings
// (data.jsonl lines, PNG frame folders of 8-bit grey or 16-bit depth images,
// or no images at all) replayed into an engine that writes down its calls.
// A depth map first with one image beside it passes that image with its own
// entry's colour format (not NONE, which would leave the engine an image it
// cannot read).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error_text.hpp"
#include "replay_driver/replay_harness.hpp"
#include "replay_driver/sample_dispatch.hpp"

namespace {

// One row of the table in FramesRowsByCameraCountAndDepth. `name` labels the SCOPED_TRACE, `yaml`
// goes to the engine builder, `grey` and `depth` list the cameras whose PNG folders are written,
// and `expected` is the single call line the fake engine must log. The data.jsonl line itself
// travels as the second element of each pair.
struct FramesCase {
    const char* name;
    // An empty string here makes fakeReplay skip setConfigurationYAML, so the engine builder keeps
    // its own settings.
    const char* yaml;
    // Frame folders: cameras with 8-bit frames, cameras with 16-bit frames.
    std::vector<int> grey;
    std::vector<int> depth;
    const char* framesLine;
    const char* expected;
};

// Every data.jsonl written in this file starts with this line, ahead of the sample lines.
const char* const kHeader = R"({"version": "1.0.0"})";
// One feature, id 7 at (1.5, 2.5); the expected calls show it as n=1.
const char* const kFeature = R"("features": [{"id": 7, "point": [1.5, 2.5]}])";

// Wraps frame entries into a sample at time 0.1 with number 0, which the expected calls show as
// t=0.1 and tag=0. The frame-latency row is the exception and logs tag=1 instead.
std::string line(const std::string& entries) { return R"({"time": 0.1, "number": 0, "frames": [)" + entries + "]}"; }

TEST(SampleDispatch, FramesRowsByCameraCountAndDepth) {
    const std::string f = kFeature;
    // The closing brace is left off so that a case can append features or flags before closing the
    // entry.
    const std::string grey0 = R"({"cameraInd": 0, "colorFormat": "gray", "width": 64, "height": 48)";
    const std::string grey1 = R"({"cameraInd": 1, "colorFormat": "gray", "width": 64, "height": 48)";
    // The depth entry for camera 0 is 32 x 24 and carries the feature, so the depth-first cases
    // report n=1.
    const std::string depth0 =
        R"({"cameraInd": 0, "colorFormat": "gray16", "width": 32, "height": 24, "depthScale": 0.001, )" + f;
    // No size is given here, yet the expected calls read "depth 32x24": the size comes from the
    // 16-bit PNG that writeFrames made.
    const std::string depth1 = R"({"cameraInd": 1, "colorFormat": "gray16", "depthScale": 0.001)";
    // Each row expects exactly one engine call. The row with a 100 x 80 entry over a 64 x 48 PNG
    // shows that the image's size wins over the entry's. The two frame-set rows replay the same
    // stereo line as the "8 stereo" row, and only their YAML switches the call.
    const std::vector<std::pair<FramesCase, std::string>> cases = {
        {{"1 features only", "", {}, {}, nullptr, "addStereoDepthFeatures t=0.1 64x48 n=1 tag=0"},
            line(R"({"cameraInd": 0, "colorFormat": "none", "width": 64, "height": 48, )" + f + "}")},
        {{"2 mono features", "", {}, {}, nullptr, "addMonoFeatures t=0.1 64x48 n=1 image=0 fmt=1 tag=0"},
            line(grey0 + ", " + f + "}")},
        {{"3 mono frame", "", {0}, {}, nullptr, "addMonoFrame t=0.1 64x48 fmt=1 tag=0"}, line(grey0 + "}")},
        {{"3 mono frame of the image's size, not the entry's", "", {0}, {}, nullptr,
             "addMonoFrame t=0.1 64x48 fmt=1 tag=0"},
            line(R"({"cameraInd": 0, "colorFormat": "gray", "width": 100, "height": 80})")},
        {{"4 unaligned RGB-D", "", {0}, {1}, nullptr,
             "addFrameRGBDUnaligned t=0.1 64x48 depth 32x24 fmt=1 dfmt=7 scale=0.001 tag=0"},
            line(grey0 + "}, " + depth1 + R"(, "aligned": false})")},
        {{"5 aligned RGB-D", "", {0}, {1}, nullptr,
             "addFrameRGBDAligned t=0.1 64x48 depth 32x24 fmt=1 dfmt=7 scale=0.001 tag=0"},
            line(grey0 + "}, " + depth1 + "}")},
        {{"6 unaligned depth first", "", {}, {0}, nullptr,
             "addUnalignedStereoDepth t=0.1 32x24 n=1 depth 32x24=1 dfmt=7 scale=0.001 image=0 fmt=0 tag=0"},
            line(depth0 + R"(, "aligned": false})")},
        {{"7 aligned depth first", "", {1}, {0}, nullptr,
             "addStereoDepthFeaturesWithImages t=0.1 32x24 n=1 depth=1 dfmt=7 image=1 second=0 fmt=1 scale=0.001 "
             "tag=0"},
            line(depth0 + "}, " + grey1 + "}")},
        {{"8 stereo", "", {0, 1}, {}, nullptr, "addStereoFrames t=0.1 64x48 images=2 fmt=1 tag=0"},
            line(grey0 + "}, " + grey1 + "}")},
        {{"tracker frame set", "trackerFrameSetInput: true\n", {0, 1}, {}, nullptr,
             "addTrackerFrameSet t=0.1 n=2 tag=0 [64x48 bitmap=1] [64x48 bitmap=1]"},
            line(grey0 + "}, " + grey1 + "}")},
        {{"frame set", "frameSetInput: true\n", {0, 1}, {}, nullptr,
             "addFrameSet t=0.1 n=2 tag=0 [64x48 stride=64 image=1 extra=0] [64x48 stride=64 image=1 extra=0]"},
            line(grey0 + "}, " + grey1 + "}")},
        {{"frame latency numbers", "timingStats: true\nframeLatency: true\n", {0}, {}, nullptr,
             "addMonoFrame t=0.1 64x48 fmt=1 tag=1"},
            line(grey0 + "}")},
    };
    // A fresh folder for each case keeps frame folders from earlier cases from leaking into later
    // ones.
    for (const auto& [c, frames] : cases) {
        SCOPED_TRACE(c.name);
        test::Folder folder;
        folder.write("calibration.json", test::smallCalibration());
        folder.write("data.jsonl", std::string(kHeader) + "\n" + frames + "\n");
        // Each camera gets one frame, index 0, in folder frames<camera+1>: 64 x 48 8-bit for grey
        // and 32 x 24 16-bit for depth, matching the entry sizes above.
        for (const int camera : c.grey) folder.writeFrames(camera, 1, 64, 48, false);
        for (const int camera : c.depth) folder.writeFrames(camera, 1, 32, 24, true);
        test::FakeReplay replay = test::fakeReplay(folder.path(), c.yaml);
        replay.replay->runReplay();
        // The header line produces no call, so the sample's one dispatch is the whole log.
        EXPECT_EQ(replay.calls(), std::vector<std::string>{c.expected});
        // This flag is set by the time runReplay returns, meaning the replay has already shut its
        // engine down.
        EXPECT_TRUE(replay.log->destroyed);
    }
}

// Without replayed cameras (images not read) a frame with a colour format
// fits no engine input: the error of the task reaches the caller, and the
// engine is shut down all the same.
TEST(SampleDispatch, UnknownCombinationReachesTheCaller) {
    test::Folder folder;
    folder.write("calibration.json", test::smallCalibration());
    folder.write("data.jsonl",
        std::string(kHeader) + "\n" + line(R"({"cameraInd": 0, "colorFormat": "gray", "width": 64, "height": 48})") +
            "\n");
    // With readImages false no PNG folders are needed, and the grey entry reaches dispatch without
    // an image.
    test::FakeReplay replay = test::fakeReplay(folder.path(), "readImages: false\n");
    // errorText catches what runReplay throws and returns its message.
    EXPECT_EQ(test::errorText([&] { replay.replay->runReplay(); }), "Quorvane error: Unknown data/video combination");
    EXPECT_TRUE(replay.log->destroyed);
    // Once the run has failed, replayOneLine reports false instead of replaying more lines.
    EXPECT_FALSE(replay.replay->replayOneLine());
}

TEST(SampleDispatch, SensorsAndTriggers) {
    // The first barometer line has no temperature and logs T=-1. The trigger with tag 0 produces
    // no call in either case.
    const std::string lines = std::string(kHeader) + "\n" +
        R"({"time": 1, "sensor": {"type": "gyroscope", "values": [0.5, 0, 0]}})"
        "\n"
        R"({"time": 1, "sensor": {"type": "accelerometer", "values": [9.8, 0, 0]}})"
        "\n"
        R"({"time": 2, "barometer": {"pressureHectopascals": 1000}})"
        "\n"
        R"({"time": 3, "barometer": {"pressureHectopascals": 990, "temperatureKelvins": 290}})"
        "\n"
        R"({"time": 4, "trigger": {"tag": 0}})"
        "\n"
        R"({"time": 5, "trigger": {"tag": 5}})"
        "\n"
        R"({"time": 6, "sensor": {"type": "speed", "values": 2.5, "variance": 0.25}})"
        "\n";
    // These calls are the same in both configurations. Each case then appends its trigger line and
    // the speed line, in file order.
    const std::vector<std::string> common = {
        "addGyro t=1 x=0.5", "addAcc t=1 x=9.8", "addBarometer t=2 p=1000 T=-1", "addBarometer t=3 p=990 T=290"};
    struct Case {
        const char* yaml;
        const char* trigger;
    };
    for (const Case& c :
        {Case{"", "addTrigger t=5 tag=5"}, Case{"timingStats: true\n", "addTrigger t=5 tag=1073741823"}}) {
        SCOPED_TRACE(c.yaml);
        test::Folder folder;
        folder.write("calibration.json", test::smallCalibration());
        folder.write("data.jsonl", lines);
        test::FakeReplay replay = test::fakeReplay(folder.path(), c.yaml);
        replay.replay->runReplay();
        std::vector<std::string> expected = common;
        expected.push_back(c.trigger);
        expected.push_back("addSpeed t=6 s=2.5 v=0.25");
        EXPECT_EQ(replay.calls(), expected);
    }
}

// The records the engine receives with a time of their own (fixes, external
// poses, lidar sweeps) move with their samples when the replay shifts or
// repeats a recording, as the IMU does.
TEST(SampleDispatch, ShiftedAndRepeatedRecordsReachTheEngineAtTheirNewTimes) {
    // Every record is at time 10, so any difference in the logged times comes from shifting or
    // repeating alone.
    const std::string lines = std::string(kHeader) + "\n" +
        R"({"time": 10, "sensor": {"type": "gyroscope", "values": [0.5, 0, 0]}})"
        "\n"
        R"({"time": 10, "pose": {"name": "gps", "latitude": 60, "longitude": 24, "altitude": 5}})"
        "\n"
        R"({"time": 10, "pose": {"name": "groundTruth", "latitude": 60, "longitude": 24, "altitude": 5}})"
        "\n"
        R"({"time": 10, "externalPose": {"position": {"x": 1, "y": 2, "z": 0},)"
        R"( "orientation": {"w": 1, "x": 0, "y": 0, "z": 0}}})"
        "\n"
        R"({"time": 10, "lidar": {"dataFile": "points.bin", "model": "Livox MID-70"}})"
        "\n";
    struct Case {
        const char* yaml;
        std::vector<std::string> expected;
    };
    // First case: gyro goes 10 to 9.5, the gps pose 9.5, the external pose 10.25 and the lidar 11,
    // while the groundTruth pose stays at 10. "all,2" moves every record to 12. Repeating twice
    // logs a second pass of all five records at t=10.0001, just after the first.
    const std::vector<Case> cases = {
        {"shiftTime: \"gyro,-0.5:gnss,-0.5:external,0.25:lidar,1\"\n",
            {"addGyro t=9.5 x=0.5", "addGlobalPose t=9.5 x=0", "addGlobalPose t=10 x=0", "addAbsolutePose t=10.25 v=1",
                "addLidar t=11 x=0"}},
        {"shiftTime: \"all,2\"\n",
            {"addGyro t=12 x=0.5", "addGlobalPose t=12 x=0", "addGlobalPose t=12 x=0", "addAbsolutePose t=12 v=1",
                "addLidar t=12 x=0"}},
        {"inputRepeatCount: 2\n",
            {"addGyro t=10 x=0.5", "addGlobalPose t=10 x=0", "addGlobalPose t=10 x=0", "addAbsolutePose t=10 v=1",
                "addLidar t=10 x=0", "addGyro t=10.0001 x=0.5", "addGlobalPose t=10.0001 x=0",
                "addGlobalPose t=10.0001 x=0", "addAbsolutePose t=10.0001 v=1", "addLidar t=10.0001 x=0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.yaml);
        test::Folder folder;
        folder.write("calibration.json", test::smallCalibration());
        folder.write("data.jsonl", lines);
        // The lidar line names this file as its dataFile, so it must exist. It is written empty,
        // and the call logs x=0.
        folder.write("points.bin", "");
        test::FakeReplay replay = test::fakeReplay(folder.path(), c.yaml);
        replay.replay->runReplay();
        EXPECT_EQ(replay.calls(), c.expected);
    }
}

// A padded image (rows longer than its pixels) reaches a frame set with its
// row stride, so that the engine reads each row where it starts.
TEST(SampleDispatch, APaddedImageReachesTheFrameSetWithItsRowStride) {
    // SampleDispatch is built directly over a FakeEngine, without a replay, so a hand-made sample
    // holding a padded image can be dispatched.
    auto log = std::make_shared<test::FakeEngine::Log>();
    test::FakeEngine engine(log);
    odometry::Parameters parameters;
    // frameSetInput selects addFrameSet, as the "frame set" row of the table does through YAML.
    parameters.odometry.frameSetInput = true;
    api::SampleDispatch dispatch(
        engine, parameters, std::make_shared<const std::vector<int>>(std::vector<int>{0}), false, nullptr, nullptr);
    const cv::Mat memory(48, 80, CV_8UC1, cv::Scalar(5));
    auto image = std::shared_ptr<util::Bitmap>(util::Bitmap::createLike(memory));
    // Assigning the 64-column region keeps the parent's row step of 80 bytes, so width (64) and
    // stride (80) differ in the expected call.
    image->asMat() = memory(cv::Rect(0, 0, 64, 48));  // 64 pixels in rows of 80 bytes
    odometry::InputSample sample;
    sample.time = 0.5;
    // The frame number is what the logged call shows as tag=3.
    sample.frameNumber = 3;
    odometry::InputSample::Frame entry;
    entry.time = 0.5;
    entry.colorFormat = quorvane::ColorFormat::GRAY;
    entry.width = 64;
    entry.height = 48;
    sample.frames = std::vector<odometry::InputSample::Frame>{entry};
    sample.images = std::map<int, std::shared_ptr<util::Bitmap>>{{0, image}};
    dispatch.dispatch(sample);
    EXPECT_EQ(log->calls, std::vector<std::string>{"addFrameSet t=0.5 n=1 tag=3 [64x48 stride=80 image=1 extra=0]"});
}

}  // namespace
