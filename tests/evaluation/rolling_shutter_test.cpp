// The odometry end to end on a harder synthetic sequence: 10 s of lively
// motion with quick yaw turns, seen by cameras with a 20 ms rolling shutter.
// The sequence folder is written once and run twice through the engine's
// calibration reader: with the readout in calibration.json and with it set
// to 0 there (same images). Single-threaded and seeded: deterministic.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/photos.hpp"
#include "common/temp_folder.hpp"
#include "common/test_data.hpp"
#include "evaluation/end_to_end_settings.hpp"
#include "evaluation/engine_run.hpp"
#include "evaluation/sequence_input.hpp"
#include "evaluation/trajectory_error.hpp"
#include "simulation/camera_rig.hpp"
#include "simulation/room.hpp"
#include "simulation/sequence.hpp"
#include "util/files.hpp"

namespace {

constexpr double kReadout = 0.02;  // s
constexpr double kDuration = 10;   // s

struct Outcome {
    double rmsError = 0;
    double maxError = 0;
    double distance = 0;
    std::string statuses;
};

class RollingShutterEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!test::photosAvailable()) return;
        folder_ = new test::TempFolder();
        parameters_ = new simulation::SequenceParameters(evaluation::harderSequence(kDuration, 1, kReadout));
        simulation::SequenceGenerator::build(*parameters_)->write(folder_->path(), 4);
        outcomes_ = new std::map<double, Outcome>();
    }
    static void TearDownTestSuite() {
        delete folder_;
        delete parameters_;
        delete outcomes_;
        folder_ = nullptr;
        parameters_ = nullptr;
        outcomes_ = nullptr;
    }
    void SetUp() override { QUORVANE_REQUIRE_TEST_DATA(folder_ != nullptr, "OpenCV sample images"); }

    // The run with `readout` written to calibration.json for every camera
    // (the images stay those of the 20 ms shutter); each setting runs once.
    static const Outcome& runWithCalibratedReadout(double readout) {
        const auto known = outcomes_->find(readout);
        if (known != outcomes_->end()) return known->second;
        std::vector<api::CameraCalibration> cameras = parameters_->cameras;
        for (api::CameraCalibration& camera : cameras) camera.shutterRollTimeSeconds = readout;
        std::ofstream(*folder_ / "calibration.json") << simulation::calibrationJson(cameras);
        const auto input = evaluation::SequenceInput::loadFolder(folder_->path());
        EXPECT_EQ(input->cameras().at(0).shutterRollTimeSeconds, readout);
        const evaluation::RunResult run = evaluation::runEngine(*input, {evaluation::endToEndConfiguration()});
        const evaluation::AlignedError error = evaluation::alignedTrajectoryError(run, *input);
        EXPECT_GT(error.poses, static_cast<int>(run.frames.size()) - 5);
        Outcome outcome{error.rmsError, error.maxError, input->pathLength(), evaluation::statusSequence(run)};
        std::printf("calibrated readout %.3f s: %s; aligned RMS error %.4f m, max %.4f m, %.3f %% of %.2f m\n", readout,
            outcome.statuses.c_str(), outcome.rmsError, outcome.maxError, 100 * outcome.rmsError / outcome.distance,
            outcome.distance);
        return outcomes_->emplace(readout, outcome).first->second;
    }

    static test::TempFolder* folder_;
    static simulation::SequenceParameters* parameters_;
    static std::map<double, Outcome>* outcomes_;
};

test::TempFolder* RollingShutterEndToEnd::folder_ = nullptr;
simulation::SequenceParameters* RollingShutterEndToEnd::parameters_ = nullptr;
std::map<double, Outcome>* RollingShutterEndToEnd::outcomes_ = nullptr;

// The readout reaches the correction from calibration.json: the corrected
// run is more accurate than the one told of no readout.
TEST_F(RollingShutterEndToEnd, ReadoutFromTheCalibrationImprovesTheTrajectory) {
    const Outcome& corrected = runWithCalibratedReadout(kReadout);
    const Outcome& uncorrected = runWithCalibratedReadout(0);
    EXPECT_GT(corrected.distance, 10.0);
    EXPECT_LT(corrected.rmsError, uncorrected.rmsError);
}

// The bounds the readout correction is meant to meet on this sequence:
// below half the error without the readout, and below 0.3 % of the
// distance (0.033 m against 0.083 m, 0.24 %). They hold once every corrected
// observation's stereo point is triangulated again from its corrected views
// (a track's first observation is corrected only a frame later, when its
// image velocity is known); before that the error was 0.051 m. The corrected
// error is about that of the same motion through a global shutter, so the
// ratio to the uncorrected error depends on the sequence: with seeds 2 to 4
// it is 0.79, 0.49 and 0.63.
TEST_F(RollingShutterEndToEnd, ReadoutHalvesTheErrorAndKeepsItBelowPointThreePercent) {
    const Outcome& corrected = runWithCalibratedReadout(kReadout);
    const Outcome& uncorrected = runWithCalibratedReadout(0);
    EXPECT_LT(corrected.rmsError, 0.5 * uncorrected.rmsError);
    EXPECT_LT(corrected.rmsError, 0.003 * corrected.distance);
}

}  // namespace
