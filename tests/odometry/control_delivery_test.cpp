// What Control does with each synced sample around its back end: global-pose
// inputs, the frame time shift, the output status rules with the automatic
// resets (lost tracking when the frame outputs stop), delivery, and trigger
// outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Geometry>

#include "common/frame_set_fixtures.hpp"
#include "odometry/control.hpp"
#include "odometry/control_fixtures.hpp"
#include "util/engine_bitmap.hpp"
#include "util/gnss_converter.hpp"
#include "util/rotation.hpp"

namespace {

using odometry::Output;
using odometry::Parameters;
using test::callerThreadParameters;
using test::ControlRig;
using test::frameSet;

slam::PoseSampleMaybeWgs gnssPose(double t, double variance, int kind = 0) {
    slam::PoseSampleMaybeWgs pose = test::poseAt(t);
    pose.positionCovariance = Eigen::Matrix3d::Identity() * variance;
    pose.kind = kind;
    return pose;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// ---- Global-pose inputs ----

TEST(ControlPoses, UncertainInputsAreDroppedWithWarningsAtOneTenAndHundred) {
    Parameters p = callerThreadParameters();
    p.odometry.useFrames = false;
    p.odometry.maxGnssUncertainty = 1.0;
    ControlRig rig(p);
    testing::internal::CaptureStderr();
    for (int k = 1; k <= 120; ++k) {
        rig.control->addPose(gnssPose(k * 0.01, 4.0));  // horizontal uncertainty √(4√2) > 1
        rig.imu(k * 0.01, k * 0.01);
    }
    rig.imu(1.21, 1.22);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string prefix = "Quorvane WARN: Dropping `GNSS` global pose inputs (count ";
    const std::string suffix = "). Consider increasing `maxGnssUncertainty` (current value 1.0).\n";
    EXPECT_EQ(occurrences(err, prefix + "1" + suffix), 1u) << err;
    EXPECT_EQ(occurrences(err, prefix + "10" + suffix), 1u);
    EXPECT_EQ(occurrences(err, prefix + "100" + suffix), 1u);
    EXPECT_EQ(occurrences(err, "Dropping"), 3u);
    for (const auto& s : rig.log.copySamples()) EXPECT_TRUE(s.poses.empty());
}

TEST(ControlPoses, TheGateByKindAndWithoutLimit) {
    struct Case {
        const char* name;
        double gnssLimit, externalLimit, variance;
        int kind;
        bool kept;
    };
    const Case cases[] = {
        {"within the limit", 6, 6, 1, 0, true},
        {"external above its limit", 100, 1, 4, 1, false},
        {"external within its limit", 1, 100, 4, 1, true},
        {"no limit", 0, -1, 1e6, 0, true},
        {"no limit, external", 0, -1, 1e6, 1, true},
        {"a NaN uncertainty", 6, 6, NAN, 0, false},
    };
    for (const Case& c : cases) {
        Parameters p = callerThreadParameters();
        p.odometry.useFrames = false;
        p.odometry.maxGnssUncertainty = c.gnssLimit;
        p.odometry.maxExternalPoseUncertainty = c.externalLimit;
        ControlRig rig(p);
        testing::internal::CaptureStderr();
        rig.control->addPose(gnssPose(0.05, c.variance, c.kind));
        rig.imu(0, 0.1);
        const std::string err = testing::internal::GetCapturedStderr();
        std::size_t poses = 0;
        for (const auto& s : rig.log.copySamples()) poses += s.poses.size();
        EXPECT_EQ(poses, c.kept ? 1u : 0u) << c.name;
        if (c.kind == 1 && !c.kept) {
            EXPECT_NE(err.find("Dropping `EXTERNAL` global pose inputs (count 1). Consider increasing "
                               "`maxExternalPoseUncertainty` (current value 1.0)."),
                std::string::npos)
                << err;
        }
    }
}

TEST(ControlPoses, TheFirstWgsInputAnchorsTheLocalFrameAtAltitudeZero) {
    Parameters p = callerThreadParameters();
    p.odometry.useFrames = false;
    ControlRig rig(p);
    slam::PoseSampleMaybeWgs first = gnssPose(0.05, 1);
    first.hasWgs = true;
    first.wgs = {60.0, 25.0, 100.0};
    slam::PoseSampleMaybeWgs second = gnssPose(0.07, 1);
    second.hasWgs = true;
    second.wgs = {60.001, 25.0, 50.0};
    rig.control->addPose(first);
    rig.control->addPose(second);
    rig.imu(0, 0.1);

    std::vector<slam::PoseSample> poses;
    bool gnssAfter = true;
    for (const auto& s : rig.log.copySamples()) {
        poses.insert(poses.end(), s.poses.begin(), s.poses.end());
        if (!s.poses.empty() || !poses.empty()) gnssAfter = gnssAfter && s.hasGnss;
    }
    ASSERT_EQ(poses.size(), 2u);
    const quorvane::WgsCoordinates origin{60.0, 25.0, 0.0};
    EXPECT_LT((poses[0].position - util::wgsToEnu(first.wgs, origin)).norm(), 1e-6);
    EXPECT_LT((poses[1].position - util::wgsToEnu(second.wgs, origin)).norm(), 1e-6);
    EXPECT_NEAR(poses[0].position.z(), 100.0, 0.01);
    EXPECT_NEAR(poses[1].position.y(), 111.4, 0.5) << "0.001° of latitude north";
    EXPECT_TRUE(gnssAfter) << "the back end gets the anchor from then on";
}

TEST(ControlPoses, PosesOfTheOutputFrameBecomeImuPoses) {
    Parameters p = callerThreadParameters();
    p.odometry.useFrames = false;
    // output_T_imu: the output frame turned 90° about x and 0.2 m forward.
    p.imuToOutput.topLeftCorner<3, 3>() = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitX()).toRotationMatrix();
    p.imuToOutput.block<3, 1>(0, 3) = Eigen::Vector3d(0.2, 0, 0);
    ControlRig rig(p);
    slam::PoseSampleMaybeWgs pose = gnssPose(0.05, 1);
    pose.position = Eigen::Vector3d(1, 2, 3);
    pose.positionCovariance = Eigen::Vector3d(1, 2, 3).asDiagonal();
    const Eigen::Quaterniond world_q_output(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()));
    pose.orientation = Eigen::Vector4d(world_q_output.w(), world_q_output.x(), world_q_output.y(), world_q_output.z());
    slam::PoseSampleMaybeWgs positionOnly = gnssPose(0.07, 1);
    positionOnly.position = Eigen::Vector3d(1, 2, 3);
    rig.control->addPose(pose);
    rig.control->addPose(positionOnly);
    rig.imu(0, 0.1);

