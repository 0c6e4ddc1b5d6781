// The filter with the SLAM feeding its results back: feedback changes the
// estimate, never the status. Outputs report TRACKING from the same frame as
// the filter alone's, not only once the SLAM has tracked in its map.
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

int firstTracking(const evaluation::RunResult& run) {
    for (std::size_t k = 0; k < run.frames.size(); ++k) {
        if (run.frames[k].hasOutput && run.frames[k].status == quorvane::TrackingStatus::TRACKING) {
            return static_cast<int>(k);
        }
    }
    return -1;
}

TEST(SlamFeedbackStatus, TrackingFromTheSameFrameAsWithoutFeedback) {
    QUORVANE_REQUIRE_TEST_DATA(test::photosAvailable(), "OpenCV sample images");
    const test::GeneratedSequence sequence = test::generatedEndToEndSequence(4, 1);
    const auto& input = sequence.input;
    odometry::Parameters parameters = test::endToEndParameters();
    parameters.slam.useSlam = true;
    parameters.slam.slamThread = false;
    const evaluation::RunResult plain = test::runControl(*input, parameters);
    const int expected = firstTracking(plain);
    ASSERT_GE(expected, 0) << evaluation::statusSequence(plain);
    for (const int mode : {2, 5}) {
        SCOPED_TRACE(mode);
        parameters.slam.enableSlamFeedback = true;
        parameters.slam.slamFeedbackMode = mode;
        const evaluation::RunResult fed = test::runControl(*input, parameters);
        EXPECT_EQ(firstTracking(fed), expected) << evaluation::statusSequence(fed);
        int notTracking = 0;
        for (std::size_t k = static_cast<std::size_t>(expected); k < fed.frames.size(); ++k) {
            notTracking += fed.frames[k].status != quorvane::TrackingStatus::TRACKING;
        }
        EXPECT_EQ(notTracking, 0) << evaluation::statusSequence(fed);
    }
}

}  // namespace slam_feedback_status_test
