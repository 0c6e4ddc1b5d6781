// Sensor inputs through the engine: numbers are checked before anything is
// recorded, accepted inputs are recorded before the enable and
// recording-only gates, the pose, heading and barometer rules, and a
// recording that cannot be written any more.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "common/error_text.hpp"
#include "common/file_size_limit.hpp"
#include "engine_fixture.hpp"

namespace {

// A quiet NaN is what the time-check test feeds as a reading and as a timestamp.
const double kNan = std::numeric_limits<double>::quiet_NaN();
using Covariance = quorvane::Vio::Covariance;
// An identity covariance: determinant 1 and positive definite, so it passes every covariance check
// shown in this file.
const Covariance kUnit = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

// Matches on a substring anywhere in a line, so a test can look for one JSON fragment without
// knowing the rest of the recorded line.
bool contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// Four refused calls and three accepted ones go to an engine with barometer and GNSS switched off;
// only the accepted three may reach the recording.
TEST(SensorInputs, RefusedInputsAreNeitherRecordedNorProcessedAndDisabledOnesAreRecordedOnly) {
    test::TempFolder folder;
    {
        auto engine = test::buildEngine("vioThread: false\nuseBarometer: false\nuseGnss: false",
            test::calibrationJson({test::pinholeCamera()}), folder.path());
        EXPECT_EQ(test::errorText([&] {
            // 1e21f fits in a float but is refused as too large; rfind with position 0 checks that
            // the error text starts with this prefix, so the printed value after it is not pinned.
            engine->addAltitude(2.0, 1e21f);
        }).rfind("Quorvane error: Got unexpectedly large floating point input `", 0),
            0u);
        EXPECT_EQ(test::errorText([&] {
            // The zero in the last diagonal entry makes the determinant 0, so the determinant
            // check refuses it. The message names addGlobalPose because addGnss is reported under
            // that name.
            engine->addGnss(3.0, {60, 24, 10}, {{{1, 0, 0}, {0, 1, 0}, {0, 0, 0}}});
        }),
            "Quorvane error: Got invalid covariance matrix [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 0.0]] "
            "(zero or negative determinant) (addGlobalPose).");
        EXPECT_EQ(test::errorText([&] {
            // diag(-1, -1, 1) has determinant (-1)(-1)(1) = +1, so it passes the determinant check
            // and is caught only by the positive-definiteness check.
            engine->addVelocity(4.0, {1, 0, 0}, {{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}});
        }),
            "Quorvane error: Got invalid covariance matrix [[-1.0, 0.0, 0.0], [0.0, -1.0, 0.0], [0.0, 0.0, 1.0]] "
            "(not positive definite) (addVelocity).");
        // The last field, 3, is a global pose type the engine does not know, and the error names
        // it.
        quorvane::InputGlobalPose unknown{5.0, {60, 24, 10}, kUnit, {0, 0, 0, 0}, -1, 3};
        EXPECT_EQ(test::errorText([&] { engine->addGlobalPose(unknown); }),
            "Quorvane error: Unknown global pose type 3 (addGlobalPose).");
        // Switched off: recorded, not processed.
        engine->addBarometer(6.0, 1013.0, 290.0);
        // GNSS and speed calls carry no orientation or covariance faults, so they are recorded
        // even though GNSS is switched off.
        engine->addGnss(7.0, {60, 24, 10}, kUnit);
        engine->addSpeed(8.0, 1.5, 0.1);
    }
    const std::vector<std::string> lines = test::recordedLines(folder);
    // Three lines: the barometer at 6.0, the GNSS at 7.0 and the speed at 8.0. None of the four
    // refused calls left a line.
    EXPECT_EQ(lines.size(), 3u);
    EXPECT_TRUE(contains(lines, R"("barometer":{"pressureHectopascals":1013.0,"temperatureKelvins":290.0})"));
    EXPECT_TRUE(contains(lines, R"("time":7.0)"));
    EXPECT_TRUE(contains(lines, R"("time":8.0)"));
    EXPECT_FALSE(contains(lines, "nan")) << "no refused input is in the recording";
}

// One bad IMU reading never ends a session: the sample is dropped with a
// warning and the engine takes the next one.
TEST(SensorInputs, UnusableImuSamplesAreDroppedWithAWarningAndTheEngineGoesOn) {
    // Each bad IMU sample has exactly one fault: a NaN or 1e30 value, or a NaN or 1e30 time. The
    // two samples at 2.0 show that the engine keeps accepting input afterwards.
    test::TempFolder folder;
    std::string warnings;
    {
        auto engine =
            test::buildEngine("vioThread: false", test::calibrationJson({test::pinholeCamera()}), folder.path());
        // Stderr is captured before the first bad sample, so every drop warning lands in the
        // captured text.
        testing::internal::CaptureStderr();
        // "<no error>" means none of the six calls threw; a bad sample is dropped, not raised.
        EXPECT_EQ(test::errorText([&] {
            engine->addGyro(1.0, {kNan, 0, 0});
            engine->addAcc(1.0, {0, 0, 1e30});
            engine->addAcc(kNan, {0, 0, 9.8});
            engine->addGyro(1e30, {0, 0, 0});
            engine->addGyro(2.0, {0.5, 0, 0});
            engine->addAcc(2.0, {0, 0, 9.8});
        }),
            "<no error>");
        warnings = testing::internal::GetCapturedStderr();
    }
    EXPECT_NE(warnings.find("Quorvane WARN: Dropped 1 gyroscope samples with a non-finite or absurdly large value"),
        std::string::npos)
        << warnings;
    EXPECT_NE(warnings.find("Quorvane WARN: Dropped 1 accelerometer samples with a non-finite or absurdly large value"),
        std::string::npos);
    EXPECT_NE(warnings.find("Quorvane WARN: Dropped 1 IMU samples whose time is not finite or absurdly large (the "
                            "latest accelerometer `nan`)"),
        std::string::npos);
    // Readings are recorded as given (null for NaN); samples without a usable time are not.
    const std::vector<std::string> lines = test::recordedLines(folder);
    // The four lines are the gyro and accelerometer readings at 1.0 and the two at 2.0; the two
    // calls whose time is NaN or 1e30 leave no line.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find(R"("values":[null,0.0,0.0])"), std::string::npos) << lines[0];
    EXPECT_NE(lines[3].find(R"("time":2.0)"), std::string::npos);
}

// The configured 288.15 K replaces every sample's temperature in the recording, whether the input
// gave 300 K or 0.
TEST(SensorInputs, FixedBarometerTemperatureReplacesTheInput) {
    test::TempFolder folder;
    {
        auto engine = test::buildEngine("vioThread: false\nbarometerTemperatureKelvin: 288.15",
            test::calibrationJson({test::pinholeCamera()}), folder.path());
        engine->addBarometer(1.0, 1000.0, 300.0);
        engine->addBarometer(2.0, 1000.0, 0.0);
    }
    const std::vector<std::string> lines = test::recordedLines(folder);
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) EXPECT_NE(line.find(R"("temperatureKelvins":288.15)"), std::string::npos);

