/*
 * Tests the auto-exposure controller through its build, process and callback interface. A Harness
 * builds a controller whose callback appends each AutoExposureOutput to a vector, and step feeds
 * it a uniform 64x48 grey frame, optionally with a reported exposure in seconds and a reported
 * gain. The tests cover the output sent at build, the first step at default settings, the build's
 * validation messages, how reported settings are taken and clamped, the settling wait after a
 * send, the tolerance once initialized, the repeated initialization warning and the timing frames.
 * Outputs are read by index, so each test counts on build having sent exactly one.
 */
#include "auto_exposure/auto_exposure_controller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/error_text.hpp"
#include "util/timing_stats.hpp"

namespace {

using quorvane::AutoExposureOutput;
using quorvane::ColorFormat;

constexpr int kWidth = 64;
constexpr int kHeight = 48;

// The frame is single-channel with packed rows of kWidth bytes.
std::vector<std::uint8_t> uniform(std::uint8_t value) { return std::vector<std::uint8_t>(kWidth * kHeight, value); }

// A controller whose callback records every output.
struct Harness {
    // The callback captures this and writes into outputs. outputs is declared before controller,
    // so it already exists when build sends the starting settings from inside this initializer.
    // The Harness must stay at one address while the controller lives.
    explicit Harness(const odometry::Parameters& parameters = {}, bool withCallback = true)
        : controller(util::AutoExposure::build(parameters,
              withCallback
                  ? util::AutoExposure::Callback([this](const AutoExposureOutput& out) { outputs.push_back(out); })
                  : util::AutoExposure::Callback())) {}

    void step(double time, std::uint8_t value, float exposure = 0.0f, float gain = 0.0f,
        ColorFormat format = ColorFormat::GRAY) {
        const auto image = uniform(value);
        // Tag 7 comes back in every output that this step causes. Exposure and gain of 0 mean
        // nothing was reported, so the controller keeps its own current settings.
        controller->process(time, kWidth, kHeight, image.data(), format, 0, 7, exposure, gain);
    }

