// SampleSync::addFrame: ordering checks, the full-queue rule, numbering, the
// input-rate check, the frame-rate limiter and the blocking replay wait.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/blocked_thread.hpp"
#include "common/gate.hpp"
#include "odometry/input/sample_sync.hpp"
#include "odometry/input/sample_sync_fixtures.hpp"

namespace {

using odometry::SampleSync;
using test::callerThreadParameters;
using test::frameAt;
using test::imuAt;
using test::SampleLog;

// Number of non-overlapping occurrences of `part` in `text`.
int countOf(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

TEST(FrameAdmission, DuplicateAndUnorderedFramesAreDiscardedUnnumbered) {
    odometry::Parameters parameters = callerThreadParameters();
    SampleLog log;
    auto sync = SampleSync::build(parameters, log.callback());
    auto first = frameAt(1.0), second = frameAt(1.0), third = frameAt(0.9);
    testing::internal::CaptureStderr();
    sync->addFrame(first);
    sync->addFrame(second);
    sync->addFrame(third);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Quorvane WARN: Duplicate or unordered frame timestamps, discarded frame count 1\n");
    EXPECT_EQ(first.use_count(), 2);  // queued
    EXPECT_EQ(second.use_count(), 1);
    EXPECT_EQ(third.use_count(), 1);

    testing::internal::CaptureStderr();
    for (int i = 0; i < 8; ++i) sync->addFrame(frameAt(0.5));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Quorvane WARN: Duplicate or unordered frame timestamps, discarded frame count 10\n");

    auto next = frameAt(1.1);
    sync->addFrame(next);
    EXPECT_EQ(first->frameNumber, 0);
    EXPECT_EQ(next->frameNumber, 1);  // discards use no number

    // 200 s back: the monotonicity warning (once per lifetime), then the
    // frame is discarded as unordered.
    testing::internal::CaptureStderr();
    sync->addFrame(frameAt(-198.9));
    sync->addFrame(frameAt(-500.0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Quorvane WARN: Frame timestamps should increase monotonically, but 1.100000s was followed by -198.900000s.\n");
}

struct CauseCase {
    std::string name;
    std::vector<double> imuTimes;  // given before the frames
    std::string cause;
};

class FullQueue : public ::testing::TestWithParam<CauseCase> {};

TEST_P(FullQueue, ThinsToEveryOtherFrameAndNamesTheLikelyCause) {
    odometry::Parameters parameters = callerThreadParameters();
    SampleLog log;
    auto sync = SampleSync::build(parameters, log.callback());
    for (double t : GetParam().imuTimes) sync->addImu(imuAt(t));
    ASSERT_TRUE(log.entries.empty());  // nothing can be processed without frames

    std::vector<std::shared_ptr<tracker::FrameSet>> frames;
    for (int i = 0; i < 11; ++i) frames.push_back(frameAt(1.0 + 0.1 * i));
    for (int i = 0; i < 10; ++i) sync->addFrame(frames[i]);
    testing::internal::CaptureStderr();
    sync->addFrame(frames[10]);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorvane WARN: Dropping 5 frames! " + GetParam().cause + "\n");
    std::vector<int> queued;
    for (const auto& frame : frames) {
        if (frame.use_count() > 1) queued.push_back(frame->frameNumber);
    }
    EXPECT_EQ(queued, (std::vector<int>{0, 2, 4, 6, 8, 10}));
}

INSTANTIATE_TEST_SUITE_P(FrameAdmission, FullQueue,
    ::testing::Values(CauseCase{"NoImu", {}, "Cause: No IMU input"},
        CauseCase{"FramesAhead", {0.6, 0.7}, "Likely cause: Frames are ahead of IMU by 0.3000s"},
        // Without a worker VIO cannot be too slow: the caller is.
        CauseCase{"FramesOutrunTheImuCalls", {0.0, 1.0, 2.0, 3.0},
            "Likely cause: Frames come faster than the IMU samples that process them (without a worker, "
            "`vioThread: false`, frames are processed inside the IMU input calls: give IMU samples and frames in "
            "time order, from one thread)"}),
    [](const ::testing::TestParamInfo<CauseCase>& info) { return info.param.name; });

TEST(FrameAdmission, InputFasterThanRealTimeIsReportedOnceAfterDrops) {
    odometry::Parameters parameters = callerThreadParameters();
    SampleLog log;
    double wall = 1000.0;
    auto sync = SampleSync::build(parameters, log.callback(), [&] { return wall; });
    testing::internal::CaptureStderr();
    // 20 s of data in 5 s of wall time; no IMU, so the queue overflows.
    for (int i = 0; i <= 40; ++i) {
        const double t = 0.5 * i;
        wall = 1000.0 + t / 4;
        sync->addFrame(frameAt(t));
    }
    const std::string output = testing::internal::GetCapturedStderr();
    // The worker is off already: the advice is about the caller's order.
    EXPECT_EQ(
        countOf(output,
            "Quorvane WARN: Data is likely being input too fast to VIO (ratio 4.00), causing frames to be "
            "dropped.\n"
            "Quorvane WARN:   Without a worker (`vioThread: false`) every input call blocks and frames are "
            "processed inside the IMU input calls: frames were given ahead of the IMU samples of their time (from "
            "another thread, or in a burst). Give IMU samples and frames in time order, from one thread.\n"),
        1);
    EXPECT_EQ(countOf(output, "vioThread: False"), 0);
    EXPECT_GT(countOf(output, "Dropping 5 frames!"), 1);
}

TEST(FrameAdmission, NoInputRateWarningWithoutDropsOrAtRealTime) {
    for (double speed : {4.0, 1.0}) {
        odometry::Parameters parameters = callerThreadParameters();
        parameters.odometry.frameQueueSize = speed > 1 ? 1000 : 10;  // no drops at 4x, drops at 1x
        SampleLog log;
        double wall = 0;
        auto sync = SampleSync::build(parameters, log.callback(), [&] { return wall; });
        testing::internal::CaptureStderr();
        for (int i = 0; i <= 40; ++i) {
            wall = 0.5 * i / speed;
            sync->addFrame(frameAt(0.5 * i));
        }
        EXPECT_EQ(countOf(testing::internal::GetCapturedStderr(), "too fast"), 0) << speed;
    }
}

TEST(FrameAdmission, RateLimiterDropsAnOldFramePerKthFrame) {
    odometry::Parameters parameters = callerThreadParameters();
    parameters.odometry.limitFrameRate = true;
    parameters.odometry.frameQueueSize = 1000;
    SampleLog log;
    auto sync = SampleSync::build(parameters, log.callback());
    // Phase 1: 15 frames at 15 Hz, each handed out with its IMU sample.
    double t = 0;
    for (int i = 0; i < 15; ++i, t += 1.0 / 15) {
        sync->addFrame(frameAt(t));
        sync->addImu(imuAt(t));
        sync->addImu(imuAt(t + 0.001));
    }
    ASSERT_EQ(log.entries.size(), 29u);
    // Phase 2: frames arrive at 30 Hz and none is handed out: once the input
    // ring holds only 30 Hz times, e = 1.1 (1 - 15/30) = 0.55 and k = 2.
    for (int i = 0; i < 15; ++i, t += 1.0 / 30) sync->addFrame(frameAt(t));
    std::vector<int> dropping;
    for (int i = 0; i < 10; ++i, t += 1.0 / 30) {
        auto frame = frameAt(t);
        testing::internal::CaptureStderr();
        sync->addFrame(frame);
        const std::string output = testing::internal::GetCapturedStderr();
        if (!output.empty()) {
            EXPECT_EQ(output,
                "Quorvane WARN: Dropping frames! VIO is running too slow or data is being input too fast. "
                "(warning from frame rate limiter)\n");
            dropping.push_back(frame->frameNumber);
        }
    }
    EXPECT_EQ(dropping, (std::vector<int>{30, 32, 34, 36, 38}));
}

TEST(FrameAdmission, BlockingReplayWaitsForTheWorkerInsteadOfDropping) {
    odometry::Parameters parameters;
    parameters.odometry.blockingReplay = true;
    parameters.odometry.frameQueueSize = 2;
    test::Gate firstCallback, release, allFrames;
    std::atomic<int> calls{0};
    std::vector<int> frameNumbers;  // written by the worker only
    auto sync = SampleSync::build(parameters,
        [&](odometry::SyncedSample& sample, const SampleSync::PoseList&, const std::vector<SampleSync::Trigger>&) {
            if (calls++ == 0) {
                firstCallback.open();
                release.wait();
            }
            if (sample.frameSet) frameNumbers.push_back(sample.frameSet->frameNumber);
            if (frameNumbers.size() == 3) allFrames.open();
            return true;
        });
    sync->addFrame(frameAt(1.0));
    sync->addFrame(frameAt(1.1));
    for (double t : {0.5, 1.2, 1.3}) sync->addImu(imuAt(t));
    firstCallback.wait();  // the worker is inside the callback for 0.5; the queue is full

    testing::internal::CaptureStderr();
    test::BlockingCall adding([&] { sync->addFrame(frameAt(1.25)); });
    if (!adding.blocked()) {
        release.open();
        adding.join();
        (void)testing::internal::GetCapturedStderr();
        GTEST_SKIP() << "blocking system calls are not observable here";
    }
    release.open();
    adding.join();  // returns once the worker has taken frame 1.0
    sync->addImu(imuAt(1.35));
    sync->addImu(imuAt(1.4));
    allFrames.wait();
    sync.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(frameNumbers, (std::vector<int>{0, 1, 2}));
}

TEST(FrameAdmission, BlockingReplayDropsWhenTheWorkerCannotProgress) {
    odometry::Parameters parameters;
    parameters.odometry.blockingReplay = true;
    parameters.odometry.frameQueueSize = 2;
    SampleLog log;
    auto sync = SampleSync::build(parameters, log.callback());
    auto oldest = frameAt(1.0);
    sync->addFrame(oldest);
    sync->addFrame(frameAt(1.1));
    sync->addImu(imuAt(0.1));  // IMU behind every frame: nothing is ready
    testing::internal::CaptureStderr();
    sync->addFrame(frameAt(1.2));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Quorvane WARN: dropping frame instead of blocking to avoid deadlock\n");
    EXPECT_EQ(oldest.use_count(), 1);
}

}  // namespace
