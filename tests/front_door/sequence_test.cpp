// The synthetic stereo-inertial sequence fed entirely through the engine's
// public inputs gives the same trajectory as the evaluation run through
// odometry::Control, bit for bit, with processing on the caller's thread.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/test_data.hpp"
#include "evaluation/engine_run.hpp"
#include "evaluation/odometry_run.hpp"
#include "evaluation/sequence_input.hpp"
#include "evaluation/trajectory_error.hpp"
#include "simulation/camera_rig.hpp"
#include "simulation/room.hpp"
#include "simulation/sequence.hpp"
#include "util/files.hpp"

namespace {

bool photosAvailable() { return util::fileExists(std::string(simulation::kDefaultPhotoDirectory) + "/graf1.png"); }

TEST(EngineSequence, StereoThroughThePublicInputsMatchesControlBitForBit) {
    QUORVANE_REQUIRE_TEST_DATA(photosAvailable(), "OpenCV sample images");
    const auto generator = simulation::SequenceGenerator::build(evaluation::endToEndSequence(8, 3));
    const auto input = evaluation::SequenceInput::fromGenerator(*generator, 4);
    const evaluation::RunResult control = evaluation::runOdometry(*input, evaluation::endToEndParameters());
    const evaluation::RunResult engine = evaluation::runEngine(
        *input, simulation::calibrationJson(generator->parameters().cameras), evaluation::endToEndConfiguration());

    ASSERT_EQ(engine.frames.size(), control.frames.size());
    int tracking = 0;
    int differing = 0;
    for (std::size_t k = 0; k < engine.frames.size(); ++k) {
        const evaluation::FrameResult& a = control.frames[k];
        const evaluation::FrameResult& b = engine.frames[k];
        const bool same = a.hasOutput == b.hasOutput && (!a.hasOutput || (a.status == 2) == (b.status == 2)) &&
            a.world_p_imu == b.world_p_imu && a.imu_q_world == b.imu_q_world;
        if (!same) {
            ++differing;
            ADD_FAILURE() << "frame " << k << ": " << a.world_p_imu.transpose() << " | " << b.world_p_imu.transpose();
        }
        tracking += b.hasOutput && b.status == 2;
        if (differing > 3) break;
    }
    EXPECT_EQ(differing, 0);
    EXPECT_GT(tracking, static_cast<int>(engine.frames.size()) * 3 / 4) << evaluation::statusSequence(engine);
}

}  // namespace
