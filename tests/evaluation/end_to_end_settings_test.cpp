// The main program's SLAM settings reach the parameter record under the keys
// it gives them: a misspelt key would be ignored and the runs would measure
// the defaults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "evaluation/end_to_end_settings.hpp"
#include "parameters/parameter_loading.hpp"
#include "parameters/parameters.hpp"

namespace {

// The YAML text is appended to the base end-to-end configuration, so an empty string yields that
// configuration's values rather than the record's bare defaults.
odometry::Parameters loaded(const std::string& yaml) {
    odometry::Parameters parameters;
    odometry::loadParametersFromYamlTexts(parameters, {evaluation::endToEndConfiguration() + yaml});
    return parameters;
}

TEST(EndToEndSlamSettings, BehindTheFilterAndBehindTheWindow) {
    // These are the base values that the window variant must keep.
    const odometry::Parameters defaults = loaded("");
    const odometry::Parameters filter = loaded(evaluation::endToEndSlamConfiguration(false));
    EXPECT_TRUE(filter.slam.useSlam);
    EXPECT_FALSE(filter.slam.slamThread);
    EXPECT_EQ(filter.slam.reRecognitionMinReprojectionMatches, 40);
    EXPECT_EQ(filter.slam.reRecognitionMinInliers, 40);
    EXPECT_TRUE(filter.slam.enableSlamFeedback);
    EXPECT_EQ(filter.slam.slamFeedbackMode, 5);
    EXPECT_EQ(filter.odometry.alignmentUpdateThreshold, 0.005);
    EXPECT_TRUE(filter.slam.finalGlobalBundleAdjustment);
    EXPECT_EQ(filter.slam.lostFramesLimit, 10);
    // This check shows the feedback mode of 5 comes from the settings, so the filter checks cannot
    // pass on defaults alone.
    EXPECT_NE(defaults.slam.slamFeedbackMode, 5) << "the settings change what the defaults hold";

    // The window variant switches on SLAM without the thread but leaves re-recognition, feedback,
    // the alignment threshold and the lost-frame limit at the base values.
    const odometry::Parameters window = loaded(evaluation::endToEndSlamConfiguration(true));
    EXPECT_TRUE(window.slam.useSlam);
    EXPECT_FALSE(window.slam.slamThread);
    EXPECT_EQ(window.slam.reRecognitionMinInliers, defaults.slam.reRecognitionMinInliers);
    EXPECT_EQ(window.slam.enableSlamFeedback, defaults.slam.enableSlamFeedback);
    EXPECT_EQ(window.odometry.alignmentUpdateThreshold, defaults.odometry.alignmentUpdateThreshold);
    EXPECT_EQ(window.slam.lostFramesLimit, defaults.slam.lostFramesLimit);
}

}  // namespace
