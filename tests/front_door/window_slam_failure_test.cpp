// The sliding window with the SLAM behind it, run over the synthetic sequence
// through the odometry's inputs, while the SLAM's step throws again and again:
// on the caller's thread and on the channel's worker, the odometry outputs on
// every frame, each failure shows as lost outputs and a warning naming what
// was thrown, the odometry tracks again after each and the trajectory stays
// on the truth.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/control_run.hpp"
#include "common/generated_sequence.hpp"
#include "common/photos.hpp"
#include "common/test_data.hpp"
#include "common/wrapped_window_slam.hpp"
#include "evaluation/end_to_end_settings.hpp"
#include "evaluation/sequence_input.hpp"
#include "evaluation/trajectory_error.hpp"
#include "simulation/room.hpp"
#include "simulation/sequence.hpp"
#include "util/files.hpp"

namespace {

// The engine's own SLAM step, except that the steps numbered in `throwing`
// (counted over the run: the SLAM outlives the odometry's resets) throw.
class ThrowingSlam : public aft::SyncSlam {
public:
    ThrowingSlam(std::unique_ptr<aft::SyncSlam> inner, std::set<int> throwing, std::atomic<int>& steps)
        : inner_(std::move(inner)), throwing_(std::move(throwing)), steps_(steps) {}

    void process(aft::VioToSlamMessage& message, aft::SlamToVioResponse& response) override {
        if (throwing_.count(++steps_) != 0) throw std::runtime_error("Quorvane error: injected SLAM failure");
        inner_->process(message, response);
    }

private:
    std::unique_ptr<aft::SyncSlam> inner_;
    std::set<int> throwing_;
    std::atomic<int>& steps_;
};

odometry::BackEndFactory windowWithThrowingSlam(std::set<int> throwing, std::atomic<int>& steps) {
    return test::windowWithWrappedSlam([throwing, &steps](std::unique_ptr<aft::SyncSlam> inner) {
        return std::make_unique<ThrowingSlam>(std::move(inner), throwing, steps);
    });
}

TEST(WindowSlamFailures, ThrowingStepsAreReportedAndTheOdometryGoesOnInBothChannelModes) {
    QUORVANE_REQUIRE_TEST_DATA(test::photosAvailable(), "OpenCV sample images");
    const test::GeneratedSequence sequence = test::generatedEndToEndSequence(8, 3);
    const auto& input = sequence.input;
    odometry::Parameters parameters = test::endToEndParameters();
    parameters.slam.aftBackEndEnabled = true;
    parameters.slam.useSlam = true;
    const std::set<int> throwing = {3, 4, 7};
    for (const bool worker : {false, true}) {
        SCOPED_TRACE(worker ? "SLAM on the channel's worker" : "SLAM on the caller's thread");
        parameters.slam.slamThread = worker;
        // On the worker: synchronisation frames wait for the answer, so that
        // every failure reaches the window, in a fixed order.
        parameters.slam.nonBlockingSlam = !worker;
        parameters.slam.maxPendingSlamResults = worker ? 2 : 0;
        std::atomic<int> steps{0};
        ::testing::internal::CaptureStderr();
        const evaluation::RunResult run =
            test::runControl(*input, parameters, false, windowWithThrowingSlam(throwing, steps));
        const std::string warnings = ::testing::internal::GetCapturedStderr();
        EXPECT_GT(steps.load(), 7) << "the SLAM went on after the failures";

        // A failed step fails the window's step: its output is lost, the
        // odometry is reset and tracks again. One lost stretch per failure.
        int lostStretches = 0;
        for (std::size_t k = 1; k < run.frames.size(); ++k) {
            const evaluation::FrameResult& f = run.frames[k];
            ASSERT_TRUE(f.hasOutput) << "frame " << k << ": " << evaluation::statusSequence(run);
            ASSERT_TRUE(f.world_p_imu.allFinite() && f.world_q_imu.allFinite()) << "frame " << k;
            const bool lost = f.status == quorvane::TrackingStatus::LOST_TRACKING;
            lostStretches += lost && run.frames[k - 1].status != quorvane::TrackingStatus::LOST_TRACKING;
        }
        EXPECT_EQ(lostStretches, static_cast<int>(throwing.size())) << evaluation::statusSequence(run);
        EXPECT_EQ(run.frames.back().status, quorvane::TrackingStatus::TRACKING) << evaluation::statusSequence(run);
        EXPECT_NE(warnings.find("Quorvane WARN: SLAM step failed (1 so far): Quorvane error: injected SLAM failure"),
            std::string::npos)
            << warnings;
        // Through the resets the trajectory stays on the truth (0.12 m RMS
        // with seed 3; a lost pose or a wrong restart is off by metres).
        const evaluation::AlignedError error = evaluation::alignedTrajectoryError(run, *input);
        EXPECT_LT(error.rmsError, 0.2) << evaluation::statusSequence(run);
    }
}

}  // namespace
