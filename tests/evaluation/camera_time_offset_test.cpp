// The camera-IMU time shift of calibration.json end to end: 8 s of lively
// motion (quick turns) whose frames are taken 30 ms after their stamps in
// the IMU clock, run
// through the engine's calibration reader with the shift as the sequence
// writes it (imuToCameraShiftSeconds = -offset, as the calibration tool
// writes it for that offset) and with the opposite sign, against the same
// motion without an offset. Single-threaded and seeded:
// deterministic.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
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

namespace camera_time_offset_test {

constexpr double kOffset = 0.03;  // s: frames taken this long after their stamps
constexpr double kDuration = 8;   // s

class CameraTimeOffsetEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!test::photosAvailable()) return;
        folder_ = new test::TempFolder();
        parameters_ = new simulation::SequenceParameters(evaluation::harderSequence(kDuration, 1, 0));
        parameters_->cameraTimeOffset = kOffset;
        simulation::SequenceGenerator::build(*parameters_)->write(folder_->path(), 4);
    }
    static void TearDownTestSuite() {
        delete folder_;
        delete parameters_;
        folder_ = nullptr;
        parameters_ = nullptr;
    }
    void SetUp() override { QUORVANE_REQUIRE_TEST_DATA(folder_ != nullptr, "OpenCV sample images"); }

    // The aligned RMS error of a run; `complete`: a pose for nearly every frame.
    static double alignedRms(const evaluation::SequenceInput& input, const char* name, bool complete) {
        const evaluation::RunResult run = evaluation::runEngine(input, {evaluation::endToEndConfiguration()});
        const evaluation::AlignedError error = evaluation::alignedTrajectoryError(run, input);
        if (complete) {
            EXPECT_GT(error.poses, static_cast<int>(run.frames.size()) - 5) << name;
        }
        std::printf("%s: aligned RMS error %.4f m\n", name, error.rmsError);
        return error.rmsError;
    }

    // The offset sequence with `shift` written as every camera's
    // imuToCameraShiftSeconds (the images stay the same).
    static double runWithShift(double shift, const char* name, bool complete) {
        std::vector<api::CameraCalibration> cameras = parameters_->cameras;
        for (api::CameraCalibration& camera : cameras) camera.imuToCameraShiftSeconds = shift;
        std::ofstream(*folder_ / "calibration.json") << simulation::calibrationJson(cameras);
        const auto input = evaluation::SequenceInput::loadFolder(folder_->path());
        EXPECT_EQ(input->cameras().at(1).imuToCameraShiftSeconds, shift);
        return alignedRms(*input, name, complete);
    }

    static test::TempFolder* folder_;
    static simulation::SequenceParameters* parameters_;
};

test::TempFolder* CameraTimeOffsetEndToEnd::folder_ = nullptr;
simulation::SequenceParameters* CameraTimeOffsetEndToEnd::parameters_ = nullptr;

// The sequence states its offset as the engine reads it, and with that shift
// the engine does about as well as on the same motion without an offset
// (0.040 m against 0.048 m), far better than with the opposite sign (0.50 m,
// lost on the way). Without any shift the run is a matter of chance: 0.035 m
// here, 0.77 m on 10 s of the same motion.
TEST_F(CameraTimeOffsetEndToEnd, TheWrittenShiftCompensatesTheOffset) {
    {
        const auto written = evaluation::SequenceInput::loadFolder(folder_->path());
        for (const api::CameraCalibration& camera : written->cameras()) {
            EXPECT_EQ(camera.imuToCameraShiftSeconds, -kOffset);
        }
    }
    const auto withoutOffset = simulation::SequenceGenerator::build(evaluation::harderSequence(kDuration, 1, 0));
    EXPECT_EQ(withoutOffset->parameters().cameras.at(0).imuToCameraShiftSeconds, 0.0);
    const double reference =
        alignedRms(*evaluation::SequenceInput::fromGenerator(*withoutOffset, 4), "no offset", true);
    const double compensated = runWithShift(-kOffset, "offset, shift -offset", true);
    const double opposite = runWithShift(kOffset, "offset, shift +offset", false);
    EXPECT_LT(compensated, 1.5 * reference);
    EXPECT_LT(compensated, 0.25 * opposite);
}

}  // namespace camera_time_offset_test
