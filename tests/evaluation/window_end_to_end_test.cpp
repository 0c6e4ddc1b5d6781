// The optimiser back end (the sliding-window VIO, aftBackEndEnabled) end to
// end on the main program's 20 s sequence through the public interface: it
// reaches TRACKING within 2 s, is never lost, its aligned trajectory error
// stays below 0.3 % of the distance travelled (RMS) and 0.8 % (maximum;
// seed 1 gives 0.21 % and 0.57 %), and a recorded run and its replay give the
// same trajectory bit for bit, as do the SLAM behind it on its own thread and
// on the caller's (waiting for its answers).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/temp_folder.hpp"
#include "evaluation/end_to_end_settings.hpp"
#include "evaluation/engine_run.hpp"
#include "evaluation/replay_run.hpp"
#include "evaluation/sequence_input.hpp"
#include "evaluation/trajectory_error.hpp"
#include "sequence_run_suite.hpp"
#include "simulation/sequence.hpp"

namespace {

std::string windowConfiguration() { return evaluation::endToEndConfiguration() + "aftBackEndEnabled: true\n"; }

class WindowEndToEnd : public test::SequenceRunSuite<WindowEndToEnd> {
public:
    static simulation::SequenceParameters sequence() { return evaluation::endToEndSequence(20, 1); }
    static std::string configuration() { return windowConfiguration(); }
};

TEST_F(WindowEndToEnd, TracksWithinTwoSecondsWithinBoundsAndIsNeverLost) {
    const evaluation::RunResult& run = engineRun();
    ASSERT_EQ(run.frames.size(), 400u);
    double firstTracking = -1;
    for (const evaluation::FrameResult& frame : run.frames) {
        if (frame.hasOutput && frame.status == quorvane::TrackingStatus::TRACKING && firstTracking < 0) {
            firstTracking = frame.time;
        }
        EXPECT_NE(frame.status, quorvane::TrackingStatus::LOST_TRACKING) << "lost at " << frame.time;
    }
    EXPECT_GE(firstTracking, 0) << evaluation::statusSequence(run);
    EXPECT_LE(firstTracking, 2.0) << evaluation::statusSequence(run);
    const evaluation::AlignedError error = evaluation::alignedTrajectoryError(run, sequenceInput());
    const double distance = sequenceInput().pathLength();
    EXPECT_GT(error.poses, 390);
    EXPECT_LT(error.rmsError, 0.003 * distance);
    EXPECT_LT(error.maxError, 0.008 * distance);
    std::printf("status sequence: %s; aligned RMS error %.4f m, max %.4f m over %.2f m travelled\n",
        evaluation::statusSequence(run).c_str(), error.rmsError, error.maxError, distance);
}

TEST_F(WindowEndToEnd, RecordingRunAndItsReplayGiveTheSameTrajectoryBitForBit) {
    evaluation::RunResult recorded;
    evaluation::ReplayRunResult replayed;
    {
        const test::TempFolder folder;
        const std::string recording = folder / "recording";
        recorded = evaluation::runEngine(sequenceInput(), {windowConfiguration(), recording});
        evaluation::ReplayRunSettings settings;
        settings.frameTimes = sequenceInput().frameTimes();
        replayed = evaluation::runReplay(recording, settings);
    }
    EXPECT_TRUE(evaluation::sameTrajectory(recorded, engineRun())) << "recording changes nothing";
    ASSERT_EQ(replayed.run.frames.size(), engineRun().frames.size());
    EXPECT_TRUE(evaluation::sameTrajectory(replayed.run, engineRun()))
        << "largest position difference " << evaluation::largestPositionDifference(replayed.run, engineRun()) << " m; "
        << evaluation::statusSequence(replayed.run);
}

// The SLAM's steps draw from an engine of their own on either thread: with
// the window waiting for each answer, the two runs are the same, and on the
// caller's thread the SLAM leaves the window's random numbers alone.
TEST_F(WindowEndToEnd, TheSlamOnItsOwnThreadAndOnTheCallersGiveTheSameTrajectory) {
    evaluation::RunResult runs[2];
    for (const bool thread : {false, true}) {
        runs[thread] = evaluation::runEngine(sequenceInput(),
            {windowConfiguration() +
                "useSlam: true\nnonBlockingSlam: false\nslamThread: " + (thread ? "true" : "false") + "\n"});
    }
    EXPECT_TRUE(evaluation::sameTrajectory(runs[0], runs[1]))
        << "largest position difference " << evaluation::largestPositionDifference(runs[0], runs[1]) << " m";
}

}  // namespace
