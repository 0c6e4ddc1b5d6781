// The synchroniser with processing on the caller's thread: readiness, frame
// attachment, the window, magnetometer, lidar and release rules, and the
// bounded queues.
#include "odometry/input/sample_sync.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "odometry/input/sample_sync_fixtures.hpp"

namespace {

using odometry::SampleSync;
using test::callerThreadParameters;
using test::countOf;
using test::frameAt;
using test::imuAt;
using test::SampleLog;

// Runs once with `processImuBeforeFirstFrame` off and once with it on. No frame set is ever given,
// so the flag alone decides whether any IMU sample reaches the callback.
TEST(SampleSyncReadiness, ImuWaitsForFramesUnlessToldOtherwise) {
    for (bool beforeFirstFrame : {false, true}) {
        odometry::Parameters parameters = callerThreadParameters();
        parameters.odometry.processImuBeforeFirstFrame = beforeFirstFrame;
        SampleLog log;
        auto sync = SampleSync::build(parameters, log.callback());
        // The samples are added out of time order. The single entry expected with the flag on is
        // at 0.0, so the queue hands out its earliest time first, not the first sample added.
        sync->addImu(imuAt(0.01));
        sync->addImu(imuAt(0.0));
        // With the flag off and no frame set yet, the callback is never called. That holds even
        // with two samples queued.
        if (!beforeFirstFrame) {
            EXPECT_TRUE(log.entries.empty());
            continue;
        }
        // The entries are read without the log's lock because the callback runs on this thread
        // during `addImu`.
        ASSERT_EQ(log.entries.size(), 1u);  // a single queued sample is never ready
        EXPECT_EQ(log.entries[0].sample.imu.time, 0.0);
        EXPECT_FALSE(log.entries[0].sample.frameSet);
    }
}

TEST(SampleSyncReadiness, LatencyHoldsTheOldestSampleBack) {
    odometry::Parameters parameters = callerThreadParameters();
    parameters.odometry.useFrames = false;
    parameters.odometry.sampleSyncLatencySeconds = 0.0625f;
    SampleLog log;
    auto sync = SampleSync::build(parameters, log.callback());
    // 0.015625 is 1/64, so the 0.0625 latency is reached exactly rather than through rounding.
    // That makes the equal case below a real test of the boundary.
    const double step = 0.015625;  // 0.0625 = 4 steps, all exact in binary
    for (int i = 0; i <= 6; ++i) {
        sync->addImu(imuAt(i * step));
        // At i = 4 the newest time is 0.0625 and the oldest is 0.0, exactly the latency apart, and
        // one entry is expected. A sample is therefore released when it lies at least the latency
        // behind the newest. Each later step releases one more: i - 3 entries.
        EXPECT_EQ(log.entries.size(), static_cast<std::size_t>(std::max(0, i - 3))) << i;
    }
}

TEST(SampleSyncReadiness, WithoutFramesAFullImuBufferLetsTheOldestThrough) {
    odometry::Parameters parameters = callerThreadParameters();
    SampleLog log;
    auto sync = SampleSync::build(parameters, log.callback());
    // Frames are expected by default, but none is ever given. 999 queued samples still stay held.
    for (int i = 0; i < 999; ++i) sync->addImu(imuAt(i * 0.001));
    EXPECT_TRUE(log.entries.empty());

    testing::internal::CaptureStderr();
    // From the 1000th sample on, each added sample lets the oldest through. That is 2001 entries
    // for samples 999 to 2999, yet the warning appears only three times.
    for (int i = 999; i < 3000; ++i) sync->addImu(imuAt(i * 0.001));
    const std::string warning = "Quorvane WARN: IMU buffer max size exceeded, not waiting for more frames\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), warning + warning + warning);
    ASSERT_EQ(log.entries.size(), 2001u);
    // Overflow releases the earliest queued sample: the first entry is the sample at 0.0.
    EXPECT_EQ(log.entries.front().sample.imu.time, 0.0);
}

// IMU input given far ahead of the frames (every sample to 3 s at 0.5 s, then
// the frame sets): the IMU buffer lets samples through without their frames,
// and the warnings say so, not that frames come too fast.
TEST(SampleSyncReadiness, ImuGivenFarAheadOfTheFramesIsNamedAsTheCause) {
    // A 100-sample IMU buffer at 0.01 s per sample spans the 1.00 s that the expected warning
    // names. That warning is the distance between the IMU input and the newest frame set, 0.5 s.
    odometry::Parameters parameters = callerThreadParameters();
    parameters.odometry.sampleQueueSize = 100;
    SampleLog log;
    auto sync = SampleSync::build(parameters, log.callback());
    testing::internal::CaptureStderr();
    // Frame sets come every 0.1 s only up to 0.5 s, while the IMU stream runs on to 3.0 s. The IMU
    // input therefore outruns the frames by more than the buffer holds.
    for (int i = 0; i <= 300; ++i) {
        sync->addImu(imuAt(i / 100.0));
        if (i <= 50 && i % 10 == 0) sync->addFrame(frameAt(i / 100.0));
    }
    // The frame sets from 0.6 s to 3.0 s arrive after much of their IMU data has already gone
    // through without them.
    for (int k = 6; k <= 30; ++k) sync->addFrame(frameAt(k / 10.0));
    // One more IMU sample after the late frame sets lets the synchroniser act on them, so their
    // drop warning is in the capture.
    sync->addImu(imuAt(3.01));
    const std::string warnings = testing::internal::GetCapturedStderr();
    // Counted rather than compared whole, because the capture holds other lines. This overflow
    // warning must appear exactly once in the whole run.
    EXPECT_EQ(countOf(warnings,
                  "Quorvane WARN: IMU buffer max size exceeded, not waiting for more frames: the IMU input is 1.00 s "
                  "ahead of the newest frame set, more than the IMU buffer holds (`sampleQueueSize` 100 samples). "
                  "IMU samples are processed without the frame sets of their time, which are dropped when they "
                  "come\n"),
        1)
        << warnings;
    // The cause line must name IMU input given early. It must not blame the frame rate, which the
    // next check rules out.
    EXPECT_GE(countOf(warnings, "Likely cause: IMU samples were given "), 1) << warnings;
    EXPECT_EQ(countOf(warnings, "Frames come faster"), 0) << warnings;
    EXPECT_EQ(countOf(warnings,
                  "Quorvane WARN: Dropped 1 frame sets whose IMU samples had been processed before they came (the "
                  "IMU input ran ahead of the frames by more than the IMU buffer, `sampleQueueSize`, holds)\n"),
        1)
        << warnings;
    // The other frame drop warning, for sets lying in a gap of the IMU data, must not appear: that
    // rule is not what dropped them here.
    EXPECT_EQ(countOf(warnings, "without IMU data of their time"), 0) << warnings;
}

// `shift` is passed to `setFrameTimeShift`. `expectedFrameTime` is the frame set's time after the
// synchroniser rewrites it: 0.013 minus the shift.
struct AttachCase {
    double shift;
    double expectedFrameTime;
};

class FrameAttachment : public ::testing::TestWithParam<AttachCase> {};

TEST_P(FrameAttachment, FrameRidesWithTheNearestImuSampleByShiftedTime) {
    odometry::Parameters parameters = callerThreadParameters();
    SampleLog log;
    auto sync = SampleSync::build(parameters, log.callback());
    // The shift is set before the frame is added, so it applies to this frame set.
    sync->setFrameTimeShift(GetParam().shift);
    auto frame = frameAt(0.013);
    sync->addFrame(frame);
    // The frame set is queued before any IMU sample, so the only question is which sample it rides
    // with.
    for (double t : {0.0, 0.01, 0.02}) sync->addImu(imuAt(t));

    // With shift 0 the frame time 0.013 is 0.003 from 0.01 and 0.007 from 0.02. With shift 0.005
    // the time 0.008 is 0.002 from 0.01 and 0.008 from 0.0. Both cases pick the 0.01 sample.
    ASSERT_EQ(log.imuTimes(), (std::vector<double>{0.0, 0.01}));  // 0.02 waits alone
    EXPECT_FALSE(log.entries[0].sample.frameSet);
    ASSERT_EQ(log.entries[1].sample.frameSet, frame);
    // The frame set's own `time` is rewritten by the shift, while `receivedTime` below keeps the
    // value given.
    EXPECT_DOUBLE_EQ(frame->time, GetParam().expectedFrameTime);
    EXPECT_EQ(frame->receivedTime, 0.013);
    // The first frame set accepted gets frame number 0.
    EXPECT_EQ(frame->frameNumber, 0);
    EXPECT_TRUE(log.entries[1].sample.lidar.empty());
}

// The second case moves the frame time from 0.013 to 0.008. That is still nearest to 0.01, so
// attachment is unchanged and only the rewritten time differs.
INSTANTIATE_TEST_SUITE_P(
    SampleSync, FrameAttachment, ::testing::Values(AttachCase{0.0, 0.013}, AttachCase{0.005, 0.008}));

TEST(FrameAttachment, TieWaitsForTheNextImuSample) {
    odometry::Parameters parameters = callerThreadParameters();
    SampleLog log;
    auto sync = SampleSync::build(parameters, log.callback());
    sync->addFrame(frameAt(0.375));
    // 0.375 lies 0.125 from both 0.25 and 0.5, so this checks how a tie is settled.
    for (double t : {0.0, 0.25, 0.5, 0.75}) sync->addImu(imuAt(t));
    // The sample at 0.75 is the newest and stays queued, so three entries come out.
    ASSERT_EQ(log.entries.size(), 3u);
    EXPECT_FALSE(log.entries[0].sample.frameSet);
    EXPECT_FALSE(log.entries[1].sample.frameSet);  // 0.375 is as near to 0.25 as to 0.5
    // The tie goes to the later sample, 0.5, which could not be judged until 0.75 arrived.
    EXPECT_TRUE(log.entries[2].sample.frameSet);
}

// Frame sets inside a 1 s gap of the IMU data would ride with the first
// sample after it: all of those more than 0.25 s before it are dropped
// (warned about once with the count), the ones nearer still ride with it.
TEST(FrameAttachment, SetsTheImuDataSkippedAreDroppedNotFusedWithALaterPose) {
    odometry::Parameters parameters = callerThreadParameters();
    SampleLog log;
    auto sync = SampleSync::build(parameters, log.callback());
    // The frame set at 1.0 is 0.005 from the IMU sample at 0.995, so it rides with that sample.
    // The rest fall between 0.995 and 2.0.
    for (double t : {1.0, 1.2, 1.3, 1.5, 1.76, 1.9}) sync->addFrame(frameAt(t));
    testing::internal::CaptureStderr();
    // Only 0.995, 2.0, 2.005 and 2.01 are processed; 2.015 is the newest and waits.
    for (double t : {0.995, 2.0, 2.005, 2.01, 2.015}) sync->addImu(imuAt(t));
    const std::string warnings = testing::internal::GetCapturedStderr();
    std::vector<double> frameTimes;
    for (const SampleLog::Entry& entry : log.entries) {
        if (entry.sample.frameSet) frameTimes.push_back(entry.sample.frameSet->time);
    }
    // 1.5 is 0.5 s from 2.0 and 0.505 s from 0.995, so it would ride with 2.0 at 0.5 s before it.
    // It is the one set the warning counts. 1.76 is 0.24 s before 2.0 and is kept. 1.2 and 1.3 lie
    // nearer 0.995, appear in no entry, and are not in the count of 1.
    EXPECT_EQ(frameTimes, (std::vector<double>{1.0, 1.76, 1.9}));
    EXPECT_NE(warnings.find("Quorvane WARN: Dropped 1 frame sets without IMU data of their time (more than 0.25 s "
                            "before the IMU sample they would be fused with)"),
        std::string::npos)
        << warnings;
}

// One auxiliary stream under the window rule: how to queue a sample at a
// time and how to read the time of what a synced sample carries.
struct WindowStream {
    // Lets one parameterised test run the same window rule over five different auxiliary streams.
    std::string name;
    std::function<void(SampleSync&, double)> add;
    std::function<double(const odometry::SyncedSample&)> timeIn;  // -1 when empty
};

// Gives -1 for an empty value. No queued time in these tests is -1, so it cannot be mistaken for a
// carried sample.
template <typename T>
double timeOf(const odometry::Optional<T>& value) {
    return value ? value->time : -1.0;
}

// Altitude and heading are added without a variance. The altitude reader also checks that the
// variance defaults to 0, and the velocity reader checks that the vector and pseudo-measurement
// flag pass through unchanged.
std::vector<WindowStream> windowStreams() {
    return {
        {"Altitude", [](SampleSync& s, double t) { s.addAltitude(t, 100.0f); },
            [](const odometry::SyncedSample& x) {
                if (x.altitude) {
                    EXPECT_EQ(x.altitude->variance, 0.0);
                }
                return timeOf(x.altitude);
            }},
        {"Heading", [](SampleSync& s, double t) { s.addHeading(t, 90.0f); },
            [](const odometry::SyncedSample& x) { return timeOf(x.heading); }},
        {"Speed",
            [](SampleSync& s, double t) {
                odometry::SpeedSample speed;
                speed.time = t;
                s.addSpeed(speed);
            },
            [](const odometry::SyncedSample& x) { return timeOf(x.speed); }},
        {"Barometer", [](SampleSync& s, double t) { s.addBarometer(t, 1000.0, {}); },
            [](const odometry::SyncedSample& x) { return timeOf(x.barometer); }},
        {"Velocity",
            [](SampleSync& s, double t) {
                odometry::VelocitySample velocity;
                velocity.time = t;
                velocity.velocity = Eigen::Vector3d(1, 2, 3);
                s.addVelocity(velocity);
            },
            [](const odometry::SyncedSample& x) {
                if (x.velocity) {
                    EXPECT_FALSE(x.velocity->pseudoMeasurement);
                    EXPECT_EQ(x.velocity->velocity, Eigen::Vector3d(1, 2, 3));
                }
                return timeOf(x.velocity);
            }},
    };
}

class WindowRule : public ::testing::TestWithParam<WindowStream> {};

// Frames are off, so each IMU sample except the newest is processed as soon as the next one
// arrives. The window rule is then the only thing deciding what each carries.
TEST_P(WindowRule, NewestSampleOfTheWindowWinsAndLaterSamplesStay) {
    odometry::Parameters parameters = callerThreadParameters();
    parameters.odometry.useFrames = false;
    SampleLog log;
    auto sync = SampleSync::build(parameters, log.callback());
    const WindowStream& stream = GetParam();
    // 0.3 lies before the window [0.4, 1.6] of the IMU sample at 1.6; 5.0 is
    // far ahead of every IMU sample until 5.1.
    for (double t : {0.3, 1.0, 1.5, 2.0, 5.0}) stream.add(*sync, t);
    // 5.2 is the newest IMU sample and stays queued, so six entries come out.
    for (double t : {1.6, 1.7, 2.0, 2.1, 4.9, 5.1, 5.2}) sync->addImu(imuAt(t));

    ASSERT_EQ(log.entries.size(), 6u);
    std::vector<double> carried;
    for (const auto& entry : log.entries) carried.push_back(stream.timeIn(entry.sample));
    // At 1.6 the window holds 1.0 and 1.5; the newer, 1.5, is carried and 1.0 never shows up
    // later. At 1.7 the next sample, 2.0, is still ahead, so nothing is carried. At 2.0 the equal
    // time counts as inside the window. At 4.9, 5.0 is still ahead, and 5.1 takes it.
    EXPECT_EQ(carried, (std::vector<double>{1.5, -1.0, 2.0, -1.0, -1.0, 5.0}));
}

INSTANTIATE_TEST_SUITE_P(SampleSync, WindowRule, ::testing::ValuesIn(windowStreams()),
    [](const ::testing::TestParamInfo<WindowStream>& info) { return info.param.name; });

TEST(MagnetometerRule, NearestSampleRidesWithTheImuSampleNearestToIt) {
    odometry::Parameters parameters = callerThreadParameters();
    parameters.odometry.useFrames = false;
    SampleLog log;
    auto sync = SampleSync::build(parameters, log.callback());
    // Each magnetometer sample keeps the world field that was set before it was added. The sample
    // at 1.25 therefore carries (0, 20, -40), and the later setting does not change it.
    sync->addMagnetometer(0.75, Eigen::Vector3d(1, 0, 0));
    sync->setWorldMagneticField(0.0, Eigen::Vector3d(0, 20, -40));
    sync->addMagnetometer(1.25, Eigen::Vector3d(2, 0, 0));
    sync->setWorldMagneticField(0.0, Eigen::Vector3d(0, 0, 1));
    // With frames off, the samples at 1.0, 1.125 and 1.25 are processed and 1.375 stays queued.
    for (double t : {1.0, 1.125, 1.25, 1.375}) sync->addImu(imuAt(t));

    ASSERT_EQ(log.entries.size(), 3u);
    // 0.75 is as far from 1.0 as 1.25 is, so it gives way to the later one;
    // 1.25 then waits for the IMU sample at its own time.
    EXPECT_FALSE(log.entries[0].sample.magnetometer);
    EXPECT_FALSE(log.entries[1].sample.magnetometer);
    ASSERT_TRUE(log.entries[2].sample.magnetometer);
    EXPECT_EQ(log.entries[2].sample.magnetometer->time, 1.25);
    EXPECT_EQ(log.entries[2].sample.magnetometer->magneticField, Eigen::Vector3d(2, 0, 0));
    EXPECT_EQ(log.entries[2].sample.magnetometer->worldMagneticField, Eigen::Vector3d(0, 20, -40));
    // Only the raw magnetometer field is filled in; the calibrated one stays empty.
    EXPECT_FALSE(log.entries[2].sample.calibratedMagnetometer);
}

TEST(MagnetometerRule, LaggingSamplesAreDiscardedWithGrowingWarningIntervals) {
    odometry::Parameters parameters = callerThreadParameters();
    parameters.odometry.useFrames = false;
    SampleLog log;
    auto sync = SampleSync::build(parameters, log.callback());
    // Twelve samples from 0.0 to 1.1 s queue silently: no IMU sample has been processed yet.
    for (int i = 0; i < 12; ++i) sync->addMagnetometer(0.1 * i, Eigen::Vector3d::UnitX());
    EXPECT_EQ(log.entries.size(), 0u);
    testing::internal::CaptureStderr();
    sync->addImu(imuAt(3.0));
    // Processing 3.0 discards every magnetometer sample more than 1.2 s behind it. The warning is
    // printed at the 1st and 10th discard, not at the 11th.
    sync->addImu(imuAt(3.01));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Quorvane WARN: Discarded magnetometer sample count is 1. Magnetometer is lagging over 1.20s behind IMU.\n"
        "Quorvane WARN: Discarded magnetometer sample count is 10. Magnetometer is lagging over 1.20s behind IMU.\n");
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_FALSE(log.entries[0].sample.magnetometer);  // 1.1 is 1.9 s away: outside the window, kept
    sync->addMagnetometer(3.02, Eigen::Vector3d::UnitX());
    // The sample at 3.02 is not carried by the IMU sample at 3.01, which is processed now. It
    // waits for the IMU sample at its own time.
    sync->addImu(imuAt(3.02));
    ASSERT_EQ(log.entries.size(), 2u);
    EXPECT_FALSE(log.entries[1].sample.magnetometer);  // 3.01: 1.1 dropped (12th, not printed), 3.02 waits
    sync->addImu(imuAt(3.03));
    ASSERT_TRUE(log.entries[2].sample.magnetometer);
    EXPECT_EQ(log.entries[2].sample.magnetometer->time, 3.02);
}

