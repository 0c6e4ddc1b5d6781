// The measures of a run against the truth on made-up trajectories with known
// answers (a rigid motion of the truth, a constant orientation offset, a
// scale drift of one per cent), the trajectory file in the TUM order, the
// pictures, and the main program's reading of sequence and recording folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "common/photos.hpp"
#include "common/temp_folder.hpp"
#include "evaluation/end_to_end_settings.hpp"
#include "evaluation/recording_summary.hpp"
#include "evaluation/sequence_input.hpp"
#include "evaluation/trajectory_error.hpp"
#include "evaluation/trajectory_plots.hpp"
#include "simulation/sequence.hpp"
#include "util/files.hpp"

namespace {

// A true path along a quarter circle of radius 5 m at height 1.5 m, one frame
// every 0.05 s, the device facing along the path.
class CirclePath : public evaluation::SequenceInput {
public:
    explicit CirclePath(int frames) {
        for (int k = 0; k < frames; ++k) {
            const double t = 0.05 * k, angle = 0.01 * k;
            evaluation::TruePose pose;
            pose.t = t;
            pose.world_p_imu = Eigen::Vector3d(5 * std::cos(angle), 5 * std::sin(angle), 1.5 + 0.1 * std::sin(t));
            pose.world_q_imu = Eigen::Quaterniond(Eigen::AngleAxisd(angle + M_PI / 2, Eigen::Vector3d::UnitZ()));
            truth_.push_back(pose);
            times_.push_back(t);
        }
    }

    const std::vector<api::CameraCalibration>& cameras() const override { return cameras_; }
    std::string calibrationJson() const override { return ""; }
    const std::vector<evaluation::ImuReading>& imu() const override { return imu_; }
    const std::vector<double>& frameTimes() const override { return times_; }
    void images(int, std::vector<cv::Mat>&) const override {}
    evaluation::TruePose truth(int frame) const override { return truth_.at(static_cast<std::size_t>(frame)); }
    double pathLength() const override { return pathLengthBetween(-1e300, 1e300); }
    double pathLengthBetween(double from, double to) const override {
        double length = 0;
        for (std::size_t k = 1; k < truth_.size(); ++k) {
            if (truth_[k - 1].t >= from && truth_[k].t <= to) {
                length += (truth_[k].world_p_imu - truth_[k - 1].world_p_imu).norm();
            }
        }
        return length;
    }

private:
    std::vector<api::CameraCalibration> cameras_;
    std::vector<evaluation::ImuReading> imu_;
    std::vector<double> times_;
    std::vector<evaluation::TruePose> truth_;
};

// Every frame but the first has an output: `estimate` of the true pose.
template <typename Estimate>
evaluation::RunResult runOf(const CirclePath& path, Estimate estimate) {
    evaluation::RunResult run;
    for (std::size_t k = 0; k < path.frameTimes().size(); ++k) {
        evaluation::FrameResult frame;
        frame.time = path.frameTimes()[k];
        frame.hasOutput = k > 0;
        frame.status = quorvane::TrackingStatus::TRACKING;
        const evaluation::TruePose truth = path.truth(static_cast<int>(k));
        Eigen::Vector3d p = truth.world_p_imu;
        Eigen::Quaterniond q = truth.world_q_imu;
        estimate(p, q);
        frame.world_p_imu = p;
        frame.world_q_imu = Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
        run.frames.push_back(frame);
    }
    return run;
}

TEST(TrajectoryError, KnownAnswers) {
    const CirclePath path(200);
    // The truth moved rigidly: nothing left after the alignment.
    const Eigen::Isometry3d moved = Eigen::Translation3d(3, -2, 1) * Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ());
    const evaluation::AlignedError rigid =
        evaluation::alignedTrajectoryError(runOf(path,
                                               [&](Eigen::Vector3d& p, Eigen::Quaterniond& q) {
                                                   p = moved * p;
                                                   q = Eigen::Quaterniond(moved.linear()) * q;
                                               }),
            path);
    EXPECT_EQ(rigid.poses, 199);
    EXPECT_LT(rigid.rmsError, 1e-9);
    EXPECT_LT(rigid.maxRotationError, 1e-6);
    EXPECT_LT(rigid.relativeErrorPerMetre, 1e-9);
    EXPECT_NEAR(rigid.distance, path.pathLengthBetween(0.05, 10), 1e-12);

