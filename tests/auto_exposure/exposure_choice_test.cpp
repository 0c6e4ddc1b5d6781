/*
 * Unit-tests the helpers the controller is built from. brightnessRatios turns a mean brightness
 * into two wanted ratios, collectCandidateExposures lists exposure times to try, chooseSettings
 * picks an exposure and gain from them by score, scoreSettings rates one candidate,
 * nearestAllowedIndex snaps a time to the allowed list, and measureBrightness samples an image.
 * Most cases use default parameters, taken from odometry::Parameters, whose odometry part converts
 * to ae::Settings.
 */
#include "auto_exposure/exposure_choice.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/error_text.hpp"

namespace {

namespace ae = util::auto_exposure;
using quorvane::ColorFormat;
using Exposures = std::vector<std::uint32_t>;

// Default ParametersOdometry converts to ae::Settings.
ae::Settings defaults() { return odometry::Parameters().odometry; }

// Worked cases at the default settings, current exposure 3000 us and gain 500.
struct ChoiceCase {
    const char* name;
    std::uint8_t mean;
    // The two ratios brightnessRatios is expected to return.
    float first, second;
    std::uint32_t exposure, gain;
    // The score of the chosen pair, compared exactly.
    float score;
};

class ChoiceAtDefaults : public testing::TestWithParam<ChoiceCase> {};

TEST_P(ChoiceAtDefaults, GivesTheStatedRatiosSettingsAndScore) {
    const ChoiceCase& c = GetParam();
    const auto settings = defaults();
    const auto ratios = ae::brightnessRatios(settings, c.mean);
    EXPECT_FLOAT_EQ(ratios.first, c.first);
    EXPECT_FLOAT_EQ(ratios.second, c.second);
    Exposures candidates;
    // With no allowed list the candidates come from the exposure range around 3000.
    ae::collectCandidateExposures(settings, {}, 3000, candidates);
    const auto choice = ae::chooseSettings(settings, ratios, 3000, 500, candidates);
    EXPECT_EQ(choice.exposure, c.exposure);
    EXPECT_EQ(choice.gain, c.gain);
    EXPECT_EQ(choice.score, c.score);
}

// The chosen change follows the second ratio: 500 x 1.1 = 550 gain, 3000 x 10 = 30000 us, and 500
// x 0.2 = 100 gain. On target both ratios are 1 and the score is 0.
INSTANTIATE_TEST_SUITE_P(AutoExposure, ChoiceAtDefaults,
    testing::Values(ChoiceCase{"Mean100", 100, 1.5f, 1.1f, 3000, 550, 12501.2129f},
        ChoiceCase{"Black", 0, 2.8f, 10.0f, 30000, 500, 11000.375f},
        ChoiceCase{"Saturated", 255, 0.84f, 0.2f, 3000, 100, 13501.7754f},
        ChoiceCase{"OnTarget", 150, 1.0f, 1.0f, 3000, 500, 0.0f}),
    [](const testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

struct CandidateCase {
    const char* name;
    Exposures allowed;
    std::uint32_t exposure;
    Exposures expected;
};

class Candidates : public testing::TestWithParam<CandidateCase> {};

TEST_P(Candidates, ScaleOutwardWithinTheRange) {
    const CandidateCase& c = GetParam();
    auto settings = defaults();
    if (!c.allowed.empty()) {
        settings.aeMinExposureTime = c.allowed.front();
        settings.aeMaxExposureTime = c.allowed.back();
    }
    // The vector is expected to be replaced, not appended to.
    Exposures candidates{1, 2, 3};  // stale entries from an earlier step
    ae::collectCandidateExposures(settings, c.allowed, c.exposure, candidates);
    EXPECT_EQ(candidates, c.expected);
}

INSTANTIATE_TEST_SUITE_P(AutoExposure, Candidates,
    testing::Values(CandidateCase{"Free", {}, 3000, {3000, 3300, 2727, 4500, 2000, 6000, 1500, 15000, 1000, 30000}},
        CandidateCase{"AtMinimum", {}, 1000, {1000, 1100, 1500, 2000, 5000, 10000, 30000}},
        CandidateCase{"AtMaximum", {}, 30000, {30000, 27273, 20000, 15000, 6000, 3000, 1000}},
        CandidateCase{"Allowed", {1000, 3000, 5000, 10000}, 3000, {3000, 1000, 5000, 10000}},
        // A reported time that is not allowed: its nearest allowed value (1000)
        // is not a candidate itself.
        CandidateCase{"AllowedOffList", {1000, 3000, 5000, 10000}, 1200, {1200, 3000, 5000, 10000}},
        CandidateCase{"AllowedDoubling", {100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600, 51200}, 1600,
            {1600, 800, 3200, 6400, 400, 12800, 200, 25600, 100, 51200}},
        // Dense low values: the scaled time's nearest allowed value lies
        // further out than the next one, so the upward side jumps to it.
        CandidateCase{"AllowedJump", {1000, 1100, 1200, 1300, 1400, 1500, 2000, 5000}, 1000,
            {1000, 1100, 1200, 1500, 2000, 5000}}),
    [](const testing::TestParamInfo<CandidateCase>& info) { return std::string(info.param.name); });

// 2000 is halfway between 1000 and 3000 and gives index 0, while 4000 gives index 2, so ties go to
// the lower index. An exact 3000 picks the first duplicate, values outside the list go to an end,
// and a one-element list gives 0.
TEST(AutoExposure, NearestAllowedIndexTiesGoLow) {
    const Exposures list{1000, 3000, 3000, 5000};
    const std::vector<std::pair<float, std::size_t>> cases{{0.0f, 0}, {1000.0f, 0}, {1999.0f, 0}, {2000.0f, 0},
        {2001.0f, 1}, {3000.0f, 1}, {4000.0f, 2}, {4001.0f, 3}, {9000.0f, 3}};
    for (const auto& [value, index] : cases) {
        EXPECT_EQ(ae::nearestAllowedIndex(list, value), index) << value;
    }
    EXPECT_EQ(ae::nearestAllowedIndex({7}, 100.0f), 0u);
}

// With the dark threshold at -1, mean 0 still gives 2.8 and 10, and mean 1 gives 150 / 1 = 150 as
// the first ratio.
TEST(AutoExposure, RatiosStayFiniteForAZeroMeanWithANegativeDarkThreshold) {
    auto settings = defaults();
    settings.aeDarkThreshold = -1;
    const auto ratios = ae::brightnessRatios(settings, 0);
    EXPECT_FLOAT_EQ(ratios.first, 2.8f);
    EXPECT_FLOAT_EQ(ratios.second, 10.0f);
    EXPECT_FLOAT_EQ(ae::brightnessRatios(settings, 1).first, 150.0f);
}

// An unchanged pair scores 0. A shorter exposure when brighter is wanted scores -1. 12000 is 4
// times, well beyond 1.5 and 1.1, and also scores -1. 4500 is exactly 1.5 times and scores above
// 0.
TEST(AutoExposure, ScoreRefusesCandidatesThatDoNotCorrect) {
    const auto settings = defaults();
    const ae::BrightnessRatios brighter{1.5f, 1.1f};
    EXPECT_EQ(ae::scoreSettings(settings, brighter, 3000, 500, 3000, 500), 0.0f);
    EXPECT_EQ(ae::scoreSettings(settings, brighter, 3000, 500, 2000, 500), -1.0f);
    // Overshooting past twice the wanted change corrects neither ratio.
    EXPECT_EQ(ae::scoreSettings(settings, brighter, 3000, 500, 12000, 500), -1.0f);
    EXPECT_GT(ae::scoreSettings(settings, brighter, 3000, 500, 4500, 500), 0.0f);
}

// Brightness statistic: an image whose sampled pixels (every aeStride-th
// pixel from the margin on) hold one value and all others another.
struct MeasureCase {
    const char* name;
    ColorFormat format;
    int channels;
    std::vector<std::uint8_t> sampled;  // bytes of a sampled pixel
    int expected;
};

class Measure : public testing::TestWithParam<MeasureCase> {};

TEST_P(Measure, ReadsOnlyTheSampledPixels) {
    const MeasureCase& c = GetParam();
    // Odd sizes together with margin 4, step 3 and 5 padding bytes test the grid and stride
    // arithmetic.
    const int width = 47, height = 33, margin = 4, step = 3, padding = 5;
    auto settings = defaults();
    settings.aeImageMargin = margin;
    settings.aeStride = step;
    // Stride 0 means rows are packed at width x channels bytes; the other stride adds the padding
    // at the end of each row.
    for (const int stride : {0, width * c.channels + padding}) {
        const int rowBytes = stride > 0 ? stride : width * c.channels;
        // Unsampled bytes are 255, so any read off the grid would shift the result.
        std::vector<std::uint8_t> image(static_cast<size_t>(rowBytes) * height, 255);
        for (int y = margin; y < height - margin; y += step) {
            for (int x = margin; x < width - margin; x += step) {
                for (int k = 0; k < c.channels; ++k) {
                    image[static_cast<size_t>(y) * rowBytes + x * c.channels + k] = c.sampled[k];
                }
            }
        }
        EXPECT_EQ(ae::measureBrightness(settings, width, height, image.data(), c.format, stride), c.expected)
            << "stride " << stride;
    }
}

// The BGR bytes reversed give the same 60 as RGB. Rgba still gives 60 with alpha 255, so the alpha
// byte does not count.
INSTANTIATE_TEST_SUITE_P(AutoExposure, Measure,
    testing::Values(MeasureCase{"Gray", ColorFormat::GRAY, 1, {77}, 77},
        MeasureCase{"Rgb", ColorFormat::RGB, 3, {30, 60, 91}, 60},
        MeasureCase{"Bgr", ColorFormat::BGR, 3, {91, 60, 30}, 60},
        MeasureCase{"Rgba", ColorFormat::RGBA, 4, {30, 60, 91, 255}, 60},
        MeasureCase{"Bgra", ColorFormat::BGRA, 4, {0, 0, 2, 0}, 0}),
    [](const testing::TestParamInfo<MeasureCase>& info) { return std::string(info.param.name); });

// The mean 10.75 is truncated to 10.
TEST(AutoExposure, MeasureTruncatesTheMeanAndHandlesEmptyInteriors) {
    auto settings = defaults();
    settings.aeImageMargin = 0;
    settings.aeStride = 1;
    const std::vector<std::uint8_t> pixels{10, 11, 11, 11};  // mean 10.75
    EXPECT_EQ(ae::measureBrightness(settings, 2, 2, pixels.data(), ColorFormat::GRAY, 0), 10);
    // A negative margin counts as 0.
    settings.aeImageMargin = -3;
    EXPECT_EQ(ae::measureBrightness(settings, 2, 2, pixels.data(), ColorFormat::GRAY, 0), 10);

    const auto defaultSettings = defaults();
    const std::vector<std::uint8_t> small(20 * 20, 200);
    // A margin of 10 on a 20x20 image leaves nothing to sample, and the result is 0.
    EXPECT_EQ(ae::measureBrightness(defaultSettings, 20, 20, small.data(), ColorFormat::GRAY, 0), 0);
    // Null data returns 0 for a valid size and GRAY.
    EXPECT_EQ(ae::measureBrightness(defaultSettings, 640, 480, nullptr, ColorFormat::GRAY, 0), 0);
    // The format is refused even when no pixel would be sampled.
    EXPECT_EQ(
        test::errorText([&] { ae::measureBrightness(defaultSettings, 20, 20, small.data(), ColorFormat::GRAY16, 0); }),
        "Quorvane error: Auto-exposure: Unsupported color format: 7");
}

}  // namespace