TEST(MagnetometerRule, SampleWithoutAFiniteTimeHoldsNothingBack) {
    odometry::Parameters parameters = callerThreadParameters();
    parameters.odometry.useFrames = false;
    SampleLog log;
    auto sync = SampleSync::build(parameters, log.callback());
    testing::internal::CaptureStderr();
    // If a non-finite time were queued it would never match, and the later sample at 1.0 could not
    // pass it. The expected entry shows that the sample at 1.0 goes through.
    sync->addMagnetometer(INFINITY, Eigen::Vector3d::UnitX());
    sync->addMagnetometer(1.0, Eigen::Vector3d::UnitY());
    for (double t : {1.0, 1.01}) sync->addImu(imuAt(t));
    // The warning text is captured only to keep it out of the test output; its content is not
    // checked.
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(log.entries.size(), 1u);
    ASSERT_TRUE(log.entries[0].sample.magnetometer);
    EXPECT_EQ(log.entries[0].sample.magnetometer->time, 1.0);
}

TEST(LidarRule, SamplesTravelWithTheNextFrameUpToThreeSecondsOld) {
    odometry::Parameters parameters = callerThreadParameters();
    SampleLog log;
    auto sync = SampleSync::build(parameters, log.callback());
    std::vector<std::shared_ptr<util::LidarSample>> scans;
    // Relative to the frame at 10.0, 6.5 is 3.5 s old, 7.5 is 2.5 s old, and 10.5 is still ahead.
    for (double t : {6.5, 7.5, 10.5}) {
        scans.push_back(std::make_shared<util::LidarSample>());
        scans.back()->time = t;
        sync->addLidar(scans.back());
    }
    sync->addFrame(frameAt(10.0));
    testing::internal::CaptureStderr();
    // The frame set at 10.0 rides with the IMU sample at 10.0. The sample at 10.01 stays queued.
    for (double t : {9.99, 10.0, 10.01}) sync->addImu(imuAt(t));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorvane WARN: discarding lidar sample at 6.500000\n");

    ASSERT_EQ(log.entries.size(), 2u);
    EXPECT_TRUE(log.entries[0].sample.lidar.empty());
    ASSERT_TRUE(log.entries[1].sample.frameSet);
    EXPECT_EQ(log.entries[1].sample.lidar, (std::vector<std::shared_ptr<util::LidarSample>>{scans[1]}));
    // A use count of 1 means only the test's vector still owns the 6.5 scan. A count of 2 means
    // the synchroniser still holds the 10.5 scan.
    EXPECT_EQ(scans[0].use_count(), 1);  // released
    EXPECT_EQ(scans[2].use_count(), 2);  // still queued

    // The newer scan goes with the next frame.
    sync->addFrame(frameAt(10.6));
    // 10.5 is 0.1 s before the frame at 10.6, so it travels with that frame.
    for (double t : {10.6, 10.61}) sync->addImu(imuAt(t));
    ASSERT_EQ(log.entries.size(), 4u);
    EXPECT_EQ(log.entries[3].sample.lidar, (std::vector<std::shared_ptr<util::LidarSample>>{scans[2]}));
}