    // The device's own axes turned by 2 degrees: every orientation is 2
    // degrees off; positions and motion stay right.
    const Eigen::Quaterniond tilt(Eigen::AngleAxisd(2 * M_PI / 180, Eigen::Vector3d::UnitX()));
    const evaluation::AlignedError tilted = evaluation::alignedTrajectoryError(
        runOf(path, [&](Eigen::Vector3d&, Eigen::Quaterniond& q) { q = q * tilt; }), path);
    EXPECT_NEAR(tilted.rmsRotationError, 2.0, 1e-9);
    EXPECT_NEAR(tilted.maxRotationError, 2.0, 1e-9);
    EXPECT_LT(tilted.rmsError, 1e-9);

    // Positions one per cent too far from the origin: each stretch's motion
    // is one per cent too long (of its chord, which is 0.2 % shorter than
    // the path along the arc).
    const evaluation::AlignedError drift = evaluation::alignedTrajectoryError(
        runOf(path, [](Eigen::Vector3d& p, Eigen::Quaterniond&) { p *= 1.01; }), path);
    EXPECT_NEAR(drift.relativeErrorPerMetre, 0.01, 4e-5);
    EXPECT_GT(drift.stretches, 150);
    EXPECT_GT(drift.rmsError, 0.01);
}

// The honesty measure on runs of two parts, frames 1 to 99 and 100 to 199,
// each the truth moved rigidly, the second a metre from the first. Frames
// 100 to 104 are INIT (relocalising) in some runs, and the parts are of one
// world or of two. A group aligned by itself is exact; a group of both parts
// is a metre off in places. The status sequence names the relocalising and
// the other worlds.
TEST(TrajectoryError, WorstTrackingErrorOfStretchesAndWorlds) {
    const CirclePath path(200);
    const Eigen::Isometry3d first = Eigen::Translation3d(3, -2, 1) * Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ());
    const Eigen::Isometry3d second = Eigen::Translation3d(1, 0, 0) * first;
    struct Case {
        const char* name;
        bool relocalizing;  // frames 100 to 104 INIT, relocalizing
        int worlds[2];      // of the parts
        bool stretchesOff;  // a stretch holds both parts
        bool worldsOff;     // a world holds both parts
        const char* statuses;
    };
    const Case cases[] = {
        {"one stretch of one world that jumps", false, {0, 0}, true, true, "none x1, TRACKING x199"},
        {"the jump after a relocalisation, in the same world", true, {0, 0}, false, true,
            "none x1, TRACKING x99, INIT relocalizing x5, TRACKING x95"},
        {"a world of its own after a relocalisation", true, {0, 1}, false, false,
            "none x1, TRACKING x99, INIT relocalizing world 1 x5, TRACKING world 1 x95"},
        {"the jump marked by the world alone", false, {0, 2}, false, false,
            "none x1, TRACKING x99, TRACKING world 2 x100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        evaluation::RunResult run = runOf(path, [](Eigen::Vector3d&, Eigen::Quaterniond&) {});
        for (std::size_t k = 1; k < run.frames.size(); ++k) {
            evaluation::FrameResult& frame = run.frames[k];
            const bool later = k >= 100;
            frame.world_p_imu = (later ? second : first) * frame.world_p_imu;
            frame.worldIndex = c.worlds[later];
            if (c.relocalizing && later && k < 105) {
                frame.status = quorvane::TrackingStatus::INIT;
                frame.relocalizing = true;
            }
        }
        const evaluation::TrackingError stretches = evaluation::worstTrackingError(run, path, false);
        const evaluation::TrackingError worlds = evaluation::worstTrackingError(run, path, true);
        if (c.stretchesOff) {
            EXPECT_GT(stretches.error, 0.3);
        } else {
            EXPECT_LT(stretches.error, 1e-9);
        }
        if (c.worldsOff) {
            EXPECT_GT(worlds.error, 0.3);
        } else {
            EXPECT_LT(worlds.error, 1e-9);
        }
        EXPECT_GE(stretches.time, 0.05);
        EXPECT_EQ(evaluation::statusSequence(run), c.statuses);
    }
    // Without a group of three outputs nothing is measured.
    const CirclePath tiny(3);
    const evaluation::RunResult two = runOf(tiny, [](Eigen::Vector3d& p, Eigen::Quaterniond&) { p.x() += 5; });
    EXPECT_EQ(evaluation::worstTrackingError(two, tiny, true).time, -1);
}

