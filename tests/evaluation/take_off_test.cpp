// The odometry end to end on a synthetic take-off in take-off mode: 10 s of
// the default sequence's room, noise and cameras, the device still for 1 s
// and then rising 1 m with up to 4.25 m/s² while it turns into the hand-held
// motion. The take-off initialiser starts the filter only once its frames
// show motion, from its dead reckoning through the take-off; the odometry
// then tracks the rest of the sequence. The start-up zero-velocity updates
// are off: they assume a device at rest at the start. Single-threaded and
// seeded.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "common/test_data.hpp"
#include "evaluation/end_to_end_settings.hpp"
#include "evaluation/engine_run.hpp"
#include "evaluation/sequence_input.hpp"
#include "evaluation/trajectory_error.hpp"
#include "sequence_run_suite.hpp"
#include "simulation/room.hpp"
#include "simulation/sequence.hpp"
#include "util/files.hpp"

namespace {

constexpr double kTakeOffDuration = 10;  // s

class TakeOffEndToEnd : public test::SequenceRunSuite<TakeOffEndToEnd> {
public:
    static simulation::SequenceParameters sequence() {
        simulation::SequenceParameters sequence = evaluation::endToEndSequence(kTakeOffDuration, 1);
        sequence.trajectory = simulation::TrajectoryParameters::takeOff();
        return sequence;
    }
    // The start-up zero-velocity updates assume a device at rest when the
    // filter starts, which a take-off start is not.
    static std::string configuration() {
        return evaluation::endToEndConfiguration() + "takeOffMode: true\nstartupZeroVelocityUpdate: false\n";
    }
};

// No output while the initialiser waits (it has no global pose to report);
// it starts after the take-off began and then tracks without losing track.
TEST_F(TakeOffEndToEnd, StartsDuringTheTakeOffAndTracks) {
    const evaluation::RunResult& run = engineRun();
    double firstOutput = -1, firstTracking = -1;
    for (const evaluation::FrameResult& frame : run.frames) {
        if (frame.hasOutput && firstOutput < 0) firstOutput = frame.time;
        if (frame.hasOutput && frame.status == quorvane::TrackingStatus::TRACKING && firstTracking < 0) {
            firstTracking = frame.time;
        }
        EXPECT_NE(frame.status, quorvane::TrackingStatus::LOST_TRACKING) << "lost at " << frame.time;
    }
    std::printf("take-off run: status sequence %s; first output at %.2f s, first TRACKING at %.2f s\n",
        evaluation::statusSequence(run).c_str(), firstOutput, firstTracking);
    EXPECT_GT(firstOutput, 1.0);  // after the rest
    EXPECT_LT(firstOutput, 1.6);  // during the climb
    EXPECT_GE(firstTracking, firstOutput);
    EXPECT_LT(firstTracking, 3.0);
}

// The aligned error over the frames after the start.
TEST_F(TakeOffEndToEnd, AlignedErrorAfterTheStart) {
    const evaluation::AlignedError error = evaluation::alignedTrajectoryError(engineRun(), sequenceInput());
    const double distance = sequenceInput().pathLength();
    std::printf("take-off run: aligned RMS error %.4f m, max %.4f m over %d poses (%.2f m travelled, %.3f %%)\n",
        error.rmsError, error.maxError, error.poses, distance, 100 * error.rmsError / distance);
    EXPECT_GT(error.poses, 160);
    EXPECT_LT(error.rmsError, 0.005 * distance);
    EXPECT_LT(error.maxError, 0.01 * distance);
}

}  // namespace