    std::vector<slam::PoseSample> poses;
    for (const auto& s : rig.log.copySamples()) poses.insert(poses.end(), s.poses.begin(), s.poses.end());
    ASSERT_EQ(poses.size(), 2u);
    Eigen::Matrix4d world_T_output = Eigen::Matrix4d::Identity();
    world_T_output.topLeftCorner<3, 3>() = world_q_output.toRotationMatrix();
    world_T_output.block<3, 1>(0, 3) = pose.position;
    const Eigen::Matrix4d world_T_imu = world_T_output * p.imuToOutput;
    EXPECT_LT((poses[0].position - world_T_imu.block<3, 1>(0, 3)).norm(), 1e-12);
    EXPECT_LT((util::rotationMatrix(poses[0].orientation) - world_T_imu.topLeftCorner<3, 3>()).norm(), 1e-12);
    const Eigen::Matrix3d R = p.imuToOutput.topLeftCorner<3, 3>();
    EXPECT_LT((poses[0].positionCovariance - R.transpose() * pose.positionCovariance * R).norm(), 1e-12);
    EXPECT_EQ(poses[1].position, Eigen::Vector3d(1, 2, 3)) << "a pose without orientation stays as it is";
}

TEST(ControlPoses, AnEkfBackEndWithExternalPoseFusionGetsNoPoses) {
    Parameters p = callerThreadParameters();
    p.odometry.useFrames = false;
    ControlRig rig(p);
    rig.log.externalPose = true;
    rig.control->addPose(gnssPose(0.05, 1));
    rig.imu(0, 0.1);
    for (const auto& s : rig.log.copySamples()) EXPECT_TRUE(s.poses.empty());
}