// Under a given alignment nothing is fitted: the truth moved rigidly is
// exact under the inverse motion and off by each frame's displacement under
// the identity; only the frames from the given one on count.
TEST(TrajectoryError, UnderAGivenAlignment) {
    const CirclePath path(200);
    const Eigen::Isometry3d moved =
        Eigen::Translation3d(0.3, -0.2, 0.1) * Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitZ());
    const evaluation::RunResult run = runOf(path, [&](Eigen::Vector3d& p, Eigen::Quaterniond& q) {
        p = moved * p;
        q = Eigen::Quaterniond(moved.linear()) * q;
    });
    const evaluation::AlignedError back = evaluation::errorUnderAlignment(run, path, moved.inverse(), 120);
    EXPECT_EQ(back.poses, 80);
    EXPECT_NEAR(back.times.front(), path.frameTimes()[120], 1e-12);
    EXPECT_LT(back.maxError, 1e-9);
    EXPECT_LT(back.maxRotationError, 1e-6);
    EXPECT_TRUE(back.alignment.isApprox(moved.inverse(), 1e-12));

    const evaluation::AlignedError raw = evaluation::errorUnderAlignment(run, path, Eigen::Isometry3d::Identity(), 0);
    double sum = 0, largest = 0;
    for (std::size_t k = 1; k < 200; ++k) {
        const Eigen::Vector3d p = path.truth(static_cast<int>(k)).world_p_imu;
        const double e = (moved * p - p).norm();
        sum += e * e;
        largest = std::max(largest, e);
    }
    EXPECT_NEAR(raw.rmsError, std::sqrt(sum / 199), 1e-12);
    EXPECT_NEAR(raw.maxError, largest, 1e-12);
    EXPECT_NEAR(raw.maxRotationError, 0.2 * 180 / M_PI, 1e-6);
}

// What one run writes, a later run reads back exactly; a file of another
// form is refused with its name.
TEST(TrajectoryError, AlignmentFile) {
    const test::TempFolder folder;
    evaluation::AlignedError error;
    error.alignment =
        Eigen::Translation3d(1.25, -3, 0.1) * Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized());
    error.rmsError = 0.0234;
    evaluation::writeAlignment(error, folder / "alignment.txt");
    const evaluation::AlignmentRecord read = evaluation::readAlignment(folder / "alignment.txt");
    EXPECT_EQ(read.alignment.matrix(), error.alignment.matrix());
    EXPECT_EQ(read.rmsError, 0.0234);

    const std::string comment = "# alignment\n";
    const std::string rows = "1 0 0 1\n0 1 0 2\n0 0 1 3\n";
    const char* const cases[][2] = {
        {"no comment line", "1 0 0 1\n0 1 0 2\n0 0 1 3\n0 0 0 1\nrms 0.1\n"},
        {"no error", "0 0 0 1\n"},
        {"last row", "0 0 0.5 1\nrms 0.1\n"},
        {"negative error", "0 0 0 1\nrms -0.1\n"},
        {"error not a number", "0 0 0 1\nrms nan\n"},
        {"a row short", "0 0 0\nrms 0.1\n"},
    };
    for (const auto& [name, tail] : cases) {
        folder.write("bad.txt", (std::string(name) == "no comment line" ? "" : comment + rows) + tail);
        EXPECT_THROW(evaluation::readAlignment(folder / "bad.txt"), std::runtime_error) << name;
    }
    folder.write("scaled.txt", comment + "2 0 0 1\n0 2 0 2\n0 0 2 3\n0 0 0 1\nrms 0.1\n");
    EXPECT_THROW(evaluation::readAlignment(folder / "scaled.txt"), std::runtime_error);
    folder.write("mirrored.txt", comment + "-1 0 0 1\n0 1 0 2\n0 0 1 3\n0 0 0 1\nrms 0.1\n");
    EXPECT_THROW(evaluation::readAlignment(folder / "mirrored.txt"), std::runtime_error);
    try {
        evaluation::readAlignment(folder / "missing.txt");
        ADD_FAILURE() << "a missing file was read";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("missing.txt"), std::string::npos) << e.what();
    }
}

