// The filter with the SLAM feeding its results back: the session counts as
// initialised from the first such result on, so its outputs report
// tracking instead of staying in the initialising status for the whole run.
#include <gtest/gtest.h>

#include <string>

#include "common/control_run.hpp"
#include "common/generated_sequence.hpp"
#include "common/photos.hpp"
#include "common/test_data.hpp"
#include "evaluation/end_to_end_settings.hpp"
#include "evaluation/sequence_input.hpp"
#include "simulation/room.hpp"
#include "simulation/sequence.hpp"
#include "util/files.hpp"

namespace slam_feedback_status_test {

TEST(SlamFeedbackStatus, TheFirstFedBackResultInitialisesTheSession) {
    QUORVANE_REQUIRE_TEST_DATA(test::photosAvailable(), "OpenCV sample images");
    const test::GeneratedSequence sequence = test::generatedEndToEndSequence(4, 1);
    const auto& input = sequence.input;
    odometry::Parameters parameters = test::endToEndParameters();
    parameters.slam.useSlam = true;
    parameters.slam.slamThread = false;
    parameters.slam.enableSlamFeedback = true;
    parameters.slam.slamFeedbackMode = 5;
    const evaluation::RunResult run = test::runControl(*input, parameters);
    ASSERT_FALSE(run.frames.empty());
    EXPECT_EQ(run.frames.front().status, quorvane::TrackingStatus::INIT) << "before any SLAM result";
    EXPECT_EQ(run.frames.back().status, quorvane::TrackingStatus::TRACKING) << evaluation::statusSequence(run);
}

}  // namespace slam_feedback_status_test