TEST(ControlInputs, MagnetometerSamplesAreCalibratedBeforeTheBackEnd) {
    Parameters p = callerThreadParameters();
    p.odometry.useFrames = false;
    ControlRig rig(p);
    rig.control->addMagnetometer(0.05, Eigen::Vector3d(10, 0, -40));
    rig.imu(0, 0.1);
    int calibrated = 0;
    for (const auto& s : rig.log.copySamples()) calibrated += s.calibratedMagnetometer;
    EXPECT_EQ(calibrated, 1);
}

// ---- Frame time shift ----

TEST(ControlTimeShift, TheBackEndsShiftPlusTheExtraOneMovesTheFrames) {
    Parameters p = callerThreadParameters();
    p.odometry.imuToCameraShiftSeconds = 0.01;
    ControlRig rig(p);
    rig.log.timeShift = 0.02;
    rig.log.onProcess = test::outputOnFrames;
    rig.control->addFrameSet(frameSet(0.105, 1));
    rig.imu(0, 0.2);
    rig.control->addFrameSet(frameSet(0.305, 2));
    rig.imu(0.21, 0.4);
    std::vector<double> frameTimes;
    for (const auto& s : rig.log.copySamples()) {
        if (s.hasFrame) frameTimes.push_back(s.frameTime);
    }
    ASSERT_EQ(frameTimes.size(), 2u);
    EXPECT_DOUBLE_EQ(frameTimes[1], 0.305 - 0.03);
    ASSERT_EQ(rig.outputCount(), 2u);
    EXPECT_EQ(rig.outputs[1].time, 0.305) << "outputs keep the frame's input time";

    p.odometry.propagateFrameTimeShift = false;
    ControlRig unshifted(p);
    unshifted.log.timeShift = 0.02;
    unshifted.control->addFrameSet(frameSet(0.105, 1));
    unshifted.imu(0, 0.2);
    for (const auto& s : unshifted.log.copySamples()) {
        if (s.hasFrame) {
            EXPECT_DOUBLE_EQ(s.frameTime, 0.105);
        }
    }
}

// ---- Status, delivery and automatic resets ----

// A Control whose back end gives every frame an output with the status the
// test sets, frames every 0.5 s.
constexpr odometry::TrackingStatus NONE = odometry::STATUS_NONE;
constexpr odometry::TrackingStatus INIT = odometry::STATUS_INIT;
constexpr odometry::TrackingStatus TRACKING = odometry::STATUS_TRACKING;
constexpr odometry::TrackingStatus LOST = odometry::STATUS_LOST;
using Statuses = std::vector<odometry::TrackingStatus>;

struct StatusRig : ControlRig {
    odometry::TrackingStatus status = NONE;
    int tag = 0;
    double t = 0;
    // A value the back end writes into one field of its outputs (NaN: a
    // broken filter).
    double position = 0;
    double velocityVariance = 0;

    explicit StatusRig(const Parameters& p = callerThreadParameters()) : ControlRig(p) {
        log.onProcess = [this](const odometry::SyncedSample& sample, Output& out) {
            if (!sample.frameSet) return odometry::BackEnd::NO_OUTPUT;
            out.status = status;
            out.tag = sample.frameSet->tag;
            out.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
            out.setPosition(Eigen::Vector3d(position, 0, 0));
            out.setVelocityCovariance(Eigen::Matrix3d::Identity() * velocityVariance);
            return odometry::BackEnd::OUTPUT;
        };
    }

    // One frame with the given status, and the IMU data past it.
    void frame(odometry::TrackingStatus frameStatus) {
        status = frameStatus;
        t += 0.5;
        control->addFrameSet(frameSet(t, ++tag));
        imu(t - 0.49, t + 0.01);
    }

    Statuses deliveredStatuses() {
        Statuses statuses;
        for (const Output& o : outputs) statuses.push_back(o.status);
        return statuses;
    }
};

TEST(ControlStatus, WithoutAnyStatusTheSessionIsResetOncePerTimerPeriod) {
    StatusRig rig;
    for (int k = 0; k < 16; ++k) rig.frame(NONE);  // outputs at 0.5 .. 8.0 s
    // First output at 0.5 s: resets at 4.0 s (the first output past 3.5 s)
    // and at 7.5 s (past 4.0 + 3 s).
    EXPECT_EQ(rig.log.rebuilds, (std::vector<bool>{false, false}));
    EXPECT_EQ(rig.outputCount(), 0u) << "outputs without a status are not delivered";
}