TEST(TrajectoryError, TrajectoryFileIsInTheTumOrder) {
    const CirclePath path(3);
    const test::TempFolder folder;
    evaluation::writeTrajectory(runOf(path, [](Eigen::Vector3d&, Eigen::Quaterniond&) {}), folder / "t.txt");
    const std::string text = test::readFileBytes(folder / "t.txt");
    ASSERT_EQ(text.substr(0, text.find('\n')).rfind("# t x y z qx qy qz qw", 0), 0u) << text;
    const Eigen::Quaterniond q = path.truth(1).world_q_imu;
    const Eigen::Vector3d p = path.truth(1).world_p_imu;
    double v[8];
    ASSERT_EQ(std::sscanf(text.c_str() + text.find('\n') + 1, "%lf %lf %lf %lf %lf %lf %lf %lf", &v[0], &v[1], &v[2],
                  &v[3], &v[4], &v[5], &v[6], &v[7]),
        8);
    const double expected[8] = {0.05, p.x(), p.y(), p.z(), q.x(), q.y(), q.z(), q.w()};
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(v[i], expected[i], 1e-8) << i;
}

// The three pictures of a run with a LOST stretch and frames without output:
// written, readable, and showing the truth and the estimate in their colours.
TEST(TrajectoryError, PicturesOfARunWithAnUntrackedStretch) {
    const CirclePath path(120);
    evaluation::RunResult run = runOf(path, [](Eigen::Vector3d& p, Eigen::Quaterniond&) { p.x() += 0.02; });
    for (std::size_t k = 40; k < 50; ++k) run.frames[k].status = quorvane::TrackingStatus::LOST_TRACKING;
    for (std::size_t k = 70; k < 80; ++k) run.frames[k].hasOutput = false;
    const evaluation::AlignedError error = evaluation::alignedTrajectoryError(run, path);
    const test::TempFolder folder;
    evaluation::writeTopView(error, folder / "top.png");
    evaluation::writeErrorOverTime(error, folder / "error.png");
    evaluation::writeHeightOverTime(error, folder / "height.png");
    for (const char* name : {"top.png", "error.png", "height.png"}) {
        const cv::Mat image = cv::imread(folder / name);
        ASSERT_FALSE(image.empty()) << name;
        const auto count = [&image](const cv::Vec3b& colour) {
            int n = 0;
            for (auto pixel = image.begin<cv::Vec3b>(); pixel != image.end<cv::Vec3b>(); ++pixel) n += *pixel == colour;
            return n;
        };
        EXPECT_GT(count(cv::Vec3b(0, 94, 213)), 100) << name << ": the estimate";
        if (std::string(name) != "error.png") {
            EXPECT_GT(count(cv::Vec3b(233, 180, 86)), 100) << name << ": the truth";
        }
        if (std::string(name) != "top.png") {
            EXPECT_GT(count(cv::Vec3b(205, 205, 205)), 1000) << name << ": untracked";
        }
    }
    EXPECT_THROW(evaluation::writeTopView(error, folder / "no-such-folder/top.png"), std::runtime_error);
}

TEST(SequenceFolders, WhatTheGeneratorMayWriteAndWhatAForeignFolderLacks) {
    const test::TempFolder root;
    EXPECT_TRUE(evaluation::generatedSequenceFolder(root / "new"));
    EXPECT_TRUE(evaluation::generatedSequenceFolder(root.path()));  // empty
    root.write("ours/settings.txt", "end-to-end sequence: duration 20 s, seed 1, rest 0.4 s, ramp 0.6 s\n");
    EXPECT_TRUE(evaluation::generatedSequenceFolder(root / "ours"));
    root.write("theirs/imu.txt", "0 0 0 0 0 0 9.8\n");
    root.write("theirs/settings.txt", "my own settings\n");
    EXPECT_FALSE(evaluation::generatedSequenceFolder(root / "theirs"));
    EXPECT_FALSE(evaluation::generatedSequenceFolder(root / "theirs/imu.txt"));
    EXPECT_EQ(evaluation::missingSequenceFiles(root / "theirs"),
        (std::vector<std::string>{"calibration.json", "ground_truth.txt", "frames.txt", "cam0/000000.png"}));
    // Never written into.
    EXPECT_THROW(evaluation::writeEndToEndSequence(root / "theirs", 0.2, 1, 1), std::runtime_error);
    EXPECT_EQ(test::readFileBytes(root / "theirs/settings.txt"), "my own settings\n");
}

