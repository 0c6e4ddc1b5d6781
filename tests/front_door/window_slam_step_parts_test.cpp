// The sliding window with the SLAM behind it on the caller's thread, whose
// steps run in two parts over two frames: the outputs are those of the same
// steps run whole inside the frame that sends, bit for bit, with the
// responses taken on every frame (non-blocking) and only on synchronisation
// frames (blocking).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <utility>

#include "common/control_run.hpp"
#include "common/generated_sequence.hpp"
#include "common/photos.hpp"
#include "common/test_data.hpp"
#include "common/wrapped_window_slam.hpp"
#include "evaluation/sequence_input.hpp"

namespace {

// The engine's own SLAM seen only through process: every step runs whole.
class WholeStepSlam : public aft::SyncSlam {
public:
    WholeStepSlam(std::unique_ptr<aft::SyncSlam> inner, std::atomic<int>& steps)
        : inner_(std::move(inner)), steps_(steps) {}

    void process(aft::VioToSlamMessage& message, aft::SlamToVioResponse& response) override {
        ++steps_;
        inner_->process(message, response);
    }

private:
    std::unique_ptr<aft::SyncSlam> inner_;
    std::atomic<int>& steps_;
};

odometry::BackEndFactory windowWithWholeSteps(std::atomic<int>& steps) {
    return test::windowWithWrappedSlam([&steps](std::unique_ptr<aft::SyncSlam> inner) {
        return std::make_unique<WholeStepSlam>(std::move(inner), steps);
    });
}

TEST(WindowSlamStepParts, OutputsAreThoseOfWholeStepsInBothReceiveModes) {
    QUORVANE_REQUIRE_TEST_DATA(test::photosAvailable(), "OpenCV sample images");
    const test::GeneratedSequence sequence = test::generatedEndToEndSequence(8, 2);
    const auto& input = sequence.input;
    odometry::Parameters parameters = test::endToEndParameters();
    parameters.slam.aftBackEndEnabled = true;
    parameters.slam.useSlam = true;
    parameters.slam.slamThread = false;
    // An adjustment in every step: the responses hand key frames to the
    // window (without a loop closure they hand none over otherwise).
    parameters.slam.localBundleAdjustmentEnabled = true;
    for (const bool nonBlocking : {true, false}) {
        SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
        parameters.slam.nonBlockingSlam = nonBlocking;
        const evaluation::RunResult split = test::runControl(*input, parameters);
        std::atomic<int> steps{0};
        const evaluation::RunResult whole = test::runControl(*input, parameters, false, windowWithWholeSteps(steps));
        EXPECT_GT(steps.load(), 5) << "the SLAM stepped";
        ASSERT_EQ(split.frames.size(), whole.frames.size());
        for (std::size_t k = 0; k < split.frames.size(); ++k) {
            const evaluation::FrameResult& a = split.frames[k];
            const evaluation::FrameResult& b = whole.frames[k];
            ASSERT_EQ(a.hasOutput, b.hasOutput) << "frame " << k;
            ASSERT_EQ(a.status, b.status) << "frame " << k;
            ASSERT_EQ(a.world_p_imu, b.world_p_imu) << "frame " << k;
            ASSERT_EQ(a.world_q_imu, b.world_q_imu) << "frame " << k;
        }
    }
}

}  // namespace
