// The synthetic sequence run through the engine's public interface while it
// records its inputs, then replayed from the recording: with the engine's
// worker off the replay gives the live run's trajectory bit for bit; with the
// worker on (blocking frame input, outputs from the worker) within a
// millimetre, except for the frames still queued in the engine when the
// recording ends, which its shutdown drops.
#include <gtest/gtest.h>

#include <memory>

#include <cmath>
#include <quorvane/bitmap.hpp>
#include <quorvane/replay.hpp>

#include "common/test_data.hpp"
#include "evaluation/replay_run.hpp"
#include "replay_driver/recorded_sequence.hpp"

namespace {

struct Comparison {
    int differing = 0;    // frames with outputs in both runs that differ
    int missing = 0;      // frames with an output in the live run only
    int lastShared = -1;  // the last frame with outputs in both runs
};

Comparison compare(const evaluation::RunResult& live, const evaluation::RunResult& replay, double tolerance) {
    Comparison out;
    for (std::size_t k = 0; k < live.frames.size() && k < replay.frames.size(); ++k) {
        const evaluation::FrameResult& x = live.frames[k];
        const evaluation::FrameResult& y = replay.frames[k];
        if (x.hasOutput && !y.hasOutput) ++out.missing;
        if (!x.hasOutput || !y.hasOutput) continue;
        out.lastShared = static_cast<int>(k);
        bool same = x.status == y.status;
        if (tolerance == 0) {
            same = same && x.world_p_imu == y.world_p_imu && x.world_q_imu == y.world_q_imu;
        } else {
            same = same && (x.world_p_imu - y.world_p_imu).norm() <= tolerance &&
                (x.world_q_imu - y.world_q_imu).norm() <= tolerance;
        }
        out.differing += !same;
    }
    return out;
}

TEST(RecordedSequence, ReplayGivesTheLiveTrajectory) {
    const auto sequence = test::RecordedSequence::make(4.0);
    QUORVANE_REQUIRE_TEST_DATA(sequence != nullptr, "OpenCV sample images");
    const evaluation::RunResult& live = sequence->live();
    int tracking = 0;
    for (const evaluation::FrameResult& frame : live.frames)
        tracking += frame.status == quorvane::TrackingStatus::TRACKING;
    ASSERT_GT(tracking, 70);
    const std::vector<double>& times = sequence->input().frameTimes();

    evaluation::ReplayRunSettings plain;
    plain.frameTimes = times;
    const evaluation::ReplayRunResult workerOff = evaluation::runReplay(sequence->recording(), plain);
    ASSERT_EQ(workerOff.run.frames.size(), live.frames.size());
    const Comparison same = compare(live, workerOff.run, 0);
    EXPECT_EQ(same.differing, 0);
    EXPECT_EQ(same.missing, 0);

    evaluation::ReplayRunSettings worker;
    worker.frameTimes = times;
    worker.configurationJson = R"({"vioThread": "true", "blockingReplay": "true"})";
    const evaluation::ReplayRunResult workerOn = evaluation::runReplay(sequence->recording(), worker);
    const Comparison close = compare(live, workerOn.run, 1e-3);
    EXPECT_EQ(close.differing, 0);
    // Only the tail the engine had queued (at most its frame queue) is lost.
    EXPECT_LE(close.missing, 11);
    EXPECT_EQ(close.lastShared + close.missing + 1, static_cast<int>(live.frames.size()));
}

// The extended output of the real engine: every frame output carries both
// camera images (copies of the frames the engine processed) and each
// camera's pose, the two a stereo baseline apart.
TEST(RecordedSequence, ExtendedOutputsCarryBothCameras) {
    const auto sequence = test::RecordedSequence::make(1.0);
    QUORVANE_REQUIRE_TEST_DATA(sequence != nullptr, "OpenCV sample images");
    std::unique_ptr<quorvane::Replay> replay =
        quorvane::Replay::builder(sequence->recording(), quorvane::Vio::builder()).build();
    int outputs = 0, withFrames = 0;
    replay->setExtendedOutputCallback([&](std::shared_ptr<const quorvane::VioOutput> out,
                                          const std::vector<std::shared_ptr<const quorvane::Frame>>& frames) {
        ++outputs;
        if (frames.empty()) return;
        ++withFrames;
        ASSERT_EQ(frames.size(), 2u);
        for (int i = 0; i < 2; ++i) {
            const quorvane::Frame& frame = *frames[static_cast<std::size_t>(i)];
            EXPECT_EQ(frame.index, i);
            ASSERT_NE(frame.image, nullptr);
            EXPECT_EQ(frame.image->getWidth(), 752);
            EXPECT_EQ(frame.image->getHeight(), 480);
            EXPECT_EQ(frame.cameraPose.pose.time, out->getCameraPose(i).pose.time);
        }
        const quorvane::Vector3d a = frames[0]->cameraPose.pose.position;
        const quorvane::Vector3d b = frames[1]->cameraPose.pose.position;
        EXPECT_GT(std::hypot(a.x - b.x, a.y - b.y, a.z - b.z), 0.01);
    });
    replay->setPlaybackSpeed(-1);
    replay->runReplay();
    EXPECT_GT(outputs, 15);
    EXPECT_EQ(withFrames, outputs);
}

}  // namespace