    std::vector<AutoExposureOutput> outputs;
    std::unique_ptr<util::AutoExposure> controller;
};

// Both entries of exposureTimes and of gains are expected to carry the same value.
void expectOutput(
    const AutoExposureOutput& out, int error, int brightness, std::uint32_t exposure, std::uint32_t gain) {
    EXPECT_EQ(out.brightnessError, error);
    EXPECT_EQ(out.brightness, brightness);
    EXPECT_EQ(out.exposureTimes[0], exposure);
    EXPECT_EQ(out.exposureTimes[1], exposure);
    EXPECT_EQ(out.gains[0], gain);
    EXPECT_EQ(out.gains[1], gain);
}

// Build sends the initial 3000 us and gain 500 once, with time and tag -1 because no frame caused
// it. A controller without a callback still runs: a frame at the target 150 initializes it, and
// nothing is recorded.
TEST(AutoExposure, BuildSendsTheStartingSettingsOnce) {
    Harness h;
    ASSERT_EQ(h.outputs.size(), 1u);
    expectOutput(h.outputs[0], 0, 0, 3000, 500);
    EXPECT_EQ(h.outputs[0].time, -1.0);
    EXPECT_EQ(h.outputs[0].tag, -1);
    EXPECT_FALSE(h.controller->isInitialized());
    Harness silent({}, false);
    silent.step(0.0, 150);
    EXPECT_TRUE(silent.controller->isInitialized());
    EXPECT_TRUE(silent.outputs.empty());
}

// One step at the default settings (3000 us, gain 500) on a uniform image.
struct StepCase {
    const char* name;
    std::uint8_t value;
    int width;
    // The exposure and gain expected in the output that the step sends.
    std::uint32_t exposure, gain;
    int brightness;
    // Whether this single step leaves the controller initialized.
    bool initializes;
};

class FirstStep : public testing::TestWithParam<StepCase> {};

TEST_P(FirstStep, SendsTheWorkedSettings) {
    const StepCase& c = GetParam();
    Harness h;
    // The image is a square of width x width, so width 20 with the default 10-pixel margin leaves
    // no pixel to sample.
    const std::vector<std::uint8_t> image(static_cast<size_t>(c.width) * c.width, c.value);
    h.controller->process(2.5, c.width, c.width, image.data(), ColorFormat::GRAY, 0, 42, 0.0f, 0.0f);
    ASSERT_EQ(h.outputs.size(), 2u);
    // The error is the target minus the measured brightness: Mean100 gives 150 - 100 = 50.
    expectOutput(h.outputs[1], 150 - c.brightness, c.brightness, c.exposure, c.gain);
    EXPECT_EQ(h.outputs[1].time, 2.5);
    EXPECT_EQ(h.outputs[1].tag, 42);
    // NearTarget measures 141, an error of 9, which is below the tolerance of 10. It initializes
    // even though this same step still sends gain 506.
    EXPECT_EQ(h.controller->isInitialized(), c.initializes);
}

// At mean 100 the gain rises from 500 to 550 and the exposure is kept. A black frame moves the
// exposure to the 30000 maximum. A saturated frame drops the gain to its 100 minimum.
INSTANTIATE_TEST_SUITE_P(AutoExposure, FirstStep,
    testing::Values(StepCase{"Mean100", 100, 64, 3000, 550, 100, false}, StepCase{"Black", 0, 64, 30000, 500, 0, false},
        StepCase{"Saturated", 255, 64, 3000, 100, 255, false}, StepCase{"OnTarget", 150, 64, 3000, 500, 150, true},
        StepCase{"NearTarget", 141, 64, 3000, 506, 141, true},
        // No pixel inside the default 10-pixel margin: mean 0, too dark.
        StepCase{"NoSample", 200, 20, 30000, 500, 0, false}),
    [](const testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

// Parameters changed from the defaults, and the text the build fails with
// ("" when it builds).
struct BuildCase {
    const char* name;
    // Edits the default ParametersOdometry before build.
    std::function<void(odometry::ParametersOdometry&)> change;
    // The text that follows the "Quorvane error: " prefix.
    std::string error;
};

class Validation : public testing::TestWithParam<BuildCase> {};

TEST_P(Validation, RefusesWithTheMessageOrBuilds) {
    const BuildCase& c = GetParam();
    odometry::Parameters parameters;
    c.change(parameters.odometry);
    int calls = 0;
    // errorText returns the thrown error's text, or "<no error>" when the lambda returns.
    const std::string text =
        test::errorText([&] { util::AutoExposure::build(parameters, [&](const AutoExposureOutput&) { ++calls; }); });
    if (c.error.empty()) {
        EXPECT_EQ(text, "<no error>");
        // A successful build sends exactly one output and a refused one sends none, so validation
        // runs before the starting settings go out.
        EXPECT_EQ(calls, 1);
    } else {
        EXPECT_EQ(text, "Quorvane error: " + c.error);
        EXPECT_EQ(calls, 0);
    }
}

using P = odometry::ParametersOdometry;
INSTANTIATE_TEST_SUITE_P(AutoExposure, Validation,
    testing::Values(BuildCase{"Defaults", [](P&) {}, ""},
        BuildCase{"AllowedZero", [](P& p) { p.aeAllowedExposureValues = {0}; }, ""},
        BuildCase{"AllowedEmpty", [](P& p) { p.aeAllowedExposureValues = {}; }, ""},
        BuildCase{"AllowedListReplacesTheRange",
            [](P& p) {
                p.aeAllowedExposureValues = {5000, 1000, 3000};
                // A minimum above the maximum is accepted here because the allowed list takes over
                // the range.
                p.aeMinExposureTime = 4000;
                p.aeMaxExposureTime = 2000;
            },
            ""},
        BuildCase{"AllowedNotPositive",
            [](P& p) {
                p.aeAllowedExposureValues = {0, 1000};
                // The target 256 is also invalid, yet the allowed-list message is the one
                // reported, so that check runs first.
                p.aeTargetBrightness = 256;
            },
            "All values in 'aeAllowedExposureValues' must be positive."},
        BuildCase{"InitialNotAllowed",
            [](P& p) {
                p.aeAllowedExposureValues = {5000, 1000, 3000};
                // 2000 lies between listed values but is not itself listed.
                p.aeInitialExposureTime = 2000;
            },
            "Auto-exposure: aeInitialExposureTime (2000) must be included in aeAllowedExposureValues"},
        BuildCase{"Target255", [](P& p) { p.aeTargetBrightness = 255; }, ""},
        BuildCase{"Target256", [](P& p) { p.aeTargetBrightness = 256; },
            "Auto-exposure: invalid target brightness value 256 (0-255)"},
        BuildCase{"DampingLowest", [](P& p) { p.aeDampingFactor = 0.05f; }, ""},
        BuildCase{"DampingHighest", [](P& p) { p.aeDampingFactor = 1.0f; }, ""},
        BuildCase{"DampingTooLow", [](P& p) { p.aeDampingFactor = 0.04f; },
            "Auto-exposure: aeDampingFactor (0.040000) must be in interval (0.05, 1.0)"},
        BuildCase{"DampingTooHigh", [](P& p) { p.aeDampingFactor = 1.01f; },
            "Auto-exposure: aeDampingFactor (1.010000) must be in interval (0.05, 1.0)"},
        BuildCase{"DampingNaN", [](P& p) { p.aeDampingFactor = std::nanf(""); },
            "Auto-exposure: aeDampingFactor (nan) must be in interval (0.05, 1.0)"},
        BuildCase{"StrideZero", [](P& p) { p.aeStride = 0; }, "Auto-exposure: aeStride must be > 0"},
        BuildCase{"BrightFactorZero", [](P& p) { p.aeBrightFactor = 0.0f; },
            "Auto-exposure: aeBrightFactor (0.000000) must be > 0"},
        BuildCase{"ExposureRangeEqual",
            [](P& p) { p.aeMinExposureTime = p.aeMaxExposureTime = p.aeInitialExposureTime = 3000; }, ""},
        BuildCase{"ExposureRangeReversed", [](P& p) { p.aeMinExposureTime = 40000; },
            "Auto-exposure: aeMinExposureTime (40000) must be less than aeMaxExposureTime (30000)"},
        BuildCase{"GainRangeReversed", [](P& p) { p.aeMinGain = 900; },
            "Auto-exposure: aeMinGain (900) must be less than aeMaxGain (800)"},
        BuildCase{"GoodGainBelowRange", [](P& p) { p.aeMaxGoodGain = 50; },
            "Auto-exposure: aeMaxGoodGain (50) must be within range [aeMinGain (100), aeMaxGain (800)]"},
        BuildCase{"InitialExposureOutside", [](P& p) { p.aeInitialExposureTime = 40000; },
            "Auto-exposure: aeInitialExposureTime (40000) must be within range "
            "[aeMinExposureTime (1000), aeMaxExposureTime (30000)]"},
        BuildCase{"InitialGainOutside", [](P& p) { p.aeInitialGain = 900; },
            "Auto-exposure: aeInitialGain (900) must be within range [aeMinGain (100), aeMaxGain (800)]"},
        // Zero minimums count as 1: an exposure time or gain of 0 is refused.
        BuildCase{"ZeroMinimumExposure", [](P& p) { p.aeMinExposureTime = 0; }, ""},
        BuildCase{"ZeroExposure", [](P& p) { p.aeMinExposureTime = p.aeInitialExposureTime = 0; },
            "Auto-exposure: aeInitialExposureTime (0) must be within range "
            "[aeMinExposureTime (1), aeMaxExposureTime (30000)]"},
        BuildCase{"ZeroMaximumExposure", [](P& p) { p.aeMinExposureTime = p.aeMaxExposureTime = 0; },
            "Auto-exposure: aeMinExposureTime (1) must be less than aeMaxExposureTime (0)"},
        BuildCase{"ZeroGain", [](P& p) { p.aeMinGain = p.aeInitialGain = 0; },
            "Auto-exposure: aeInitialGain (0) must be within range [aeMinGain (1), aeMaxGain (800)]"}),
    [](const testing::TestParamInfo<BuildCase>& info) { return std::string(info.param.name); });

// Reported exposure is in seconds. 0.0005 s is 500 us, which is below the range and becomes 1000.
// 0.01 s is 10000 us, which is cut to 5000, the list's largest value. 0.002 s becomes 2000, which
// is in range but not on the list, and is still taken. Gain 123.9 is truncated to 123, and gain
// 900 passes unclamped above aeMaxGain 800. A negative exposure keeps the initial 3000.
TEST(AutoExposure, ReportedSettingsAreTakenAndClamped) {
    odometry::Parameters parameters;
    parameters.odometry.aeAllowedExposureValues = {5000, 1000, 3000};
    // (reported exposure in seconds, gain) -> settings in effect, shown by a
    // step on target that keeps them.
    const std::vector<std::tuple<float, float, std::uint32_t, std::uint32_t>> cases{
        {0.0005f, 123.9f, 1000, 123},  // below the range: its lower end
        {0.01f, 900.0f, 5000, 900},    // the list's extremes bound the range; gain unclamped
        {0.002f, 0.0f, 2000, 500},     // no gain reported: the current one stays
        {-1.0f, 200.0f, 3000, 200},
    };
    for (const auto& [exposure, gain, expectedExposure, expectedGain] : cases) {
        Harness h(parameters);
        // The frame is on target at 150, so the step sends the settings in effect without changing
        // them.
        h.step(0.0, 150, exposure, gain);
        ASSERT_EQ(h.outputs.size(), 2u);
        expectOutput(h.outputs[1], 0, 150, expectedExposure, expectedGain);
    }
}

// Reported values below 1 us and below gain 1, with zero minimums: every
// setting stays at least 1 and every later choice stays finite and in range.
TEST(AutoExposure, TinyReportedSettingsNeverReachZero) {
    odometry::Parameters parameters;
    parameters.odometry.aeMinExposureTime = 0;
    parameters.odometry.aeMinGain = 0;
    Harness h(parameters);
    // 1e-7 s is 0.1 us and gain 0.4; both come out as 1.
    h.step(0.0, 150, 1e-7f, 0.4f);
    expectOutput(h.outputs.back(), 0, 150, 1, 1);
    double time = 1.0;
    // Steps a second apart, alternating dark and bright frames, pass the settling wait after each
    // send.
    for (const std::uint8_t value : {0, 255, 255, 0, 100}) {
        h.step(time, value, 1e-7f, 0.4f);
        const auto& out = h.outputs.back();
        EXPECT_EQ(out.time, time);
        EXPECT_GE(out.exposureTimes[0], 1u);
        EXPECT_LE(out.exposureTimes[0], 30000u);
        EXPECT_GE(out.gains[0], 1u);
        EXPECT_LE(out.gains[0], 800u);
        time += 1.0;
    }
    // Too bright at the shortest exposure and lowest gain: nothing lower exists.
    Harness bright(parameters);
    bright.step(0.0, 255, 1e-7f, 0.4f);
    // The error is 150 - 255 = -105. The settings stay at 1 and 1 because there is nothing lower.
    expectOutput(bright.outputs.back(), -105, 255, 1, 1);
}

TEST(AutoExposure, SettlingStepsDoNothingUntilTheDeadline) {
    Harness h;
    h.step(1.0, 0);  // sends 30000 us, gain 500
    ASSERT_EQ(h.outputs.size(), 2u);
    // The deadline is the send time plus 0.15f widened to double, so the exact boundary is hit;
    // the step before it uses the next double below.
    const double deadline = 1.0 + static_cast<double>(0.15f);
    // Before the deadline (or at no time) a step neither measures nor throws
    // for an unsupported format.
    h.step(std::nextafter(deadline, 0.0), 0, 0.0f, 0.0f, ColorFormat::GRAY16);
    // A NaN time is skipped too, and no output is added.
    h.step(std::numeric_limits<double>::quiet_NaN(), 0, 0.0f, 0.0f, ColorFormat::GRAY16);
    EXPECT_EQ(h.outputs.size(), 2u);
    // At the deadline the sent settings are in effect: only the gain can rise.
    h.step(deadline, 0);
    ASSERT_EQ(h.outputs.size(), 3u);
    // At the 30000 maximum exposure only the gain can move, and it goes to its 800 maximum for a
    // black frame.
    expectOutput(h.outputs[2], 150, 0, 30000, 800);
    // Once past the deadline the frame is measured, so the 16-bit format now throws.
    EXPECT_EQ(test::errorText([&] { h.step(deadline + 1.0, 0, 0.0f, 0.0f, ColorFormat::GRAY16); }),
        "Quorvane error: Auto-exposure: Unsupported color format: 7");
}

TEST(AutoExposure, InitializedControllerAdjustsOnlyBeyondTheTolerance) {
    Harness h;
    // Mean 145 is an error of 5, within tolerance, so the first step initializes.
    h.step(0.0, 145);
    ASSERT_TRUE(h.controller->isInitialized());
    const size_t sent = h.outputs.size();
    double time = 1.0;
    // Errors of 9, -9, 0 and 5 all stay below 10 and send nothing. The times are 2, 3, 4 and 5.
    for (const std::uint8_t value : {141, 159, 150, 145}) h.step(time += 1.0, value);
    EXPECT_EQ(h.outputs.size(), sent);
    h.step(500.0, 140);  // error 10 reaches the tolerance
    ASSERT_EQ(h.outputs.size(), sent + 1);
    EXPECT_EQ(h.outputs.back().brightnessError, 10);
    h.step(600.0, 0);  // never goes back to uninitialised
    EXPECT_TRUE(h.controller->isInitialized());
}

// Times (seconds) of the steps that print the initialisation warning, for a
// controller without callback fed a black image every half second for 25 s.
struct WarningCase {
    const char* name;
    // Sets aeWaitForInitialization.
    bool wait;
    std::uint8_t value;
    // Times of the steps expected to print the warning.
    std::vector<double> warned;
};

class InitializationWarning : public testing::TestWithParam<WarningCase> {};

// A black frame never initializes the controller: with waiting on, the warning comes at 10.5 s and
// again at 21.5 s, and with waiting off it never comes. A frame at 150 initializes at once, so no
// warning follows.
TEST_P(InitializationWarning, RepeatsAboutEveryTenSeconds) {
    const WarningCase& c = GetParam();
    odometry::Parameters parameters;
    parameters.odometry.aeWaitForInitialization = c.wait;
    Harness h(parameters, false);
    std::vector<double> warned;
    for (double t = 0.0; t <= 25.0; t += 0.5) {
        // Stderr is captured around each step so that any warning is tied to that step's time.
        testing::internal::CaptureStderr();
        h.step(t, c.value);
        const std::string text = testing::internal::GetCapturedStderr();
        if (text.empty()) continue;
        EXPECT_EQ(text, "Quorvane WARN: Auto-exposure has not finished initializing in 10s.\n");
        warned.push_back(t);
    }
    EXPECT_EQ(warned, c.warned);
}

INSTANTIATE_TEST_SUITE_P(AutoExposure, InitializationWarning,
    testing::Values(WarningCase{"Waiting", true, 0, {10.5, 21.5}}, WarningCase{"NotWaiting", false, 0, {}},
        WarningCase{"Initialized", true, 150, {}}),
    [](const testing::TestParamInfo<WarningCase>& info) { return std::string(info.param.name); });

// Three steps give three timing frames, including the settling step that does no measuring.
TEST(AutoExposure, EveryStepOpensATimingFrame) {
    util::enableGlobalTimingStats(false);
    {
        Harness h;
        h.step(0.0, 0);
        h.step(0.01, 0);  // settling
        h.step(1.0, 0);
    }
    EXPECT_EQ(util::globalTimingStats(util::GlobalTiming::AUTO_EXPOSURE)->snapshot().frameCount, 3.0);
    // With the collector disabled, a step must still run without one.
    util::disableGlobalTimingStats();
    Harness h;
    h.step(0.0, 0);  // no collector: nothing to tell
}

}  // namespace