// The depth sequence's folder carries camera 0's depth, read back as the
// generator renders it; the plain sequence written over it leaves no depth
// behind that would be taken for its own.
TEST(SequenceFolders, DepthIsReadBackAndGoesWithItsSequence) {
    if (!test::photosAvailable()) {
        GTEST_SKIP() << "OpenCV's sample photos are not installed";
    }
    const test::TempFolder root;
    const std::string folder = root / "sequence";
    ASSERT_TRUE(evaluation::writeDepthSequence(folder, 0.1, 1, 1));
    const auto input = evaluation::SequenceInput::loadFolder(folder);
    ASSERT_TRUE(input->hasDepth());
    simulation::SequenceParameters parameters = evaluation::endToEndSequence(0.1, 1);
    parameters.depth = true;
    const auto generator = simulation::SequenceGenerator::build(parameters);
    const auto generated = evaluation::SequenceInput::fromGenerator(*generator);
    ASSERT_TRUE(generated->hasDepth());
    for (int k = 0; k < 2; ++k) {
        const cv::Mat read = input->depth(k);
        ASSERT_EQ(read.type(), CV_16UC1);
        EXPECT_EQ(cv::norm(read, generated->depth(k), cv::NORM_INF), 0);
    }
    EXPECT_FALSE(evaluation::writeDepthSequence(folder, 0.1, 1, 1));  // reused
    EXPECT_TRUE(evaluation::writeEndToEndSequence(folder, 0.1, 1, 1));
    EXPECT_FALSE(evaluation::SequenceInput::loadFolder(folder)->hasDepth());
    EXPECT_TRUE(evaluation::SequenceInput::loadFolder(folder)->depth(0).empty());
}

TEST(RecordingSummary, CountsAndACutOffLastLine) {
    const test::TempFolder folder;
    const std::string lines =
        "{\"sdkVersion\":\"x\",\"version\":\"1.0.0\"}\n"
        "{\"sensor\":{\"type\":\"gyroscope\",\"values\":[0,0,0]},\"time\":1.0}\n"
        "{\"sensor\":{\"type\":\"accelerometer\",\"values\":[0,0,9.8]},\"time\":1.0}\n"
        "{\"frames\":[{\"cameraInd\":0}],\"number\":0,\"time\":1.5}\n"
        "{\"sensor\":{\"type\":\"gyroscope\",\"values\":[0,0,0]},\"time\":2.0}\n";
    folder.write("data.jsonl", lines);
    evaluation::RecordingSummary whole = evaluation::summarizeRecording(folder.path());
    EXPECT_EQ(whole.lines, 5);
    EXPECT_EQ(whole.frameLines, 1);
    EXPECT_EQ(whole.imuSamples, 2);
    EXPECT_EQ(whole.firstTime, 1.0);
    EXPECT_EQ(whole.lastTime, 2.0);
    EXPECT_EQ(whole.lastFrameTime, 1.5);
    EXPECT_FALSE(whole.cutOff);
    EXPECT_EQ(whole.describe(), "5 lines: 1 frame sets and 2 IMU samples over 1.00 s");

    folder.write("data.jsonl", lines + "{\"frames\":[{\"camer");
    const evaluation::RecordingSummary cut = evaluation::summarizeRecording(folder.path());
    EXPECT_TRUE(cut.cutOff);
    EXPECT_EQ(cut.lines, 6);
    EXPECT_EQ(cut.frameLines, 1);

    folder.write("data.jsonl", "");
    EXPECT_EQ(evaluation::summarizeRecording(folder.path()).lines, 0);
    EXPECT_THROW(evaluation::summarizeRecording(folder / "none"), std::runtime_error);
}

}  // namespace
