// The engine under simulated faults of the replay's pause filter on the
// synthetic sequence: a 1 s camera freeze and, later, a 1 s occlusion
// mid-run. The engine is TRACKING again from the first frame after the
// freeze, stays so through the occlusion, and its trajectory stays close to
// the truth (the aligned errors are printed for the record).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/test_data.hpp"
#include "evaluation/replay_run.hpp"
#include "evaluation/trajectory_error.hpp"
#include "replay_driver/recorded_sequence.hpp"

namespace {

// The first frame at or after `time` (s) whose output is TRACKING, or -1.
double firstTrackingFrom(const evaluation::RunResult& run, double time) {
    for (const evaluation::FrameResult& frame : run.frames) {
        if (frame.time >= time - 1e-9 && frame.hasOutput && frame.status == quorvane::TrackingStatus::TRACKING) {
            return frame.time;
        }
    }
    return -1;
}

TEST(FaultsOnSequence, RecoversFromAFreezeAndAnOcclusion) {
    const auto sequence = test::RecordedSequence::make(10.0);
    QUORVANE_REQUIRE_TEST_DATA(sequence != nullptr, "OpenCV sample images");
    const std::vector<double>& times = sequence->input().frameTimes();
    evaluation::ReplayRunSettings faults;
    // Times from the first frame: frozen 4 to 5 s, occluded 6.5 to 7.5 s.
    faults.configurationJson = R"({"pauseData": "freeze,4,5:occlusion,6.5,7.5"})";
    faults.frameTimes = times;
    const evaluation::RunResult run = evaluation::runReplay(sequence->recording(), faults).run;
    ASSERT_EQ(run.frames.size(), times.size());

    const std::string statuses = evaluation::statusSequence(run);
    // Frozen frames are duplicates, which the engine drops without an output
    // (keeping one now and then); every other frame but the first (which
    // comes before any output) is answered, and from
    // the end of the freeze on every output is TRACKING, through the
    // occlusion (propagated on the IMU) and after it.
    for (const evaluation::FrameResult& frame : run.frames) {
        if (&frame == &run.frames.front() || (frame.time >= 4.0 && frame.time < 5.0)) continue;
        EXPECT_TRUE(frame.hasOutput) << frame.time << ": " << statuses;
        if (frame.time >= 5.0) {
            EXPECT_EQ(frame.status, quorvane::TrackingStatus::TRACKING) << frame.time << ": " << statuses;
        }
    }
    EXPECT_NEAR(firstTrackingFrom(run, 5.0), 5.0, 1e-9) << statuses;

    const evaluation::AlignedError error = evaluation::alignedTrajectoryError(run, sequence->input());
    const evaluation::AlignedError clean = evaluation::alignedTrajectoryError(sequence->live(), sequence->input());
    const double distance = sequence->input().pathLength();
    std::printf(
        "with a freeze and an occlusion: %s; aligned RMS error %.4f m (max %.4f m) over %.2f m; without: "
        "%.4f m\n",
        statuses.c_str(), error.rmsError, error.maxError, distance, clean.rmsError);
    EXPECT_LT(error.rmsError, 0.01 * distance);
}

}  // namespace
