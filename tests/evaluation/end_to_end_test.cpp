// The engine end to end on a 20 s synthetic stereo-inertial sequence with
// the default noise levels, built and fed through its public interface: it
// reaches TRACKING within 2 s, is never lost, its aligned trajectory error
// stays below 0.3 % of the distance travelled (RMS) and 0.4 % (maximum), and
// a second run that records its inputs, as the main program does, and the
// replay of that recording give the same trajectory bit for bit. Seeds 1 to
// 4 give 0.08 % to 0.11 % (RMS) and 0.18 % to 0.21 % (maximum), the same at
// every kernel level. The suite runs as one process (see its CMakeLists.txt),
// so the sequence is rendered and run once per test run.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "common/temp_folder.hpp"
#include "common/test_data.hpp"
#include "evaluation/end_to_end_settings.hpp"
#include "evaluation/engine_run.hpp"
#include "evaluation/replay_run.hpp"
#include "evaluation/sequence_input.hpp"
#include "evaluation/trajectory_error.hpp"
#include "sequence_run_suite.hpp"
#include "simulation/room.hpp"
#include "simulation/sequence.hpp"
#include "util/files.hpp"

namespace {

class EndToEnd : public test::SequenceRunSuite<EndToEnd> {
public:
    static simulation::SequenceParameters sequence() { return evaluation::endToEndSequence(20, 1); }
    static std::string configuration() { return evaluation::endToEndConfiguration(); }
};

TEST_F(EndToEnd, TracksWithinTwoSecondsAndIsNeverLost) {
    const evaluation::RunResult& run = engineRun();
    ASSERT_EQ(run.frames.size(), 400u);
    double firstTracking = -1;
    for (const evaluation::FrameResult& frame : run.frames) {
        if (frame.hasOutput && frame.status == quorvane::TrackingStatus::TRACKING && firstTracking < 0) {
            firstTracking = frame.time;
        }
        EXPECT_NE(frame.status, quorvane::TrackingStatus::LOST_TRACKING) << "lost at " << frame.time;
        if (firstTracking >= 0) {
            EXPECT_TRUE(frame.hasOutput) << frame.time;
        }
    }
    EXPECT_GE(firstTracking, 0) << evaluation::statusSequence(run);
    EXPECT_LE(firstTracking, 2.0) << evaluation::statusSequence(run);
    std::printf("status sequence: %s\n", evaluation::statusSequence(run).c_str());
}

TEST_F(EndToEnd, AlignedErrorIsWithinAFractionOfTheDistance) {
    const evaluation::AlignedError error = evaluation::alignedTrajectoryError(engineRun(), sequenceInput());
    const double distance = sequenceInput().pathLength();
    EXPECT_GT(error.poses, 390);
    EXPECT_GT(distance, 10.0);
    EXPECT_LT(error.rmsError, 0.003 * distance);
    EXPECT_LT(error.maxError, 0.004 * distance);
    std::printf("aligned RMS error %.4f m, max %.4f m over %.2f m travelled (%.3f %%)\n", error.rmsError,
        error.maxError, distance, 100 * error.rmsError / distance);
}

// The main program's road: the run records its inputs, then the recording
// is replayed through quorvane::Replay; both give the first run's
// trajectory bit for bit, so they meet its bounds too.
TEST_F(EndToEnd, RecordingRunAndItsReplayGiveTheSameTrajectoryBitForBit) {
    evaluation::RunResult recorded;
    evaluation::ReplayRunResult replayed;
    {
        const test::TempFolder folder;  // removed with the recording, also on failure
        const std::string recording = folder / "recording";
        recorded = evaluation::runEngine(sequenceInput(), {evaluation::endToEndConfiguration(), recording});
        evaluation::ReplayRunSettings settings;
        settings.frameTimes = sequenceInput().frameTimes();
        replayed = evaluation::runReplay(recording, settings);
    }
    ASSERT_EQ(recorded.frames.size(), engineRun().frames.size());
    EXPECT_TRUE(evaluation::sameTrajectory(recorded, engineRun()));
    ASSERT_EQ(replayed.run.frames.size(), engineRun().frames.size());
    EXPECT_TRUE(evaluation::sameTrajectory(replayed.run, engineRun()))
        << "largest position difference " << evaluation::largestPositionDifference(replayed.run, engineRun()) << " m; "
        << evaluation::statusSequence(replayed.run);
}

}  // namespace
