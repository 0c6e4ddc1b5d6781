// The synthetic stereo-inertial sequence through the engine's public inputs
// with the SLAM behind the filter, its driver on a worker thread of its own
// or in the caller's thread: outputs keep tracking and stay as accurate as
// the filter alone, and a SLAM that cannot start reaches the caller as an
// error (from the build) instead of ending the process.
//
// Behind a worker the filter by default applies only the results already
// finished (nonBlockingSlam), so which results reach which frames depends on
// how far the worker got. The runs whose figures are checked wait for each
// result a fixed number of frames after its key frame instead: the same
// results at the same frames whatever the machine's load.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include "common/error_text.hpp"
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

// A result is taken delayFrames + waitForResultsFrames frames after its key
// frame, waited for if the worker has not finished it.
const std::string kWaitForResults = "nonBlockingSlam: false\n";

TEST(SlamSequence, WorkerAndSynchronousSlamKeepTheOutputsAccurate) {
    QUORVANE_REQUIRE_TEST_DATA(test::photosAvailable(), "OpenCV sample images");
    const test::GeneratedSequence sequence = test::generatedEndToEndSequence(8, 3);
    const auto& input = sequence.input;
    const evaluation::AlignedError alone = evaluation::alignedTrajectoryError(
        evaluation::runEngine(*input, {evaluation::endToEndConfiguration()}), *input);
    for (const bool thread : {true, false}) {
        SCOPED_TRACE(thread ? "SLAM worker" : "SLAM in the caller's thread");
        const std::string configuration = evaluation::endToEndConfiguration() +
            "useSlam: true\nslamThread: " + (thread ? "true\n" + kWaitForResults : "false\n");
        const evaluation::RunResult run = evaluation::runEngine(*input, {configuration});
        int tracking = 0;
        for (const evaluation::FrameResult& f : run.frames) {
            tracking += f.hasOutput && f.status == quorvane::TrackingStatus::TRACKING;
        }
        EXPECT_GT(tracking, static_cast<int>(run.frames.size()) * 3 / 4) << evaluation::statusSequence(run);
        const evaluation::AlignedError error = evaluation::alignedTrajectoryError(run, *input);
        // The outputs are in the SLAM map's coordinates; after the rigid
        // alignment they are within a few centimetres of the filter alone.
        EXPECT_LT(error.rmsError, alone.rmsError + 0.03) << error.rmsError << " vs " << alone.rmsError;
        EXPECT_LT(error.rmsRotationError, alone.rmsRotationError + 1.0);
    }
}

// On its own thread the SLAM's results reach the outputs: until the first
// one they are the filter alone's, then the map's alignment moves them.
TEST(SlamSequence, OnItsOwnThreadTheSlamsResultsMoveTheOutputs) {
    QUORVANE_REQUIRE_TEST_DATA(test::photosAvailable(), "OpenCV sample images");
    const test::GeneratedSequence sequence = test::generatedEndToEndSequence(8, 3);
    const auto& input = sequence.input;
    const evaluation::RunResult alone = evaluation::runEngine(*input, {evaluation::endToEndConfiguration()});
    const evaluation::RunResult slam =
        evaluation::runEngine(*input, {evaluation::endToEndConfiguration() + "useSlam: true\n" + kWaitForResults});
    ASSERT_EQ(alone.frames.size(), slam.frames.size());
    // The first key frame (frame 2) is sent eight frames later.
    const std::size_t firstResult = 10;
    double before = 0, after = 0;
    for (std::size_t k = 0; k < slam.frames.size(); ++k) {
        if (!alone.frames[k].hasOutput || !slam.frames[k].hasOutput) continue;
        const double d = (slam.frames[k].world_p_imu - alone.frames[k].world_p_imu).norm();
        double& largest = k < firstResult ? before : after;
        largest = std::max(largest, d);
    }
    EXPECT_LT(before, 1e-9);
    EXPECT_GT(after, 0.002);
}

TEST(SlamSequence, ASlamThatCannotStartReachesTheCaller) {
    QUORVANE_REQUIRE_TEST_DATA(test::photosAvailable(), "OpenCV sample images");
    const test::GeneratedSequence sequence = test::generatedEndToEndSequence(3, 3);
    const auto& input = sequence.input;
    // SLAM worker and odometry worker on or off.
    for (const auto& [slamThread, vioThread] : {std::pair{true, false}, {false, false}, {true, true}}) {
        SCOPED_TRACE(
            std::string("slamThread ") + (slamThread ? "on" : "off") + ", vioThread " + (vioThread ? "on" : "off"));
        // A map to load without a fixed map is refused when the engine is
        // built, before the SLAM (built lazily from the first key frame, on
        // its own thread) would find it.
        std::string configuration = evaluation::endToEndConfiguration();
        if (vioThread) configuration.replace(configuration.find("vioThread: false"), 16, "vioThread: true");
        configuration += std::string("useSlam: true\nmapLoadPath: /nonexistent/map.bin\nslamThread: ") +
            (slamThread ? "true" : "false") + "\n";
        EXPECT_EQ(test::errorText([&] { evaluation::runEngine(*input, {configuration}); }),
            "Quorvane error: `mapLoadPath: /nonexistent/map.bin` needs `fixedMap: true`: a loaded map is held fixed "
            "while the run localises in it. Add `fixedMap: true`.");
    }
}

}  // namespace
