// The synchroniser with its worker thread: concurrent producers, shutdown and
// the hand-off of worker failures. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/blocked_thread.hpp"
#include "common/gate.hpp"
#include "common/time_limit.hpp"
#include "odometry/input/sample_sync.hpp"
#include "odometry/input/sample_sync_fixtures.hpp"

namespace {

using odometry::SampleSync;
using test::frameAt;
using test::imuAt;
using test::SampleLog;

// An absent value passes. A present one must lie in [t - window, t], so it is never newer than the
// IMU sample that carries it and at most one window older. For example, with t = 1.0 it must fall
// between 1.0 - window and 1.0.
template <typename T>
void expectInWindow(const odometry::Optional<T>& value, double t, double window, const char* what) {
    if (!value) return;
    EXPECT_LE(value->time, t) << what;
    EXPECT_GE(value->time, t - window) << what;
}

TEST(SampleSyncWorker, ThreeProducersKeepEveryGuarantee) {
    odometry::Parameters parameters;
    parameters.odometry.blockingReplay = true;  // full frame queue: wait, never thin
    const double window = parameters.odometry.sampleSyncWindowSeconds;
    // Each stream covers about 3 s. There are 3000 IMU samples 1 ms apart, 90 frames 1/30 s apart
    // ending at 2.967 s, and 75 auxiliary rounds 0.04 s apart ending at 2.96 s.
    const int imuCount = 3000;  // 1 kHz
    const int frameCount = 90;  // 30 Hz
    const int auxCount = 75;    // 25 Hz

    SampleLog log;
    log.result = true;
    // Opened by the callback when the sample carrying the last frame number (frameCount - 1, so
    // 89) arrives. Waiting on it before the reset makes sure every frame has been processed before
    // the checks run.
    test::Gate lastFrame;
    auto recording = log.callback();
    auto sync = SampleSync::build(parameters,
        [&](odometry::SyncedSample& sample, const SampleSync::PoseList& poses,
            const std::vector<SampleSync::Trigger>& triggers) {
            // Wraps the recorder so the last frame can be detected without changing what gets
            // logged or the value returned to the synchroniser.
            const bool result = recording(sample, poses, triggers);
            if (sample.frameSet && sample.frameSet->frameNumber == frameCount - 1) lastFrame.open();
            return result;
        });

    // The two streams pace each other as a device's do: a frame comes after
    // the IMU data of its time, and the IMU data never runs more than 50 ms
    // ahead of the frames.
    std::atomic<double> imuPushedUntil{-1.0};
    // Starting at 0.0 lets the IMU thread run up to t = 0.05 before the first frame.
    // imuPushedUntil starts at -1, so frame 0 waits for IMU data.
    std::atomic<double> framesPushedUntil{0.0};
    std::thread imu([&] {
        for (int i = 0; i < imuCount; ++i) {
            const double t = 0.001 * i;
            while (framesPushedUntil.load() < t - 0.05) std::this_thread::yield();
            sync->addImu(imuAt(t));
            imuPushedUntil.store(t);
        }
    });
    std::thread frames([&] {
        for (int i = 0; i < frameCount; ++i) {
            // The 0.4 ms offset keeps frame times off the 1 ms IMU grid, so the carrying IMU
            // sample is never exactly at the frame time.
            const double t = i / 30.0 + 0.0004;
            while (imuPushedUntil.load() < t + 0.002) std::this_thread::yield();
            sync->addFrame(frameAt(t));
            // After the last frame the limit jumps to 1e9. The IMU thread's pacing loop then no
            // longer waits on frames that will never come.
            framesPushedUntil.store(i + 1 < frameCount ? t : 1e9);
        }
    });
    // This thread is not paced, so its samples interleave with the IMU and frames in any order.
    // The magnetometer and trigger offsets keep their times off the IMU grid and apart from the
    // other aux samples.
    std::thread aux([&] {
        for (int i = 0; i < auxCount; ++i) {
            const double t = i / 25.0;
            sync->addBarometer(t, 1000.0, {});
            sync->addMagnetometer(t + 0.0002, Eigen::Vector3d::UnitX());
            sync->addAltitude(t, 10.0f);
            sync->addHeading(t, 45.0f);
            odometry::VelocitySample velocity;
            velocity.time = t;
            sync->addVelocity(velocity);
            odometry::SpeedSample speed;
            speed.time = t;
            sync->addSpeed(speed);
            sync->addPose(test::poseAt(t));
            sync->addTrigger(t + 0.0001, i);
            auto scan = std::make_shared<util::LidarSample>();
            scan->time = t;
            sync->addLidar(scan);
        }
    });
    imu.join();
    frames.join();
    aux.join();
    lastFrame.wait();
    // The reset destroys the synchroniser, whose worker finishes only its current step (see the
    // next test). Without the wait above, queued frames could be dropped and the frame-count check
    // would fail.
    sync.reset();

    const std::vector<SampleLog::Entry>& entries = log.entries;
    // At least 2900 of the 3000 IMU samples must reach the callback.
    ASSERT_GT(entries.size(), 2900u);
    std::multiset<int> frameNumbers;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const odometry::SyncedSample& s = entries[i].sample;
        const double t = s.imu.time;
        // Guarantee 1: IMU times never decrease.
        if (i > 0) {
            EXPECT_GE(t, entries[i - 1].sample.imu.time);
        }
        // Guarantee 2: the frame's time, its number, one sample per frame.
        if (s.frameSet) {
            frameNumbers.insert(s.frameSet->frameNumber);
            EXPECT_EQ(s.frameSet->time, s.frameSet->receivedTime);
            // Frame i sits 0.4 ms past i/30, so the nearest 1 ms IMU sample is at most 0.5 ms
            // away. For example, frame 1 at 0.033733 is carried by 0.034, 0.27 ms off. The 0.6 ms
            // bound therefore demands the nearest IMU sample.
            EXPECT_LT(std::abs(s.frameSet->time - t), 0.0006);
        }
        // Guarantee 3: lidar only with a frame, at most 3 s old.
        if (!s.frameSet) {
            EXPECT_TRUE(s.lidar.empty());
        }
        for (const auto& scan : s.lidar) {
            EXPECT_LE(scan->time, t);
            EXPECT_GE(scan->time, t - 3.0);
        }
        // Guarantee 4: the window; 5: the nearest magnetometer; 6: empty
        // receiver-side members.
        expectInWindow(s.barometer, t, window, "barometer");
        expectInWindow(s.altitude, t, window, "altitude");
        expectInWindow(s.heading, t, window, "heading");
        expectInWindow(s.velocity, t, window, "velocity");
        expectInWindow(s.speed, t, window, "speed");
        if (s.magnetometer) {
            EXPECT_LT(std::abs(s.magnetometer->time - t), window);
            // Besides staying inside the window, the magnetometer must be no farther from this
            // entry's IMU time than from the next entry's. That means it goes to the nearest IMU
            // sample, not a later one.
            if (i + 1 < entries.size()) {
                const double next = entries[i + 1].sample.imu.time;
                EXPECT_LE(std::abs(s.magnetometer->time - t), std::abs(s.magnetometer->time - next));
            }
        }
        // These members are never filled by the synchroniser itself, so they must arrive empty.
        EXPECT_FALSE(s.vps);
        EXPECT_FALSE(s.calibratedAltitude);
        EXPECT_FALSE(s.filteredAltitude);
        EXPECT_FALSE(s.calibratedMagnetometer);
        for (double pose : entries[i].poseTimes) {
            EXPECT_LE(pose, t);
            EXPECT_GE(pose, t - window);
        }
        for (const auto& trigger : entries[i].triggers) {
            EXPECT_LE(trigger.time, t);
            EXPECT_GE(trigger.time, t - window);
        }
    }
    // Every accepted frame reached exactly one synced sample.
    ASSERT_EQ(frameNumbers.size(), static_cast<std::size_t>(frameCount));
    for (int n = 0; n < frameCount; ++n) EXPECT_EQ(frameNumbers.count(n), 1u) << n;
}

