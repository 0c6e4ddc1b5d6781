// The synthetic stereo-inertial sequence fed entirely through the engine's
// public inputs gives the same trajectory as the reference run straight
// through odometry::Control, bit for bit, with processing on the caller's
// thread: the front door adds nothing to the computation.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/control_run.hpp"
#include "common/generated_sequence.hpp"
#include "common/photos.hpp"
#include "common/test_data.hpp"
#include "evaluation/end_to_end_settings.hpp"
#include "evaluation/engine_run.hpp"
#include "evaluation/sequence_input.hpp"
#include "evaluation/trajectory_error.hpp"
#include "simulation/room.hpp"
#include "simulation/sequence.hpp"
#include "util/files.hpp"

namespace {

TEST(EngineSequence, StereoThroughThePublicInputsMatchesControlBitForBit) {
    QUORVANE_REQUIRE_TEST_DATA(test::photosAvailable(), "OpenCV sample images");
    const test::GeneratedSequence sequence = test::generatedEndToEndSequence(8, 3);
    const auto& input = sequence.input;
    const evaluation::RunResult control = test::runControl(*input, test::endToEndParameters());
    const evaluation::RunResult engine = evaluation::runEngine(*input, {evaluation::endToEndConfiguration()});

    ASSERT_EQ(engine.frames.size(), control.frames.size());
    int tracking = 0;
    int differing = 0;
    for (std::size_t k = 0; k < engine.frames.size(); ++k) {
        const evaluation::FrameResult& a = control.frames[k];
        const evaluation::FrameResult& b = engine.frames[k];
        const bool same = a.hasOutput == b.hasOutput && a.status == b.status && a.world_p_imu == b.world_p_imu &&
            a.world_q_imu == b.world_q_imu;
        if (!same) {
            ++differing;
            ADD_FAILURE() << "frame " << k << ": " << a.world_p_imu.transpose() << " | " << b.world_p_imu.transpose();
        }
        tracking += b.hasOutput && b.status == quorvane::TrackingStatus::TRACKING;
        if (differing > 3) break;
    }
    EXPECT_EQ(differing, 0);
    EXPECT_GT(tracking, static_cast<int>(engine.frames.size()) * 3 / 4) << evaluation::statusSequence(engine);
}

}  // namespace