    // A second engine without the fixed temperature shows that an input temperature of 0 is left
    // out of the line entirely.
    test::TempFolder plain;
    {
        auto engine =
            test::buildEngine("vioThread: false", test::calibrationJson({test::pinholeCamera()}), plain.path());
        engine->addBarometer(1.0, 1000.0, 0.0);
    }
    EXPECT_EQ(test::recordedLines(plain),
        std::vector<std::string>{R"({"barometer":{"pressureHectopascals":1000.0},"time":1.0})"})
        << "without a positive temperature the sample has none";
}

// Five headings without 'imuForward' in the calibration produce exactly one warning line; the
// equality check would fail on a repeat.
TEST(SensorInputs, HeadingWithoutImuForwardWarnsOnce) {
    auto engine = test::buildEngine("vioThread: false");
    testing::internal::CaptureStderr();
    for (int i = 0; i < 5; ++i) engine->addHeading(i, 90.0f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Quorvane WARN: addHeading() requires 'imuForward' in calibration. Heading inputs are ignored!\n");
}

// Norms 0.7 and 1.002 are refused while 1.0005 passes, so the allowed distance from 1 lies between
// 0.0005 and 0.002.
TEST(SensorInputs, PosesWithANonUnitQuaternionAreRecordedThenDroppedWithAWarning) {
    test::TempFolder folder;
    {
        auto engine =
            test::buildEngine("vioThread: false", test::calibrationJson({test::pinholeCamera()}), folder.path());
        testing::internal::CaptureStderr();
        engine->addGnssWithOrientation(1.0, {60, 24, 10}, {0.7, 0, 0, 0}, kUnit, 0.01);
        engine->addGnss(2.0, {60, 24, 10}, kUnit);  // no orientation: passes
        engine->addAbsolutePose({3.0, {1, 2, 3}, {0, 0, 0, 1.002}}, kUnit, 0.01);
        engine->addAbsolutePose({4.0, {1, 2, 3}, {0, 0, 0, 1.0005}}, kUnit, 0.01);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvane WARN: Discarding global pose with invalid quaternion [0.700, 0.000 0.000 0.000], norm 0.700 "
            "(should be 1)\n"
            "Quorvane WARN: Discarding absolute pose with invalid quaternion [0.000, 0.000 0.000 1.002], norm 1.002 "
            "(should be 1)\n");
    }
    // The two discarded poses are still among the four lines, because recording happens before the
    // quaternion check.
    EXPECT_EQ(test::recordedLines(folder).size(), 4u) << "all four were recorded";

    // Recording only: the absolute pose's quaternion test still runs.
    test::TempFolder recordingOnly;
    // A recording-only engine built through the builder with no configuration; it still runs the
    // quaternion check, as the norm-2 pose below shows.
    auto engine = test::internal(quorvane::Vio::builder()
                                     .setCalibrationJSON(test::calibrationJson({test::pinholeCamera()}))
                                     .setRecordingFolder(recordingOnly.path())
                                     .setRecordingOnly(true)
                                     .build());
    testing::internal::CaptureStderr();
    engine->addAbsolutePose({3.0, {1, 2, 3}, {0, 0, 0, 2}}, kUnit, 0.01);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Discarding absolute pose"), std::string::npos);
}