TEST(SampleSyncWorker, DestructionWithQueuedDataFinishesOnlyTheCurrentStep) {
    odometry::Parameters parameters;
    // Without frames, each IMU sample can reach the callback on its own.
    parameters.odometry.useFrames = false;
    test::Gate inCallback, release;
    std::atomic<int> calls{0};
    auto sync = SampleSync::build(
        parameters, [&](odometry::SyncedSample&, const SampleSync::PoseList&, const std::vector<SampleSync::Trigger>&) {
            // Only the first call blocks. It holds the worker inside the callback while 4999 more
            // samples stay queued.
            if (calls++ == 0) {
                inCallback.open();
                release.wait();
            }
            return true;
        });
    for (int i = 0; i < 5000; ++i) sync->addImu(imuAt(0.001 * i));
    inCallback.wait();
    // The reset runs away from this thread, so release can be opened while the destructor waits
    // for the worker.
    test::BlockingCall destroying([&] { sync.reset(); });
    release.open();
    destroying.join();
    // One call means the destructor let the blocked step finish but processed none of the queued
    // samples.
    EXPECT_EQ(calls.load(), 1);
}

// Calls `input` until the worker's failure shows; then checks that it is
// raised with its own type and text.
template <typename Exception>
void expectRaised(const std::function<void()>& input, const std::string& text) {
    try {
        input();
        // Reached only if input returned normally. An exception of another type leaves the helper
        // and fails the test through gtest.
        ADD_FAILURE() << "no exception";
    } catch (const Exception& error) {
        EXPECT_EQ(error.what(), text);
    }
}

