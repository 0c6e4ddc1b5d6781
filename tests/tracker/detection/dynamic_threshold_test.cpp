/*
 * Tests DynamicThreshold's four variants, each built by its own factory from the parameters. A
 * fresh threshold equals its scale, and each update() moves an integer-like power up or down by a
 * fixed step, depending on the measurement against a target, within clamps, giving scale *
 * base^power. The parameterised table mirrors each variant's scale and base and lists the power
 * expected after a run of equal measurements. The standalone tests trace single steps and the
 * settled values of the FAST and optical flow thresholds.
 */
#include "tracker/detection/dynamic_threshold.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using tracker::DynamicThreshold;

TEST(DynamicThreshold, FreshValueEqualsScaleForEveryVariant) {
    odometry::Parameters p;
    p.odometry.visualUpdateNoiseStd = 2.5;
    // The visual-update scale is visualUpdateNoiseStd itself; the feature-distance scale is the
    // height argument, 720, times minFeatureDistanceFraction.
    EXPECT_EQ(DynamicThreshold::buildForVisualUpdate(p.odometry)->value(), 2.5f);
    EXPECT_EQ(DynamicThreshold::buildForFeatureDistance(1280, 720, p.tracker)->value(),
        static_cast<float>(720 * p.tracker.minFeatureDistanceFraction));
    EXPECT_EQ(DynamicThreshold::buildForFast(p.tracker)->value(), 10.0f);
    EXPECT_EQ(DynamicThreshold::buildForOpticalFlow(p.tracker)->value(), 0.001f);
}

// Each row: the threshold after a run of equal measurements, from the table of
// constants (scale, base, clamps) evaluated in single precision.
struct MeasurementRun {
    const char* name;
    int variant;  // 0 visual update, 1 feature distance, 2 FAST, 3 optical flow
    float measured;
    int count;
    // The net power after count updates, after clamping.
    float expectedPower;
};

class DynamicThresholdRuns : public ::testing::TestWithParam<MeasurementRun> {};

TEST_P(DynamicThresholdRuns, FollowsTableOfConstants) {
    const MeasurementRun& run = GetParam();
    odometry::Parameters p;
    std::unique_ptr<DynamicThreshold> t;
    float scale = 0, base = 0;
    switch (run.variant) {
        case 0:
            t = DynamicThreshold::buildForVisualUpdate(p.odometry);
            scale = 2.5f, base = 1.02f;
            break;
        case 1:
            t = DynamicThreshold::buildForFeatureDistance(640, 480, p.tracker);
            // Scale uses the height, 480, not the width.
            scale = static_cast<float>(480 * p.tracker.minFeatureDistanceFraction), base = 1.3f;
            break;
        case 2:
            t = DynamicThreshold::buildForFast(p.tracker);
            scale = 10.0f, base = 1.02f;
            break;
        default: t = DynamicThreshold::buildForOpticalFlow(p.tracker); scale = 0.001f, base = 1.1f;
    }
    float last = 0;
    for (int i = 0; i < run.count; ++i) last = t->update(run.measured);
    // Everything is computed in single precision, so EXPECT_EQ can demand equality rather than
    // nearness.
    const float expected = scale * std::pow(base, run.expectedPower);
    EXPECT_EQ(last, expected);
    EXPECT_EQ(t->value(), expected);
}

const float kNaNf = std::numeric_limits<float>::quiet_NaN();

// Worked cases: visual update with 0 below its target of 1 steps -1 three times to -3, and a
// measurement at the target steps up, 2 runs to 2. Feature distance at its target of 200 steps
// +0.5 twice to 1. FAST at 150, below 200, reaches -30 after 30 runs. A NaN measurement moves
// FAST's power up, like a measurement at the target. Optical flow at 1.0, above 0.95, reaches 100
// and stays there at 130 runs.
INSTANTIATE_TEST_SUITE_P(Table, DynamicThresholdRuns,
    ::testing::Values(
        // Visual update: target 1, steps -1/+1, clamps [-50, 20].
        MeasurementRun{"VisualUpdateNoRejection", 0, 0.0f, 3, -3.0f},
        MeasurementRun{"VisualUpdateLowerClamp", 0, 0.0f, 80, -50.0f},
        MeasurementRun{"VisualUpdateUpperClamp", 0, 5.0f, 40, 20.0f},
        MeasurementRun{"VisualUpdateAtTargetStepsUp", 0, 1.0f, 2, 2.0f},
        // Feature distance: target maxTracks 200, steps -1/+0.5, clamps [-5, 5].
        MeasurementRun{"FeatureDistanceTwoAbove", 1, 200.0f, 2, 1.0f},
        MeasurementRun{"FeatureDistanceUpperClamp", 1, 500.0f, 30, 5.0f},
        MeasurementRun{"FeatureDistanceLowerClamp", 1, 10.0f, 30, -5.0f},
        // FAST: target 200, clamps [-30, 30].
        MeasurementRun{"FastThirtyBelow", 2, 150.0f, 30, -30.0f},
        MeasurementRun{"FastClampedBelow", 2, 0.0f, 45, -30.0f}, MeasurementRun{"FastNaNStepsUp", 2, kNaNf, 3, 3.0f},
        // Optical flow: target 0.95, clamps [-20, 100].
        MeasurementRun{"OpticalFlowFullTracking", 3, 1.0f, 100, 100.0f},
        MeasurementRun{"OpticalFlowPastClamp", 3, 1.0f, 130, 100.0f},
        MeasurementRun{"OpticalFlowLowerClamp", 3, 0.5f, 25, -20.0f}),
    [](const ::testing::TestParamInfo<MeasurementRun>& info) { return std::string(info.param.name); });

TEST(DynamicThreshold, FeatureDistanceStepsHalfUpAndOneDown) {
    odometry::Parameters p;
    std::unique_ptr<DynamicThreshold> t = DynamicThreshold::buildForFeatureDistance(640, 480, p.tracker);
    const float scale = t->value();
    // Trace: 200 is at the target, +0.5; 201 is above, +0.5, power 1; 199 is below, -1, power 0,
    // back to scale.
    t->update(200.0f);
    EXPECT_EQ(t->update(201.0f), scale * std::pow(1.3f, 1.0f));
    EXPECT_EQ(t->update(199.0f), scale);
}

TEST(DynamicThreshold, FastThresholdSettlesAtSix) {
    odometry::Parameters p;
    std::unique_ptr<DynamicThreshold> t = DynamicThreshold::buildForFast(p.tracker);
    // Thirty-one updates below 200 pass the -30 clamp: 10 * 1.02^-30 = 10 / 1.811, about 5.52,
    // which rounds to 6.
    for (int i = 0; i < 31; ++i) t->update(199.0f);
    EXPECT_NEAR(t->value(), 5.52f, 0.01f);
    EXPECT_EQ(static_cast<int>(std::roundf(t->value())), 6);
}

TEST(DynamicThreshold, OpticalFlowClampReachesAbout13Point8) {
    odometry::Parameters p;
    std::unique_ptr<DynamicThreshold> t = DynamicThreshold::buildForOpticalFlow(p.tracker);
    // A hundred updates above 0.95 reach the clamp at 100: 0.001 * 1.1^100 is about 0.001 * 13781,
    // or 13.78.
    for (int i = 0; i < 100; ++i) t->update(1.0f);
    EXPECT_NEAR(t->value(), 13.78f, 0.01f);
}

}  // namespace