// The recording-only engine has the lidar enabled, yet the lidar sample leaves no line. The
// trigger and the raw JSON string are written verbatim and in call order.
TEST(SensorInputs, TriggersAreRecordedAndLidarNever) {
    test::TempFolder folder;
    {
        auto engine = test::internal(quorvane::Vio::builder()
                                         .setConfigurationYAML("useLidar: true")
                                         .setCalibrationJSON(test::calibrationJson({test::pinholeCamera()}))
                                         .setRecordingFolder(folder.path())
                                         .setRecordingOnly(true)
                                         .build());
        engine->addTrigger(8.25, 12);
        util::LidarSample lidar;
        lidar.time = 8.3;
        lidar.points.resize(10);
        engine->addLidar(lidar);
        engine->recordJsonString(R"({"note":"hello"})");
    }
    EXPECT_EQ(test::recordedLines(folder),
        (std::vector<std::string>{R"({"time":8.25,"trigger":{"tag":12}})", R"({"note":"hello"})"}));
}

// The disk fills up (a 1 MiB file-size limit) while IMU samples, triggers
// and 640 x 480 frames are recorded: exactly one input call reports it, and
// the engine goes on without recording, its outputs still delivered.
TEST(SensorInputs, ARecordingThatCannotBeWrittenIsReportedOnceAndTheEngineGoesOn) {
    // The limit is 1 << 20 = 1,048,576 bytes, and each 640 x 480 grey frame is 307,200 bytes. The
    // 40 frames fed here come to about 12.3 MB, so a write fails early in the loop.
    test::TempFolder folder;
    const std::vector<std::uint8_t> image(640 * 480, 90);
    const int status = test::withFileSizeLimit(1 << 20, [&] {
        auto engine = test::buildEngine("vioThread: false\nuseFrames: false\nasyncOutputs: false\nrawRecording: true",
            test::calibrationJson({test::pinholeCamera()}), folder.path());
        int outputs = 0;
        engine->setOutputCallback([&](std::shared_ptr<const quorvane::VioOutput>) { ++outputs; });
        std::vector<std::string> errors;
        int outputsAtFailure = -1;
        // 400 steps of 5 ms give 2 s of IMU at 200 Hz, with a frame every 10th step (20 Hz). Each
        // trigger is stamped 20 ms before its step.
        for (int i = 0; i < 400; ++i) {
            const double t = i * 0.005;
            try {
                engine->addGyro(t, {0, 0, 0});
                engine->addAcc(t, {0, 0, 9.81});
                if (i % 10 == 0) engine->addMonoFrame(t, 640, 480, image.data(), quorvane::ColorFormat::GRAY, i);
                if (i % 10 == 5) engine->addTrigger(t - 0.02, i);
            } catch (const std::exception& e) {
                errors.push_back(e.what());
                // The output count at the first failure is saved so that later outputs prove the
                // engine went on after it stopped recording.
                if (outputsAtFailure < 0) outputsAtFailure = outputs;
            }
        }
        const std::string expected = "Quorvane error: Recording into " + folder.path() + " failed and stopped";
        // The lambda reports through codes rather than EXPECT macros: 10 + n for n errors (n
        // capped at 9), 2 for the wrong text, 3 for too few outputs.
        if (errors.size() != 1) return 10 + static_cast<int>(std::min<std::size_t>(errors.size(), 9));
        // The text must start with the folder's failure message and contain the system's message
        // for an oversized file.
        if (errors[0].rfind(expected, 0) != 0 || errors[0].find("File too large") == std::string::npos) return 2;
        // More than 10 further outputs after the failure are required, not merely one.
        return outputs > outputsAtFailure + 10 ? 0 : 3;
    });
    EXPECT_EQ(status, 0) << "10 + n: n errors; 2: the wrong text; 3: no outputs after the failure";
}