TEST(SampleSyncWorker, CallbackFailureStopsTheWorkerAndReachesTheNextCalls) {
    odometry::Parameters parameters;
    parameters.odometry.useFrames = false;
    std::atomic<int> calls{0};
    auto sync = SampleSync::build(parameters,
        [&](odometry::SyncedSample&, const SampleSync::PoseList&, const std::vector<SampleSync::Trigger>&) -> bool {
            // The tenth call throws from the worker, and the error must surface at a later input
            // call on the producer side.
            if (++calls == 10) throw std::domain_error("back end exploded");
            return true;
        });
    int i = 0;
    // Feed until the failure shows at an input call.
    try {
        for (;; ++i) {
            sync->addImu(imuAt(0.001 * i));
            // After 21 samples the loop yields, giving the worker time to reach the failing call.
            if (i > 20) std::this_thread::yield();
        }
    } catch (const std::domain_error& error) {
        EXPECT_STREQ(error.what(), "back end exploded");
    }
    // No callback ran after the throwing one, although later IMU samples were added.
    EXPECT_EQ(calls.load(), 10);  // processing stopped at the failure
    // The failure persists: an explicit rethrow and every later input call raise the same type and
    // text.
    expectRaised<std::domain_error>([&] { sync->rethrowWorkerFailure(); }, "back end exploded");
    expectRaised<std::domain_error>([&] { sync->addFrame(frameAt(1.0)); }, "back end exploded");
    expectRaised<std::domain_error>([&] { sync->addAltitude(1.0, 2.0f); }, "back end exploded");
    expectRaised<std::domain_error>([&] { sync->runInSyncThread([] {}, true); }, "back end exploded");
    // Destroying the synchroniser after a worker failure must not terminate the process or run the
    // callback again.
    sync.reset();  // the process is still here
    EXPECT_EQ(calls.load(), 10);
}

TEST(SampleSyncWorker, TasksRunOnTheWorkerAndTheirFailureReachesTheWaitingCaller) {
    odometry::Parameters parameters;
    SampleLog log;
    auto sync = SampleSync::build(parameters, log.callback());
    std::thread::id taskThread;
    // With true, the call waits for the task, so reading taskThread right after it is ordered.
    sync->runInSyncThread([&] { taskThread = std::this_thread::get_id(); }, true);
    EXPECT_NE(taskThread, std::thread::id());
    EXPECT_NE(taskThread, std::this_thread::get_id());

    // A task's exception reaches the caller waiting on it.
    expectRaised<std::logic_error>(
        [&] { sync->runInSyncThread([] { throw std::logic_error("task failed"); }, true); }, "task failed");
    // A task's failure also becomes the worker's failure, raised again at the next input.
    expectRaised<std::logic_error>([&] { sync->addImu(imuAt(0.0)); }, "task failed");
}

}  // namespace
