// SampleSync::addFrame: ordering checks, the full-queue rule, numbering, the
// input-rate check, the frame-rate limiter and the blocking replay wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/blocked_thread.hpp"
#include "common/gate.hpp"
#include "odometry/input/sample_sync.hpp"
#include "odometry/input/sample_sync_fixtures.hpp"

namespace {

using odometry::SampleSync;
using test::callerThreadParameters;
using test::countOf;
using test::frameAt;
using test::imuAt;
using test::SampleLog;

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
        // Without a worker VIO cannot be too slow: the caller is, giving
        // frames faster than the IMU samples that process them, or after
        // IMU samples of later times.
        CauseCase{"FramesOutrunTheImuCalls", {0.0, 1.02},
            "Likely cause: Frames come faster than the IMU samples that process them (without a worker, "
            "`vioThread: false`, frames are processed inside the IMU input calls: give IMU samples and frames in "
            "time order, from one thread)"},
        CauseCase{"ImuGivenAheadOfTheFrames", {0.0, 1.0, 2.0, 3.0},
            "Likely cause: IMU samples were given 2.0000s ahead of the frame sets (without a worker, `vioThread: "
            "false`, frames are processed inside the IMU input calls: give IMU samples and frames in time order, "
            "from one thread)"}),
    [](const ::testing::TestParamInfo<CauseCase>& info) { return info.param.name; });

// The frames' clock against the IMU's: IMU samples at 100 Hz over [0, 3 s),
// a frame set every 0.1 s given after the IMU sample of its time unless the
// case gives it elsewhen or stamps it otherwise.
struct FrameClockCase {
    std::string name;
    // Per frame set k (time k / 10): the index of the IMU sample it is given
    // after and its stamp; a negative index leaves the set out.
    std::function<std::pair<int, double>(int)> frame;
    std::vector<int> fused;  // the sets that reach the callback
    std::string warning;     // a warning the case must print ("": none of the frames' clock)
};

class FrameClock : public ::testing::TestWithParam<FrameClockCase> {};

TEST_P(FrameClock, ALoneSetFarAheadIsDroppedAndALastingStepKept) {
    const FrameClockCase& c = GetParam();
    odometry::Parameters parameters = callerThreadParameters();
    SampleLog log;
    auto sync = SampleSync::build(parameters, log.callback());
    std::vector<std::vector<std::shared_ptr<tracker::FrameSet>>> after(300);
    std::map<const tracker::FrameSet*, int> index;
    for (int k = 1; k < 30; ++k) {
        const std::pair<int, double> given = c.frame(k);
        if (given.first < 0) continue;
        after[static_cast<std::size_t>(given.first)].push_back(frameAt(given.second));
        index[after[static_cast<std::size_t>(given.first)].back().get()] = k;
    }
    testing::internal::CaptureStderr();
    for (int i = 0; i < 300; ++i) {
        sync->addImu(imuAt(i / 100.0));
        for (auto& frame : after[static_cast<std::size_t>(i)]) sync->addFrame(frame);
    }
    const std::string warnings = testing::internal::GetCapturedStderr();
    std::vector<int> fused;
    for (const SampleLog::Entry& entry : log.entries) {
        if (entry.sample.frameSet) fused.push_back(index.at(entry.sample.frameSet.get()));
    }
    EXPECT_EQ(fused, c.fused);
    if (c.warning.empty()) {
        EXPECT_EQ(countOf(warnings, "frame sets stamped more than"), 0) << warnings;
        EXPECT_EQ(countOf(warnings, "frames' clock"), 0) << warnings;
    } else {
        EXPECT_EQ(countOf(warnings, c.warning), 1) << warnings;
    }
}

// Frame sets 1 to 29 but those listed.
std::vector<int> framesBut(const std::vector<int>& left) {
    std::vector<int> frames;
    for (int k = 1; k < 30; ++k) {
        if (std::find(left.begin(), left.end(), k) == left.end()) frames.push_back(k);
    }
    return frames;
}

const char* const kLoneDrop =
    "Quorvane WARN: Dropped 1 frame sets stamped more than 1.0 s ahead of the IMU data and the frame sets before them "
    "(lone bad times)\n";

INSTANTIATE_TEST_SUITE_P(FrameAdmission, FrameClock,
    ::testing::Values(
        FrameClockCase{"LoneSetAtAClockReadAsGarbage",
            [](int k) { return std::make_pair(10 * k, k == 10 ? 1e12 : k / 10.0); }, framesBut({10}), kLoneDrop},
        FrameClockCase{"LoneSetTenSecondsAhead",
            [](int k) { return std::make_pair(10 * k, k / 10.0 + (k == 10 ? 10 : 0)); }, framesBut({10}), kLoneDrop},
        // Just past the step: the IMU data comes within 1 s of it at once,
        // but it waits until the IMU data reaches its time, and the next set
        // shows it a lone bad time; admitted, it would discard the sets up
        // to its time.
        FrameClockCase{"LoneSetJustOverASecondAhead",
            [](int k) { return std::make_pair(10 * k, k / 10.0 + (k == 10 ? 1.02 : 0)); }, framesBut({10}), kLoneDrop},
        // The sets from 1 s on stamped 5 s later: their clock jumped. They
        // are kept and wait for IMU data of their time, which never comes.
        FrameClockCase{"FramesClockJumpedAheadForGood",
            [](int k) { return std::make_pair(10 * k, k / 10.0 + (k >= 10 ? 5 : 0)); }, {1, 2, 3, 4, 5, 6, 7, 8, 9},
            "Quorvane WARN: The frames' clock jumped ahead of the IMU's by 5.000 s and stayed there for 0.200 s"},
        // After a pause of the camera, a set given while the IMU input lags
        // it by 1.3 s: held until the IMU data reaches it, never dropped.
        FrameClockCase{"SetAfterAPauseAheadOfLaggingImuInput",
            [](int k) {
                if (k > 10 && k < 25) return std::make_pair(-1, 0.0);
                return std::make_pair(k == 25 ? 120 : 10 * k, k / 10.0);
            },
            framesBut({11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}), ""}),
    [](const ::testing::TestParamInfo<FrameClockCase>& info) { return info.param.name; });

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
