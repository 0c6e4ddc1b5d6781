// The odometry end to end on a 20 s synthetic stereo-inertial sequence with
// the default noise levels, fed through Control's inputs: it reaches TRACKING
// within 2 s, is never lost, its aligned trajectory error stays below 0.3 %
// of the distance travelled (RMS) and 0.4 % (maximum), and a second run gives
// the same trajectory bit for bit. Seeds 1 to 4 give 0.08 % to 0.11 % (RMS)
// and 0.18 % to 0.21 % (maximum), the same at every kernel level. The suite
// runs as one process (see its CMakeLists.txt), so the sequence is rendered
// and run once per test run.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "common/test_data.hpp"
#include "evaluation/odometry_run.hpp"
#include "evaluation/sequence_input.hpp"
#include "evaluation/trajectory_error.hpp"
#include "simulation/room.hpp"
#include "simulation/sequence.hpp"
#include "util/files.hpp"

namespace {

class EndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!util::fileExists(std::string(simulation::kDefaultPhotoDirectory) + "/graf1.png")) return;
        generator_ = simulation::SequenceGenerator::build(evaluation::endToEndSequence(20, 1)).release();
        input_ = evaluation::SequenceInput::fromGenerator(*generator_, 4).release();
        run_ = new evaluation::RunResult(evaluation::runOdometry(*input_, evaluation::endToEndParameters()));
    }
    static void TearDownTestSuite() {
        delete run_;
        delete input_;
        delete generator_;
        run_ = nullptr;
        input_ = nullptr;
        generator_ = nullptr;
    }
    void SetUp() override { QUORVANE_REQUIRE_TEST_DATA(generator_ != nullptr, "OpenCV sample images"); }

    static simulation::SequenceGenerator* generator_;
    static evaluation::SequenceInput* input_;
    static evaluation::RunResult* run_;
};

simulation::SequenceGenerator* EndToEnd::generator_ = nullptr;
evaluation::SequenceInput* EndToEnd::input_ = nullptr;
evaluation::RunResult* EndToEnd::run_ = nullptr;

TEST_F(EndToEnd, TracksWithinTwoSecondsAndIsNeverLost) {
    const evaluation::RunResult& run = *run_;
    ASSERT_EQ(run.frames.size(), 400u);
    double firstTracking = -1;
    for (const evaluation::FrameResult& frame : run.frames) {
        if (frame.hasOutput && frame.status == odometry::STATUS_TRACKING && firstTracking < 0) {
            firstTracking = frame.time;
        }
        EXPECT_NE(frame.status, odometry::STATUS_LOST) << "lost at " << frame.time;
        if (firstTracking >= 0) {
            EXPECT_TRUE(frame.hasOutput) << frame.time;
        }
    }
    EXPECT_GE(firstTracking, 0) << evaluation::statusSequence(run);
    EXPECT_LE(firstTracking, 2.0) << evaluation::statusSequence(run);
    std::printf("status sequence: %s\n", evaluation::statusSequence(run).c_str());
}

TEST_F(EndToEnd, AlignedErrorIsWithinAFractionOfTheDistance) {
    const evaluation::AlignedError error = evaluation::alignedTrajectoryError(*run_, *input_);
    const double distance = input_->pathLength();
    EXPECT_GT(error.poses, 390);
    EXPECT_GT(distance, 10.0);
    EXPECT_LT(error.rmsError, 0.003 * distance);
    EXPECT_LT(error.maxError, 0.004 * distance);
    std::printf("aligned RMS error %.4f m, max %.4f m over %.2f m travelled (%.3f %%)\n", error.rmsError,
        error.maxError, distance, 100 * error.rmsError / distance);
}

TEST_F(EndToEnd, SecondRunGivesTheSameTrajectoryBitForBit) {
    const evaluation::RunResult again = evaluation::runOdometry(*input_, evaluation::endToEndParameters());
    ASSERT_EQ(again.frames.size(), run_->frames.size());
    int differing = 0;
    for (std::size_t k = 0; k < again.frames.size(); ++k) {
        const evaluation::FrameResult& a = run_->frames[k];
        const evaluation::FrameResult& b = again.frames[k];
        const bool same = a.hasOutput == b.hasOutput && a.status == b.status && a.world_p_imu == b.world_p_imu &&
            a.imu_q_world == b.imu_q_world;
        if (!same) ++differing;
    }
    EXPECT_EQ(differing, 0);
}

}  // namespace