TEST(ControlStatus, InitialisingThenNoStatusResetsKeepingThePose) {
    StatusRig rig;
    rig.frame(INIT);
    for (int k = 0; k < 7; ++k) rig.frame(NONE);  // 1.0 .. 4.0 s
    EXPECT_EQ(rig.log.rebuilds, (std::vector<bool>{true}));
}

TEST(ControlStatus, LostResetsAtOnceAndRepeatsTheLastOutputAsLost) {
    StatusRig rig;
    rig.frame(TRACKING);
    rig.frame(TRACKING);
    rig.frame(LOST);
    EXPECT_EQ(rig.log.rebuilds, (std::vector<bool>{true}));
    ASSERT_EQ(rig.deliveredStatuses(), (Statuses{TRACKING, TRACKING, LOST}));
    EXPECT_EQ(rig.outputs[2].tag, 2) << "the last delivered output, repeated";

    Parameters p = callerThreadParameters();
    p.odometry.resetWhenLost = false;
    StatusRig kept(p);
    kept.frame(TRACKING);
    kept.frame(LOST);
    EXPECT_TRUE(kept.log.rebuilds.empty());
}

TEST(ControlStatus, AnOutputThatIsNotFiniteIsNeverPublishedAndEndsTheSession) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const bool resetWhenLost : {true, false}) {
        Parameters p = callerThreadParameters();
        p.odometry.resetWhenLost = resetWhenLost;
        StatusRig rig(p);
        rig.frame(TRACKING);
        rig.frame(TRACKING);
        rig.position = nan;  // reported as tracking
        rig.frame(TRACKING);
        EXPECT_EQ(rig.log.rebuilds, (std::vector<bool>{true})) << "a new session, whatever reset-when-lost says";
        ASSERT_EQ(rig.deliveredStatuses(), (Statuses{TRACKING, TRACKING, LOST}));
        EXPECT_EQ(rig.outputs[2].tag, 2) << "the last published output stands in, as lost";
        EXPECT_EQ(rig.outputs[2].position().x(), 0);

        rig.position = 0;
        rig.velocityVariance = std::numeric_limits<double>::infinity();
        rig.frame(LOST);
        EXPECT_EQ(rig.outputCount(), 3u) << "nothing more while lost";
        rig.velocityVariance = 0;
        rig.frame(TRACKING);
        ASSERT_EQ(rig.outputCount(), 4u);
        EXPECT_EQ(rig.outputs[3].tag, 5);
    }
}

TEST(ControlStatus, NoStatusAfterTrackingIsDeliveredAsTracking) {
    StatusRig rig;
    rig.frame(TRACKING);
    rig.frame(NONE);
    rig.frame(NONE);
    EXPECT_EQ(rig.deliveredStatuses(), (Statuses{TRACKING, TRACKING, TRACKING}));
    EXPECT_TRUE(rig.log.rebuilds.empty());
    for (int k = 0; k < 6; ++k) rig.frame(NONE);  // past the timer: a reset keeping the pose
    EXPECT_EQ(rig.log.rebuilds, (std::vector<bool>{true}));
}

TEST(ControlStatus, DeliverySwitches) {
    struct Case {
        const char* name;
        void (*set)(Parameters&);
        Statuses statuses;
        Statuses delivered;
    };
    const Case cases[] = {
        {"defaults", [](Parameters&) {}, {INIT, INIT, TRACKING, LOST}, {TRACKING, LOST}},
        {"INIT outputs", [](Parameters& p) { p.odometry.deliverInitOutputs = true; }, {INIT, INIT, TRACKING},
            {INIT, INIT, TRACKING}},
        {"everything", [](Parameters& p) { p.odometry.deliverAllOutputs = true; }, {NONE, INIT, TRACKING, LOST},
            {NONE, INIT, TRACKING, LOST}},
        {"LOST outputs", [](Parameters& p) { p.odometry.deliverLostOutputs = true; }, {INIT, LOST}, {LOST}},
        {"no per-frame outputs", [](Parameters& p) { p.odometry.outputOnFrames = false; }, {TRACKING, TRACKING, LOST},
            {}},
    };
    for (const Case& c : cases) {
        Parameters p = callerThreadParameters();
        c.set(p);
        StatusRig rig(p);
        for (odometry::TrackingStatus status : c.statuses) rig.frame(status);
        EXPECT_EQ(rig.deliveredStatuses(), c.delivered) << c.name;
    }
}

