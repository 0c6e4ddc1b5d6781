// A scripted set of engine inputs recorded by the engine itself (recording
// only, raw image streams) and replayed into an engine that writes down its
// calls: the replay makes the calls the script made, with the same sizes,
// colour formats and tags.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "replay_driver/replay_harness.hpp"

namespace {

using Script = std::function<void(quorvane::Vio&)>;

// IMU samples every 5 ms; a frame input every 50 ms, its tag the frame index.
Script imuAndFrames(const std::function<void(quorvane::Vio&, double, int)>& frame) {
    // Captures the frame callback by value: at each call site it is a temporary std::function made
    // from a lambda, and the returned script runs later, after that temporary is gone.
    return [frame](quorvane::Vio& vio) {
        // Forty steps of 5 ms cover 0 to 0.195 s. Steps 0, 10, 20 and 30 add frames at 0, 0.05,
        // 0.10 and 0.15 s with tags 0 to 3, and every step adds one gyro and one accelerometer
        // sample, giving 80 IMU calls.
        for (int k = 0; k < 40; ++k) {
            const double t = 0.005 * k;
            // The frame goes in before that step's IMU samples, so the call lists compared below
            // expect a frame ahead of IMU data with the same timestamp.
            if (k % 10 == 0) frame(vio, t, k / 10);
            // The gyro x value grows with k (0.03 at k = 3), so no two gyro calls are alike.
            vio.addGyro(t, {0.01 * k, 0, 0});
            vio.addAcc(t, {0, 0, 9.81});
        }
        // Both come after the last IMU time, making 86 calls in all with the frames.
        vio.addBarometer(0.25, 1001, 290);
        vio.addTrigger(0.26, 3);
    };
}

std::vector<std::uint8_t> image(int width, int height, int channels, int seed) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width * height * channels));
    // Values stay in 0 to 250, and the seed shifts the pattern, so the two stereo images and the
    // colour image hold different bytes.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>((i * 7 + seed) % 251);
    return out;
}

std::vector<std::string> replayed(const Script& script, const std::string& yaml) {
    test::Folder folder;
    const std::string calibration = test::smallCalibration();
    {
        // The engine lives only in this block, so it is destroyed before the replay reads the
        // folder it recorded into.
        std::unique_ptr<quorvane::Vio> engine = quorvane::Vio::builder()
                                                    .setCalibrationJSON(calibration)
                                                    .setConfigurationYAML("rawRecording: true\n")
                                                    .setRecordingFolder(folder.path())
                                                    .setRecordingOnly(true)
                                                    .build();
        script(*engine);
    }
    // The case's YAML goes to the replay only; the recording engine above gets the same
    // raw-recording setup in all three cases.
    test::FakeReplay replay = test::fakeReplay(folder.path(), yaml);
    replay.replay->runReplay();
    return replay.calls();
}

// The expected list: the same script run straight into the engine that writes down its calls, with
// no recording in between.
std::vector<std::string> direct(const Script& script) {
    auto log = std::make_shared<test::FakeEngine::Log>();
    test::FakeEngine engine(log);
    script(engine);
    return log->calls;
}

TEST(RecordedScript, ReplayMakesTheScriptsCalls) {
    const std::vector<std::uint8_t> grey = image(64, 48, 1, 1), grey2 = image(64, 48, 1, 2);
    const std::vector<std::uint8_t> rgb = image(64, 48, 3, 3);
    struct Case {
        const char* name;
        const char* yaml;
        Script script;
    };
    const std::vector<Case> cases = {
        {"stereo grey", "", imuAndFrames([&](quorvane::Vio& vio, double t, int tag) {
             vio.addStereoFrames(t, 64, 48, grey.data(), grey2.data(), quorvane::ColorFormat::GRAY, tag);
         })},
        {"mono grey", "useStereo: false\n", imuAndFrames([&](quorvane::Vio& vio, double t, int tag) {
             vio.addMonoFrame(t, 64, 48, grey.data(), quorvane::ColorFormat::GRAY, tag);
         })},
        {"mono colour", "useStereo: false\nvideoRgb: true\n", imuAndFrames([&](quorvane::Vio& vio, double t, int tag) {
             vio.addMonoFrame(t, 64, 48, rgb.data(), quorvane::ColorFormat::RGB, tag);
         })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> expected = direct(c.script);
        ASSERT_EQ(expected.size(), 86u);  // 80 IMU, 4 frames, barometer, trigger
        EXPECT_EQ(replayed(c.script, c.yaml), expected);
    }
}

}  // namespace
