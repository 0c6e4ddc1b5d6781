// Odometry control's threads: several input threads with the worker, a
// worker failure handed to the following calls, destruction while a sample
// is in progress. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/blocked_thread.hpp"
#include "common/error_text.hpp"
#include "common/gate.hpp"
#include "common/time_limit.hpp"
#include "odometry/control.hpp"
#include "odometry/control_fixtures.hpp"
#include "odometry/output/odometry_output.hpp"

namespace {

using odometry::Output;
using odometry::Parameters;

using test::ControlRig;
using test::frameSet;
using test::outputOnFrames;

TEST(ControlThreads, SeveralInputThreadsWithTheWorker) {
    Parameters p;
    p.odometry.vioThread = true;
    p.odometry.lowLatencyOutput = true;
    p.odometry.outputOnImuSamples = true;
    ControlRig rig(p);
    rig.log.onProcess = outputOnFrames;
    odometry::DebugAPI debugApi;
    rig.control->connectDebugAPI(debugApi);

    // Frames follow the IMU data, as a camera's frames arrive after the IMU
    // samples of their time.
    std::atomic<double> gyroTime{-1}, accTime{-1};
    std::thread gyroThread([&] {
        for (int k = 0; k <= 400; ++k) {
            rig.control->addGyro(k * 0.005, Eigen::Vector3d(0.01, 0, 0));
            gyroTime = k * 0.005;
            rig.control->drainOutputs();
        }
    });
    std::thread accThread([&] {
        for (int k = 0; k <= 400; ++k) {
            rig.control->addAcc(k * 0.005, Eigen::Vector3d(0, 0, 9.8));
            accTime = k * 0.005;
        }
    });
    std::thread frameThread([&] {
        for (int k = 1; k <= 19; ++k) {
            while (std::min(gyroTime.load(), accTime.load()) < k * 0.1 + 0.01) std::this_thread::yield();
            rig.control->addFrameSet(frameSet(k * 0.1, k));
        }
    });
    std::thread auxThread([&] {
        for (int k = 0; k < 50; ++k) {
            rig.control->addAltitude(k * 0.04, 1.0f);
            rig.control->addHeading(k * 0.04, 90.0f);
            rig.control->addPose(test::poseAt(k * 0.04));
            rig.control->addTrigger(k * 0.04, k);
            rig.control->statusText();
            rig.control->drainOutputs();
        }
    });
    gyroThread.join();
    accThread.join();
    frameThread.join();
    auxThread.join();
    // Queued frames may be thinned, but the newest one is always processed:
    // destroy only once the worker has reached a frame.
    const auto reachedFrame = [&] {
        for (const auto& sample : rig.log.copySamples()) {
            if (sample.hasFrame) return true;
        }
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!reachedFrame() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    rig.control.reset();

    const auto samples = rig.log.copySamples();
    ASSERT_FALSE(samples.empty());
    int frames = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (i > 0) {
            EXPECT_LT(samples[i - 1].time, samples[i].time);
        }
        frames += samples[i].hasFrame;
    }
    EXPECT_GT(frames, 0);
    // On a loaded machine the worker may thin the frames until no frame set
    // gives an output over maxFrameOutputGapSeconds of IMU data, and the
    // back end is built anew: the newest one is destroyed last.
    EXPECT_EQ(rig.log.events.back(), "destroy " + std::to_string(rig.log.rebuilds.size()));
}

TEST(ControlThreads, AWorkerFailureReachesTheFollowingCalls) {
    Parameters p;
    p.odometry.vioThread = true;
    p.odometry.useFrames = false;
    ControlRig rig(p);
    rig.log.onProcess = [](const odometry::SyncedSample& sample, Output&) -> odometry::BackEnd::ProcessResult {
        if (sample.imu.time >= 0.05) throw std::runtime_error("Quorvane error: back end failed");
        return odometry::BackEnd::NO_OUTPUT;
    };
    std::string message;
    for (int k = 0; k < 1000000 && message.empty(); ++k) {
        message = test::errorText([&] {
            if (k <= 20) rig.imu(k * 0.01, k * 0.01);
            rig.control->drainOutputs();
        });
        if (message == "<no error>") message.clear();
        std::this_thread::yield();
    }
    EXPECT_EQ(message, "Quorvane error: back end failed");
    EXPECT_EQ(test::errorText([&] { rig.control->addAltitude(1, 1); }), "Quorvane error: back end failed");
    rig.control.reset();  // shuts down cleanly after the failure
}

TEST(ControlThreads, DestructionWaitsForTheSampleInProgressAndStopsThere) {
    Parameters p;
    p.odometry.vioThread = true;
    p.odometry.useFrames = false;
    ControlRig rig(p);
    test::Gate entered, release;
    std::atomic<int> calls{0};
    rig.log.onProcess = [&](const odometry::SyncedSample&, Output&) {
        if (calls++ == 0) {
            entered.open();
            release.wait();
        }
        return odometry::BackEnd::NO_OUTPUT;
    };
    rig.imu(0, 100.0);  // 10000 samples queued behind the blocked one
    entered.wait();
    // The destruction waits for the sample in progress; once it does, the
    // sample is let go.
    test::BlockingCall destroyer([&] { rig.control.reset(); });
    release.open();
    destroyer.join();
    if (!destroyer.blocked()) GTEST_SKIP() << "thread states are not observable here";
    EXPECT_EQ(calls.load(), 1) << "queued samples are discarded";
    EXPECT_EQ(rig.log.events.back(), "destroy 0") << "no back-end call after its destruction";
}

}  // namespace