TEST(ControlStatus, WithTheOutputQueueALostOutputRepeatsTheLastQueuedOne) {
    Parameters p = callerThreadParameters();
    p.odometry.lowLatencyOutput = true;
    StatusRig rig(p);
    rig.frame(TRACKING);
    rig.frame(TRACKING);  // its frame trigger is answered from the first output
    rig.control->drainOutputs();
    const std::size_t before = rig.outputCount();
    ASSERT_GE(before, 1u);
    rig.frame(LOST);
    rig.control->drainOutputs();
    ASSERT_GT(rig.outputCount(), before);
    EXPECT_EQ(rig.outputs.back().status, LOST);
}

// A TRACKING odometry whose frame sets stop giving outputs: 1 s of frames
// every 0.1 s with their IMU data, then 3 s in which the frame sets fail
// as the case says (the IMU data flowing), then 1 s of good frame sets
// again. The back end gives TRACKING for every frame set it is given
// unless the case stops it. The LOST comes once 1.5 s of IMU data passed
// the last output (made at the IMU input 1.01 s): received, while the
// samples wait for frame sets that do not come, whatever the IMU buffer
// holds (`sampleQueueSize`; 0 holds them without limit); processed, where
// the sets come and the samples go on to them (by 0.1 s later).
struct GapCase {
    const char* name;
    void (*set)(Parameters&);
    // The frame set of the failing stretch at time t (tag k), or nothing.
    void (*failing)(ControlRig&, double t, int k);
    bool backEndSilent;  // the back end gives no output in the failing stretch
    Statuses delivered;  // run-length: each status once per run
    std::vector<bool> rebuilds;
    std::size_t warnings;  // of the gap
    double lostBy;         // the IMU input by which the LOST came
};

// The statuses, warnings, resets and repeated output of one gap run.
void checkGapRun(const GapCase& c, const std::string& name, ControlRig& rig, const std::string& warnings) {
    Statuses runs;
    for (const Output& o : rig.outputs) {
        if (runs.empty() || runs.back() != o.status) runs.push_back(o.status);
    }
    EXPECT_EQ(runs, c.delivered) << name;
    EXPECT_EQ(occurrences(warnings, "Quorvane WARN: No frame set gave an output over "), c.warnings) << name << "\n"
                                                                                                     << warnings;
    EXPECT_EQ(rig.log.rebuilds, c.rebuilds) << name;
    for (const Output& o : rig.outputs) {
        if (o.status == LOST) EXPECT_EQ(o.tag, 10) << name << ": the last TRACKING output, repeated";
    }
}

TEST(ControlStatus, TrackingLeftWithoutFrameOutputsIsLostAndStartsAgain) {
    const auto none = [](ControlRig&, double, int) {};
    const auto discarded = [](ControlRig& rig, double, int k) { rig.control->addFrameSet(frameSet(0.5, k)); };
    const auto given = [](ControlRig& rig, double t, int k) { rig.control->addFrameSet(frameSet(t, k)); };
    const GapCase cases[] = {
        {"no frame sets", [](Parameters&) {}, none, false, {TRACKING, LOST, TRACKING}, {true}, 1, 2.53},
        {"frame sets discarded", [](Parameters&) {}, discarded, false, {TRACKING, LOST, TRACKING}, {true}, 1, 2.53},
        {"frame sets without output", [](Parameters&) {}, given, true, {TRACKING, LOST, TRACKING}, {true}, 1, 2.61},
        {"without reset", [](Parameters& p) { p.odometry.resetWhenLost = false; }, none, false,
            {TRACKING, LOST, TRACKING}, {}, 1, 2.53},
        {"gap check off", [](Parameters& p) { p.odometry.maxFrameOutputGapSeconds = 0; }, none, false, {TRACKING}, {},
            0, 0},
        {"gap within the limit", [](Parameters& p) { p.odometry.maxFrameOutputGapSeconds = 3.5; }, none, false,
            {TRACKING}, {}, 0, 0},
    };
    for (const int queue : {1000, 0, 20}) {
        for (const GapCase& c : cases) {
            const std::string name = std::string(c.name) + ", sampleQueueSize " + std::to_string(queue);
            Parameters p = callerThreadParameters();
            p.odometry.sampleQueueSize = queue;
            c.set(p);
            ControlRig rig(p);
            rig.log.onProcess = [&c](const odometry::SyncedSample& sample, Output& out) {
                const bool silent =
                    c.backEndSilent && sample.frameSet && sample.frameSet->tag > 10 && sample.frameSet->tag <= 40;
                return silent ? odometry::BackEnd::NO_OUTPUT : test::outputOnFrames(sample, out);
            };
            double lostAt = -1;  // the IMU input when the LOST came
            testing::internal::CaptureStderr();
            for (int k = 1; k <= 50; ++k) {
                const double t = k * 0.1;
                if (k > 10 && k <= 40) {
                    c.failing(rig, t, k);
                } else {
                    rig.control->addFrameSet(frameSet(t, k));
                }
                for (int i = 9; i >= 0; --i) {
                    rig.imu(t - 0.01 * i, t - 0.01 * i);
                    const bool lost = !rig.outputs.empty() && rig.outputs.back().status == LOST;
                    if (lost && lostAt < 0) lostAt = t - 0.01 * i;
                }
            }
            const std::string warnings = testing::internal::GetCapturedStderr();
            if (c.lostBy > 0) {
                EXPECT_GE(lostAt, 2.5) << name;
                EXPECT_LE(lostAt, c.lostBy) << name;
            }
            checkGapRun(c, name, rig, warnings);
        }
    }
}