// A video whose end does not fit (ffmpeg finishes the file only when its
// input ends): no input call can have seen it, so close() throws it, once.
TEST(SensorInputs, ARecordingThatFailsAtItsEndIsThrownByClose) {
    test::TempFolder folder;
    std::vector<std::uint8_t> noise(320 * 240);
    std::uint32_t state = 99;
    // Pixels are the top byte of a 32-bit linear congruential state seeded with 99, wrapping
    // modulo 2^32, so the image is the same on every run.
    for (std::uint8_t& pixel : noise) pixel = static_cast<std::uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
    // A 4096-byte limit with one 320 x 240 frame: the failure comes only when close() finishes the
    // video.
    const int status = test::withFileSizeLimit(4096, [&] {
        auto engine = test::buildEngine("vioThread: false\nuseFrames: false\nasyncOutputs: false\nrawRecording: false",
            test::calibrationJson({test::pinholeCamera(320, 240, 250, 160, 120)}), folder.path());
        engine->addGyro(0.0, {0, 0, 0});
        engine->addAcc(0.0, {0, 0, 9.81});
        engine->addMonoFrame(0.01, 320, 240, noise.data(), quorvane::ColorFormat::GRAY, 0);
        try {
            engine->close();
        } catch (const std::exception& e) {
            const std::string expected = "Quorvane error: Recording into " + folder.path() +
                " failed and stopped: " + folder.path() + "/data.mkv";
            if (std::string(e.what()).rfind(expected, 0) != 0) return 3;
            // A second close() must not throw again; if it did, the lambda would not reach return
            // 0.
            engine->close();  // once
            return 0;
        }
        // Reached only when close() returned without throwing, which the test counts as a failure.
        return 2;
    });
    EXPECT_EQ(status, 0) << "2: close() said nothing; 3: the wrong text";
}

}  // namespace