TEST(ReleaseRules, PosesAlwaysAndTriggersOnlyAfterTheFirstOutput) {
    odometry::Parameters parameters = callerThreadParameters();
    parameters.odometry.useFrames = false;
    SampleLog log;
    auto sync = SampleSync::build(parameters, log.callback());
    // Every trigger and pose is queued before any IMU sample, so the rules below are applied
    // purely by time.
    sync->addTrigger(0.5, 7);
    sync->addTrigger(1.0, 8);
    sync->addTrigger(3.0, 9);
    sync->addPose(test::poseAt(2.0));
    sync->addPose(test::poseAt(0.5));
    // At 1.0 the window reaches back to -0.2, so a pose at -1.5 is outside it. The capture below
    // shows that it is dropped without a warning.
    sync->addPose(test::poseAt(-1.5));  // older than the window at 1.0: dropped silently

    testing::internal::CaptureStderr();
    sync->addImu(imuAt(0.0));
    sync->addImu(imuAt(1.0));  // 0.0 processed; the callback says "no output yet"
    log.result = true;
    sync->addImu(imuAt(2.0));  // 1.0 processed: the first true result
    // At 2.0 the window starts at 0.8, which leaves out the trigger at 0.5. The trigger at 1.0 is
    // the one released.
    sync->addImu(imuAt(3.0));  // 2.0: trigger 0.5 is older than the window, 1.0 released
    sync->addImu(imuAt(4.0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    ASSERT_EQ(log.entries.size(), 4u);
    // The sample at 0.0 gets no pose: 0.5 is later than it and waits for the sample at 1.0.
    EXPECT_TRUE(log.entries[0].poseTimes.empty());
    EXPECT_EQ(log.entries[1].poseTimes, (std::vector<double>{0.5}));
    EXPECT_TRUE(log.entries[1].triggers.empty());
    EXPECT_EQ(log.entries[2].poseTimes, (std::vector<double>{2.0}));
    ASSERT_EQ(log.entries[2].triggers.size(), 1u);
    EXPECT_EQ(log.entries[2].triggers[0].tag, 8);
    EXPECT_EQ(log.entries[2].triggers[0].time, 1.0);
    // No time shift is set here, so a trigger's processed time equals the time it was given.
    EXPECT_EQ(log.entries[2].triggers[0].inputTime, 1.0);
    ASSERT_EQ(log.entries[3].triggers.size(), 1u);
    // The trigger at 3.0 goes with the sample at 3.0. The sample at 4.0 is the newest and stays
    // queued.
    EXPECT_EQ(log.entries[3].triggers[0].tag, 9);
}

// One bounded queue: its limit's key and the message of its drops.
struct BoundedQueue {
    // `limit` points at the parameter that bounds this queue, so one test can set it to 3 for
    // whichever queue it checks.
    std::string name;
    int odometry::ParametersOdometry::*limit;
    std::function<void(SampleSync&, double)> add;
    std::string message;
};

// Barometer, magnetometer, altitude and heading share `sampleQueueSize`. Speed, velocity and pose
// share `externalSampleQueueSize`. Lidar and triggers each have their own limit.
std::vector<BoundedQueue> boundedQueues() {
    using P = odometry::ParametersOdometry;
    return {
        {"Barometer", &P::sampleQueueSize, [](SampleSync& s, double t) { s.addBarometer(t, 1000, {}); },
            "dropping barometerSamples"},
        {"Magnetometer", &P::sampleQueueSize,
            [](SampleSync& s, double t) { s.addMagnetometer(t, Eigen::Vector3d::UnitX()); },
            "dropping magnetometerSamples"},
        {"Altitude", &P::sampleQueueSize, [](SampleSync& s, double t) { s.addAltitude(t, 1); },
            "dropping altitudeSamples"},
        {"Heading", &P::sampleQueueSize, [](SampleSync& s, double t) { s.addHeading(t, 1); },
            "dropping headingSamples"},
        {"Lidar", &P::lidarQueueSize,
            [](SampleSync& s, double t) {
                auto scan = std::make_shared<util::LidarSample>();
                scan->time = t;
                s.addLidar(scan);
            },
            "dropping lidarSamples"},
        {"Speed", &P::externalSampleQueueSize,
            [](SampleSync& s, double t) {
                odometry::SpeedSample x;
                x.time = t;
                s.addSpeed(x);
            },
            "dropping speedSamples"},
        {"Velocity", &P::externalSampleQueueSize,
            [](SampleSync& s, double t) {
                odometry::VelocitySample x;
                x.time = t;
                s.addVelocity(x);
            },
            "dropping velocitySamples"},
        {"Pose", &P::externalSampleQueueSize, [](SampleSync& s, double t) { s.addPose(test::poseAt(t)); },
            "dropping poseSamples"},
        {"Trigger", &P::triggerQueueSize, [](SampleSync& s, double t) { s.addTrigger(t, 0); }, "dropping triggers"},
    };
}

class DropRule : public ::testing::TestWithParam<BoundedQueue> {};

TEST_P(DropRule, WarnsOnTheFirstAndEveryLimitThDrop) {
    odometry::Parameters parameters = callerThreadParameters();
    // Only this queue's limit is lowered to 3. Nothing is processed during the test, since no IMU
    // sample is given.
    parameters.odometry.*(GetParam().limit) = 3;
    SampleLog log;
    auto sync = SampleSync::build(parameters, log.callback());
    const std::string line = "Quorvane WARN: " + GetParam().message + "\n";
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) GetParam().add(*sync, i);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    for (int i = 3; i < 7; ++i) GetParam().add(*sync, i);  // drops 1 to 4
    // Four drops with a limit of 3 give two warning lines, not four.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line);
}

INSTANTIATE_TEST_SUITE_P(SampleSync, DropRule, ::testing::ValuesIn(boundedQueues()),
    [](const ::testing::TestParamInfo<BoundedQueue>& info) { return info.param.name; });

TEST(DropRule, PoseHeapDropsTheEarliestTime) {
    odometry::Parameters parameters = callerThreadParameters();
    parameters.odometry.useFrames = false;
    // A window of 100 s keeps every pose time from 0 to 50 inside the window of the IMU sample at
    // 60.
    parameters.odometry.sampleSyncWindowSeconds = 100.0;
    SampleLog log;
    auto sync = SampleSync::build(parameters, log.callback());
    testing::internal::CaptureStderr();
    // 51 poses out of order; the one at 0 is the earliest.
    for (int i = 0; i < 51; ++i) sync->addPose(test::poseAt((i * 7) % 51));
    // The single warning marks one drop among the 51 poses.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorvane WARN: dropping poseSamples\n");
    sync->addImu(imuAt(60));
    sync->addImu(imuAt(61));
    ASSERT_EQ(log.entries.size(), 1u);
    std::vector<double> expected;
    for (int i = 1; i < 51; ++i) expected.push_back(i);
    // The poses handed out come in ascending time order even though they were pushed scrambled.
    EXPECT_EQ(log.entries[0].poseTimes, expected);
}

TEST(DropRule, PoseKindsOtherThanGnssOrExternalAreRefused) {
    odometry::Parameters parameters = callerThreadParameters();
    SampleLog log;
    auto sync = SampleSync::build(parameters, log.callback());
    slam::PoseSampleMaybeWgs pose = test::poseAt(1.0);
    pose.kind = 3;
    EXPECT_THROW(sync->addPose(pose), std::invalid_argument);
    pose.kind = slam::PoseSample::EXTERNAL_POSE;
    // Only the kind changes between the two calls, so the refusal depends on the kind alone.
    EXPECT_NO_THROW(sync->addPose(pose));
}

TEST(ImuInput, DuplicateAndBackwardTimesAreWarnedAboutAndStillQueued) {
    odometry::Parameters parameters = callerThreadParameters();
    parameters.odometry.useFrames = false;
    SampleLog log;
    auto sync = SampleSync::build(parameters, log.callback());
    testing::internal::CaptureStderr();
    // With frames off, the first duplicate pair already releases one sample at 200.0.
    sync->addImu(imuAt(200.0));
    sync->addImu(imuAt(200.0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorvane WARN: Duplicate IMU timestamps, count 1\n");
    EXPECT_EQ(log.imuTimes(), (std::vector<double>{200.0}));

    testing::internal::CaptureStderr();
    for (int i = 2; i <= 50; ++i) sync->addImu(imuAt(200.0));
    // The forty-nine further duplicates bring the count to 50, and the warning is printed once for
    // them.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorvane WARN: Duplicate IMU timestamps, count 50\n");

    testing::internal::CaptureStderr();
    sync->addImu(imuAt(50.0));
    // The two backward steps, 200 to 50 and 50 to 40, give a single monotonicity warning.
    sync->addImu(imuAt(40.0));
    sync->addFrame(frameAt(200.5));
    // Frames are off here, yet the frame at 50.0 after 200.5 is still refused as unordered.
    sync->addFrame(frameAt(50.0));  // the monotonicity warning is printed once per lifetime
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Quorvane WARN: IMU timestamps should increase monotonically, but 200.000000s was followed by 50.000000s.\n"
        "Quorvane WARN: Duplicate or unordered frame timestamps, discarded frame count 1\n");
    // The earliest queued time goes first: the old samples are handed out.
    const std::vector<double> times = log.imuTimes();
    ASSERT_EQ(times.size(), 52u);
    EXPECT_EQ(times[50], 50.0);
    // After 51 samples at 200.0, one 200.0 stays queued. Adding 50.0 releases 50.0 because its
    // time is earlier, and adding 40.0 then releases 40.0. Of the 53 samples, 52 entries come out
    // and the held 200.0 remains.
    EXPECT_EQ(times[51], 40.0);
}

TEST(ImuInput, GapsAreReportedOnceFramesFlow) {
    odometry::Parameters parameters = callerThreadParameters();
    SampleLog log;
    auto sync = SampleSync::build(parameters, log.callback());
    testing::internal::CaptureStderr();
    sync->addImu(imuAt(0.0));
    // The 0.5 s gap before any frame set is accepted gives no warning.
    sync->addImu(imuAt(0.5));  // no frame accepted yet: quiet
    sync->addFrame(frameAt(0.6));
    // Once the frame at 0.6 is accepted, the 0.25 s step from 0.5 to 0.75 is reported.
    sync->addImu(imuAt(0.75));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Quorvane WARN: Large time gap between IMU samples: 0.2500s\n"
        "Quorvane WARN:   Gaps in IMU data may cause frame drops and degrade VIO accuracy.\n");
}

TEST(ImuInput, NonFiniteTimesAreDiscarded) {
    odometry::Parameters parameters = callerThreadParameters();
    parameters.odometry.useFrames = false;
    SampleLog log;
    auto sync = SampleSync::build(parameters, log.callback());
    testing::internal::CaptureStderr();
    sync->addImu(imuAt(0.0));
    sync->addImu(imuAt(NAN));
    sync->addFrame(frameAt(INFINITY));
    sync->addTrigger(NAN, 3);
    sync->addImu(imuAt(0.1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Quorvane WARN: Discarded IMU sample with a non-finite time, count 1\n");
    // The NaN sample never became a queued sample, so only 0.0 is released; 0.1 is the newest and
    // waits.
    EXPECT_EQ(log.imuTimes(), (std::vector<double>{0.0}));
}

// An auxiliary sample with a non-finite time never matches: queued, it
// would take a slot until the queue overflows, and a magnetometer sample
// would hold back every later one.
TEST(AuxiliaryInput, NonFiniteTimesAreDiscarded) {
    // Each queue holds one sample, so any bad sample that had been kept would force a `dropping`
    // warning when the good one arrives.
    odometry::Parameters parameters = callerThreadParameters();
    parameters.odometry.useFrames = false;
    parameters.odometry.sampleQueueSize = 1;
    parameters.odometry.lidarQueueSize = 1;
    parameters.odometry.externalSampleQueueSize = 1;
    SampleLog log;
    auto sync = SampleSync::build(parameters, log.callback());
    auto badLidar = std::make_shared<util::LidarSample>();
    badLidar->time = NAN;
    auto lidar = std::make_shared<util::LidarSample>();
    lidar->time = 1.0;
    odometry::VelocitySample velocity;
    odometry::SpeedSample speed;

    testing::internal::CaptureStderr();
    sync->addMagnetometer(INFINITY, Eigen::Vector3d::UnitX());
    sync->addBarometer(NAN, 1000.0, {});
    sync->addAltitude(NAN, 5.0f);
    sync->addHeading(-INFINITY, 90.0f);
    velocity.time = NAN;
    sync->addVelocity(velocity);
    speed.time = INFINITY;
    sync->addSpeed(speed);
    sync->addLidar(badLidar);
    // With room for one sample per queue, a discarded sample still queued
    // would now be dropped with a warning.
    sync->addMagnetometer(1.0, Eigen::Vector3d::UnitY());
    sync->addBarometer(1.0, 1000.0, {});
    sync->addAltitude(1.0, 6.0f);
    sync->addHeading(1.0, 45.0f);
    velocity.time = 1.0;
    sync->addVelocity(velocity);
    speed.time = 1.0;
    sync->addSpeed(speed);
    sync->addLidar(lidar);
    sync->addImu(imuAt(1.0));
    sync->addImu(imuAt(1.01));
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_NE(warnings.find("Quorvane WARN: Discarded magnetometer sample with a non-finite time, count 1\n"),
        std::string::npos)
        << warnings;
    EXPECT_EQ(warnings.find("dropping"), std::string::npos) << warnings;
    // A use count of 1 shows the synchroniser kept no reference to the NaN scan.
    EXPECT_EQ(badLidar.use_count(), 1);

    ASSERT_EQ(log.entries.size(), 1u);
    const odometry::SyncedSample& sample = log.entries[0].sample;
    ASSERT_TRUE(sample.magnetometer);
    EXPECT_EQ(sample.magnetometer->time, 1.0);
    ASSERT_TRUE(sample.altitude);
    EXPECT_EQ(sample.altitude->altitude, 6.0f);
    ASSERT_TRUE(sample.heading);
    EXPECT_EQ(sample.heading->heading, 45.0f);
    EXPECT_TRUE(sample.barometer);
    EXPECT_TRUE(sample.velocity);
    // Lidar is not checked on the sample because frames are off and lidar travels with frame sets.
    EXPECT_TRUE(sample.speed);
}

// The frame-output deadline (armed after an output at the frame set of 1 s:
// 1.5 s of IMU data after it) fires once, when the IMU data received passes
// it, while the samples after the frame set stay held; a frame set queued at
// or before it that only waits (here for the latency) holds it off, and the
// samples ready go first.
TEST(SampleSyncFrameOutputDeadline, FiresOnceAsTheImuDataPassesItWithoutAFrameSet) {
    // Adds IMU samples every 0.01 s, from step `from` to step `to` inclusive.
    const auto imu = [](SampleSync& sync, int from, int to) {
        for (int k = from; k <= to; ++k) sync.addImu(imuAt(k * 0.01));
    };
    odometry::Parameters parameters = callerThreadParameters();
    SampleLog log;
    std::vector<double> overdue;
    auto sync = SampleSync::build(parameters, log.callback(), {}, [&](double t) { overdue.push_back(t); });
    sync->addFrame(frameAt(1.0));
    imu(*sync, 0, 105);
    // Output stops at the frame set's sample at 1.0. Later samples wait for frame sets.
    ASSERT_TRUE(log.entries.back().sample.frameSet);
    // Arming returns the deadline: the time of the last frame output, 1.0, plus 1.5 s.
    EXPECT_EQ(sync->armFrameOutputDeadline(), 1.0 + 1.5);
    imu(*sync, 106, 250);
    EXPECT_TRUE(overdue.empty());
    imu(*sync, 251, 400);
    // Samples up to 2.50 do not pass 2.5. The sample at 2.51 is the first to pass it, and the
    // callback fires only once through 4.00.
    EXPECT_EQ(overdue, std::vector<double>{251 * 0.01});
    EXPECT_EQ(log.entries.back().sample.imu.time, 1.0) << "the samples wait for frame sets";
    sync->armFrameOutputDeadline();
    sync->clearFrameOutputDeadline();
    imu(*sync, 401, 410);
    // Clearing after re-arming leaves nothing to fire, so samples up to 4.10 add no call.
    EXPECT_EQ(overdue.size(), 1u);

    parameters.odometry.sampleSyncLatencySeconds = 0.25f;
    SampleLog delayed;
    overdue.clear();
    sync = SampleSync::build(parameters, delayed.callback(), {}, [&](double t) { overdue.push_back(t); });
    sync->addFrame(frameAt(1.0));
    imu(*sync, 0, 130);
    // Arming gives 2.5 again, from the frame output at 1.0.
    EXPECT_EQ(sync->armFrameOutputDeadline(), 2.5);
    sync->addFrame(frameAt(2.4));
    imu(*sync, 131, 264);
    // The data has passed 2.5, but a set at 2.4 is queued and only waiting, which holds the
    // deadline off. At 2.64 it is 0.24 s behind the newest, under the 0.25 s latency.
    EXPECT_TRUE(overdue.empty()) << "the frame set at 2.4 s waits for the latency";
    imu(*sync, 265, 265);
    ASSERT_TRUE(delayed.entries.back().sample.frameSet);
    EXPECT_EQ(delayed.entries.back().sample.frameSet->time, 2.4);
    // At 2.65 the set at 2.4 is 0.25 s behind and goes out. The deadline still fires, since that
    // output did not re-arm or clear it.
    EXPECT_EQ(overdue, std::vector<double>{265 * 0.01});

    // Off: no deadline is armed.
    parameters.odometry.maxFrameOutputGapSeconds = 0;
    sync = SampleSync::build(parameters, log.callback(), {}, [&](double t) { overdue.push_back(t); });
    // With `maxFrameOutputGapSeconds` at 0, arming returns infinity, so no IMU time can pass the
    // deadline.
    EXPECT_EQ(sync->armFrameOutputDeadline(), std::numeric_limits<double>::infinity());
}

TEST(SampleSyncTasks, RunAtTheStartOfTheNextStepOnTheCallersThread) {
    odometry::Parameters parameters = callerThreadParameters();
    SampleLog log;
    auto sync = SampleSync::build(parameters, log.callback());
    int runs = 0;
    sync->runInSyncThread([&] { ++runs; }, false);
    // The task runs right away on this thread, whichever value the second argument has.
    EXPECT_EQ(runs, 1);  // runs even though no sample is ready
    sync->runInSyncThread([&] { ++runs; }, true);
    EXPECT_EQ(runs, 2);
    // Running tasks feeds no sample to the callback.
    EXPECT_TRUE(log.entries.empty());
}

TEST(SampleSyncFailures, WithoutAWorkerTheCallbacksExceptionReachesTheCaller) {
    odometry::Parameters parameters = callerThreadParameters();
    parameters.odometry.useFrames = false;
    int calls = 0;
    auto sync = SampleSync::build(parameters,
        [&](odometry::SyncedSample&, const SampleSync::PoseList&, const std::vector<SampleSync::Trigger>&) -> bool {
            if (++calls == 1) throw std::domain_error("back end failed");
            return true;
        });
    sync->addImu(imuAt(0.0));
    // Adding 0.1 processes 0.0, so the first callback's exception leaves this call.
    EXPECT_THROW(sync->addImu(imuAt(0.1)), std::domain_error);
    // Nothing is kept: the next input goes on from the next sample.
    EXPECT_NO_THROW(sync->addImu(imuAt(0.2)));
    // The sample at 0.0 is not tried again. The second call is for 0.1, processed when 0.2 is
    // added.
    EXPECT_EQ(calls, 2);
}

TEST(SampleSyncBuild, RefusesValuesThatWouldFailLater) {
    SampleLog log;
    struct Case {
        std::function<void(odometry::ParametersOdometry&)> set;
        std::string key;
    };
    const std::vector<Case> cases = {
        {[](odometry::ParametersOdometry& p) { p.frameQueueSize = 0; }, "Quorvane error: `frameQueueSize` = 0"},
        {[](odometry::ParametersOdometry& p) { p.sampleQueueSize = -1; }, "Quorvane error: `sampleQueueSize` = -1"},
        {[](odometry::ParametersOdometry& p) { p.lidarQueueSize = -1; }, "Quorvane error: `lidarQueueSize` = -1"},
        {[](odometry::ParametersOdometry& p) { p.triggerQueueSize = -1; }, "Quorvane error: `triggerQueueSize` = -1"},
        {[](odometry::ParametersOdometry& p) { p.externalSampleQueueSize = -2; },
            "Quorvane error: `externalSampleQueueSize` = -2"},
        {[](odometry::ParametersOdometry& p) { p.sampleSyncWindowSeconds = -0.1; },
            "Quorvane error: `sampleSyncWindowSeconds` = -0.1"},
        {[](odometry::ParametersOdometry& p) { p.sampleSyncWindowSeconds = NAN; },
            "Quorvane error: `sampleSyncWindowSeconds` = nan"},
        {[](odometry::ParametersOdometry& p) { p.vioThreadCpuAffinity = "0,x"; },
            "Quorvane error: `vioThreadCpuAffinity` = 0,x"},
        {[](odometry::ParametersOdometry& p) { p.vioThreadCpuAffinity = "100000"; },
            "Quorvane error: `vioThreadCpuAffinity` = 100000"},
    };
    // Each case starts from default parameters with one value changed, so a rejection points to
    // that value.
    for (const Case& c : cases) {
        odometry::Parameters parameters;
        c.set(parameters.odometry);
        try {
            SampleSync::build(parameters, log.callback());
            ADD_FAILURE() << c.key;
        } catch (const std::invalid_argument& error) {
            // `rfind(key, 0) == 0` checks that the message starts with the key text; anything may
            // follow it.
            EXPECT_EQ(std::string(error.what()).rfind(c.key, 0), 0u) << error.what();
        }
    }
    const odometry::Parameters defaults;
    // Valid default parameters are still refused when the callback is empty.
    EXPECT_THROW(SampleSync::build(defaults, SampleSync::Callback()), std::invalid_argument);
}

}  // namespace