// Waits (up to 60 s) until `done` holds, draining the output queue between
// looks; false when it never did.
bool waitForOutputs(ControlRig& rig, const std::function<bool(const std::vector<Output>&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        rig.control->drainOutputs();
        {
            std::lock_guard<std::mutex> lock(rig.outputMutex);
            if (done(rig.outputs)) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Waits (up to 60 s) until the back end was given frame set `tag`.
bool waitForBackEnd(ControlRig& rig, int tag) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const test::BackEndLog::Sample& sample : rig.log.copySamples()) {
            if (sample.frameTag == tag) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Frame sets every 0.1 s up to 1 s, then the IMU data alone up to 4 s, which
// waits in the synchroniser for frame sets that never come (the IMU buffer
// at its default, 1000 samples, holds 10 s of it). The LOST must come once
// the IMU data passed 1.5 s after the last frame output (at 1 s), on the
// worker too, however far the input ran ahead of it; through the output
// queue with an output per IMU sample, no TRACKING output may go out for an
// IMU time after 2.5 s. (The test waits for the last frame set's output
// before giving the rest of the IMU data, so that the output queue has it.)
TEST(ControlStatus, LostComesWhileTheImuDataWaitsForFrameSets) {
    for (const bool worker : {false, true}) {
        for (const bool queue : {false, true}) {
            const std::string name = std::string(worker ? "worker" : "caller") + (queue ? ", output queue" : "");
            Parameters p = callerThreadParameters();
            p.odometry.vioThread = worker;
            p.odometry.lowLatencyOutput = queue;
            p.odometry.outputOnImuSamples = queue;
            ControlRig rig(p);
            rig.log.onProcess = test::outputOnFrames;
            testing::internal::CaptureStderr();
            for (int k = 1; k <= 10; ++k) {
                rig.control->addFrameSet(frameSet(0.1 * k, k));
                rig.imu(0.1 * k - 0.09, 0.1 * k);
            }
            rig.imu(1.01, 1.05);
            // Once the back end has the last frame set, the Control's lock
            // (taken by statusText) waits for its output to be delivered.
            ASSERT_TRUE(waitForBackEnd(rig, 10)) << name;
            rig.control->statusText();
            rig.imu(1.06, 4.0);
            const auto has = [](const std::vector<Output>& outputs, int tag, odometry::TrackingStatus status) {
                for (const Output& o : outputs) {
                    if (o.tag == tag && o.status == status) return true;
                }
                return false;
            };
            // Through the output queue the LOST repeats the last IMU-sample output.
            const bool lost =
                waitForOutputs(rig, [&](const std::vector<Output>& o) { return has(o, queue ? -1 : 10, LOST); });
            rig.control.reset();
            const std::string warnings = testing::internal::GetCapturedStderr();
            ASSERT_TRUE(lost) << name << ": no LOST\n" << warnings;
            EXPECT_EQ(occurrences(warnings, "Quorvane WARN: No frame set gave an output over "), 1u) << name;
            ASSERT_EQ(rig.outputs.back().status, LOST) << name << ": the LOST comes last";
            double lastTracking = 0;
            for (std::size_t i = 0; i + 1 < rig.outputs.size(); ++i) {
                EXPECT_EQ(rig.outputs[i].status, TRACKING) << name;
                lastTracking = std::max(lastTracking, rig.outputs[i].time);
            }
            if (queue) {
                EXPECT_LE(lastTracking, 2.5 + 1e-9) << name;
                EXPECT_GE(lastTracking, 2.49) << name << ": dead reckoning up to the limit";
            } else {
                EXPECT_EQ(rig.outputs.size(), 11u) << name;
            }
        }
    }
}

// ---- Triggers ----

TEST(ControlTriggers, OutputsAtTheTriggerTimeAfterTheFirstOutput) {
    Parameters p = callerThreadParameters();
    p.odometry.useFrames = false;
    ControlRig rig(p);
    slam::PoseSampleMaybeWgs wgs = gnssPose(0.02, 1);
    wgs.hasWgs = true;
    wgs.wgs = {60, 25, 0};
    rig.control->addPose(wgs);
    rig.control->addTrigger(0.0371, 42);
    rig.imu(0, 0.1);
    ASSERT_EQ(rig.outputCount(), 1u);
    EXPECT_EQ(rig.outputs[0].time, 0.0371);
    EXPECT_EQ(rig.outputs[0].tag, 42);
    EXPECT_TRUE(rig.outputs[0].gnssConverter.has_value());
    EXPECT_EQ(rig.log.triggerTimes, std::vector<double>{0.0371});

    // With frames, triggers wait for the back end's first output.
    ControlRig framed;
    framed.log.onProcess = test::outputOnFrames;
    framed.control->addTrigger(0.02, 1);
    framed.imu(0, 0.1);
    EXPECT_EQ(framed.outputCount(), 0u);
    framed.control->addFrameSet(frameSet(0.15, 7));
    framed.imu(0.11, 0.2);
    framed.control->addFrameSet(frameSet(0.25, 8));  // lets the samples after the first frame through
    framed.imu(0.21, 0.3);
    ASSERT_EQ(framed.outputCount(), 3u);
    EXPECT_EQ(framed.outputs[0].tag, 7);
    EXPECT_EQ(framed.outputs[2].tag, 8);
    EXPECT_EQ(framed.outputs[1].tag, 1);
    EXPECT_EQ(framed.outputs[1].time, 0.02);
}

// ---- With the real EKF back end ----

TEST(ControlSession, FramesThroughTheEkfBackEnd) {
    Parameters p = callerThreadParameters();
    p.odometry.deliverAllOutputs = true;
    p.tracker.duplicateFrameCheck = false;  // the images are all alike
    ControlRig rig(p, false);
    test::InputBuilder input;
    std::vector<std::shared_ptr<tracker::FrameSet>> frames;
    for (int k = 1; k <= 5; ++k) {
        auto frameSet = std::make_shared<tracker::FrameSet>();
        std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::build();
        frameSet->setFromInputFrameSet(input.build({test::gray()}, k * 0.1, 10 + k), config);
        // The set references the builder's pixels, which its next build frees
        // while the odometry still holds this set: the set takes a copy.
        frameSet->frames[0]->bitmap = std::shared_ptr<util::Bitmap>(frameSet->frames[0]->bitmap->clone());
        frameSet->frames[0]->camera = test::pinhole(64, 48, 50);
        test::Calibration(1).configure(*config, *frameSet, p);
        rig.control->addFrameSet(frameSet);
        rig.imu((k - 1) * 0.1 + 0.01, k * 0.1 + 0.01);
    }
    // The first frame initialises the filter (without a heading source) and,
    // like every later one, extends the trail and gives an output.
    ASSERT_EQ(rig.outputCount(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_DOUBLE_EQ(rig.outputs[i].time, (i + 1) * 0.1);
        EXPECT_EQ(rig.outputs[i].tag, static_cast<int>(11 + i));
        EXPECT_EQ(rig.outputs[i].poseTrailSize(), static_cast<int>(i + 1));
    }
    EXPECT_NE(rig.control->statusText().find("trail len (s)"), std::string::npos);
    rig.control->resetSession(true);
    EXPECT_NE(rig.control->statusText().find("trail len (s) 0"), std::string::npos);
}

}  // namespace
