// Odometry control: back-end choice, the routes of the inputs, output
// draining and session re-creation (its threads: control_threads_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/error_text.hpp"
#include "odometry/control.hpp"
#include "odometry/control_fixtures.hpp"
#include "odometry/output/odometry_output.hpp"

namespace {

using odometry::Control;
using odometry::Output;
using odometry::Parameters;

using test::callerThreadParameters;
using test::ControlRig;
using test::frameSet;
using test::outputOnFrames;

// ---- Back-end choice and refusals ----

TEST(ControlBackEnd, OptimiserBackEndIsChosenBeforeTheRefusals) {
    Parameters p = callerThreadParameters();
    // Setting this flag makes build choose the optimiser back end, so the first build answers with
    // the optimiser session's status, and that session's own settings checks run before the VPS
    // refusal further down.
    p.slam.aftBackEndEnabled = true;
    auto control = Control::build(
        p, [](const Output&) {}, nullptr);
    EXPECT_EQ(control->statusText(), "UNINITIALIZED, frame 0, KPs 0") << "the optimiser session answers";
    p.slam.slamSyncPeriod = 0;  // the optimiser's refusal comes with the back end
    // A sync period of 0 makes build itself throw, so the refusal message is what errorText
    // returns; the message names the setting and its lower bound of 1.
    EXPECT_EQ(test::errorText([&] {
        Control::build(
            p, [](const Output&) {}, nullptr);
    }),
        "Quorvane error: `slamSyncPeriod` = 0: must be at least 1");
    // With a valid period restored, the only bad setting left is useAhrs, which is refused even
    // with the optimiser back end chosen.
    p.slam.slamSyncPeriod = 8;
    p.odometry.useAhrs = true;
    EXPECT_EQ(test::errorText([&] {
        Control::build(
            p, [](const Output&) {}, nullptr);
    }),
        "Quorvane error: `useAhrs` requires build with VPS support.");
}

TEST(ControlBackEnd, WithoutBackEndSamplesAreSynchronisedAndNothingComes) {
    Parameters p = callerThreadParameters();
    // With the EKF off and the rig's second argument false, there is no back end: samples are
    // still paired and synchronised, but no output appears and the status text is empty.
    p.odometry.useEkf = false;
    ControlRig rig(p, false);
    auto frames = frameSet(0.05, 3);
    rig.control->addFrameSet(frames);
    rig.control->addTrigger(0.06, 4);
    rig.imu(0, 0.2);
    rig.control->drainOutputs();
    EXPECT_EQ(frames.use_count(), 1) << "the synchroniser handed the frame set on and let it go";
    EXPECT_EQ(rig.outputCount(), 0u);
    EXPECT_EQ(rig.control->statusText(), "");
    rig.control->resetSession(true);  // nothing to re-create
}

TEST(ControlBackEnd, SettingsThatNeedVpsSupportAreRefused) {
    struct Case {
        const char* name;
        void (*set)(Parameters&);
        const char* message;
    };
    // When several settings are spoilt, the expected message names only the first one in the order
    // useAhrs, useAerialVioInit, vpsMapPath, so build stops at the first refusal it meets.
    const Case cases[] = {
        {"useAhrs", [](Parameters& p) { p.odometry.useAhrs = true; },
            "Quorvane error: `useAhrs` requires build with VPS support."},
        {"useAerialVioInit", [](Parameters& p) { p.odometry.useAerialVioInit = true; },
            "Quorvane error: `useAerialVioInit` requires build with VPS support."},
        {"vpsMapPath", [](Parameters& p) { p.odometry.vpsMapPath = "map.bin"; },
            "Quorvane error: `vpsMapPath` requires build with VPS support."},
        {"all three, in order",
            [](Parameters& p) {
                p.odometry.useAhrs = true;
                p.odometry.useAerialVioInit = true;
                p.odometry.vpsMapPath = "x";
            },
            "Quorvane error: `useAhrs` requires build with VPS support."},
        {"the last two",
            [](Parameters& p) {
                p.odometry.useAerialVioInit = true;
                p.odometry.vpsMapPath = "x";
            },
            "Quorvane error: `useAerialVioInit` requires build with VPS support."},
    };
    for (const Case& c : cases) {
        Parameters p = callerThreadParameters();
        c.set(p);
        // Each case gets its own log and fake back ends, so one case's back-end calls never reach
        // the next case's checks.
        test::BackEndLog log;
        EXPECT_EQ(test::errorText([&] {
            Control::build(
                p, [](const Output&) {}, nullptr, test::fakeBackEnds(log));
        }),
            c.message)
            << c.name;
    }

    // A default rig has no VPS settings, so its build succeeds; the refusal then comes from the
    // call that feeds a VPS sample.
    ControlRig rig;
    EXPECT_EQ(test::errorText([&] { rig.control->addVps(odometry::VpsSample()); }),
        "Quorvane error: VPS integration is not supported in this build");
}

// ---- Input routes ----

TEST(ControlInputs, HeldAccelerometerSamplesReachThePairingInArrivalOrder) {
    Parameters p = callerThreadParameters();
    p.odometry.useFrames = false;
    p.odometry.accelerometerAnomalyFilter = true;  // threshold 10, count 2
    ControlRig rig(p);
    // Gyroscope samples from 0 to 0.10 s go in first, so every accelerometer sample below has
    // gyroscope data around it; after each accelerometer call, the sample count shows what the
    // pairing has received so far.
    for (int k = 0; k <= 10; ++k) rig.control->addGyro(k * 0.01, Eigen::Vector3d::Zero());
    // The level steps from 9.8 to 40 at 0.03 s: two samples are held, the
    // third confirms the step and releases all three.
    const auto acc = [&](int k) {
        rig.control->addAcc(k * 0.01, Eigen::Vector3d(0, 0, k < 3 ? 9.8 : 40.0));
        return rig.log.copySamples().size();
    };
    acc(0);
    acc(1);
    // before is the count after the three steady samples at 9.8.
    const std::size_t before = acc(2);
    EXPECT_EQ(acc(3), before) << "a held sample passes nothing on";
    EXPECT_EQ(acc(4), before);
    // The third sample at 40 releases the two held ones along with itself, adding three at once.
    EXPECT_EQ(acc(5), before + 3);

    const auto samples = rig.log.copySamples();
    std::vector<double> times;
    for (const auto& s : samples) times.push_back(s.accelerometerTime);
    // The times end at 0.04 s: the newest accelerometer sample, 0.05, has not yet been passed on.
    EXPECT_EQ(times, (std::vector<double>{0.0, 0.01, 0.02, 0.03, 0.04}));
    // The first stepped sample, at 0.03 s, keeps its value of 40, so the held samples are released
    // unchanged.
    EXPECT_EQ(samples[3].accelerometer.z(), 40.0);
}

TEST(ControlInputs, ImuSamplesWithNonFiniteOrAbsurdValuesNeverReachThePairing) {
    Parameters p = callerThreadParameters();
    p.odometry.useFrames = false;
    ControlRig rig(p);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Sample k of 0..29: every third gyroscope reading and every fifth
    // accelerometer reading is spoilt, in turn by NaN, ±inf and 1e21.
    const double spoilers[] = {nan, inf, -inf, 1e21};
    int gyroscopeSpoilt = 0, accelerometerSpoilt = 0;
    testing::internal::CaptureStderr();
    for (int k = 0; k < 30; ++k) {
        const double t = k * 0.01;
        Eigen::Vector3d gyroscope(0.01, 0, 0), accelerometer(0, 0, 9.8);
        // k % 3 == 1 picks k = 1, 4, …, 28 (10 samples) and always spoils component 1. k % 5 == 2
        // picks k = 2, 7, 12, 17, 22, 27 (6 samples) in components 2, 1, 0, 2, 1, 0. Each counter
        // cycles through the four spoilers in order.
        if (k % 3 == 1) gyroscope[k % 3] = spoilers[gyroscopeSpoilt++ % 4];
        if (k % 5 == 2) accelerometer[k % 3] = spoilers[accelerometerSpoilt++ % 4];
        rig.control->addGyro(t, gyroscope);
        rig.control->addAcc(t, accelerometer);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    for (const auto& s : rig.log.copySamples()) {
        // Sample times are multiples of 0.01, so rounding time × 100 recovers k exactly; for
        // example, 0.28 gives 28.
        const int k = static_cast<int>(std::lround(s.time * 100));
        EXPECT_NE(k % 3, 1) << "a spoilt gyroscope sample at " << s.time;
        EXPECT_TRUE(s.accelerometer.allFinite() && s.accelerometer.z() == 9.8) << s.time;
    }
    // 30 samples minus the 10 spoilt ones leaves 20 good gyroscope samples.
    EXPECT_EQ(rig.log.copySamples().size(), 19u) << "the 20 good gyroscope samples but the newest";
    // The last warning's count of 10 equals all the spoilt gyroscope samples traced above.
    EXPECT_EQ(err,
        "Quorvane WARN: Dropped 1 gyroscope samples with a non-finite or absurdly large value\n"
        "Quorvane WARN: Dropped 1 accelerometer samples with a non-finite or absurdly large value\n"
        "Quorvane WARN: Dropped 10 gyroscope samples with a non-finite or absurdly large value\n");
}

TEST(ControlInputs, AltitudeGetsTheOffset) {
    Parameters p = callerThreadParameters();
    p.odometry.useFrames = false;
    p.odometry.altitudeOffset = 2.5f;
    ControlRig rig(p);
    // The altitude at 0.045 s falls between IMU samples, and the IMU data fed next covers its
    // time.
    rig.control->addAltitude(0.045, 10.0f);
    rig.imu(0, 0.1);
    bool seen = false;
    for (const auto& s : rig.log.copySamples()) {
        if (!s.altitude) continue;
        // The offset is added, not multiplied: 10 + 2.5 = 12.5. Only samples that carry an
        // altitude are checked, and seen makes sure at least one does.
        EXPECT_EQ(s.altitude->altitude, 12.5f);
        seen = true;
    }
    EXPECT_TRUE(seen);
}

TEST(ControlInputs, TriggersGoToTheSynchroniserWithoutTheOutputQueue) {
    Parameters p = callerThreadParameters();
    p.odometry.useFrames = false;  // triggers are released from the start
    ControlRig rig(p);
    // Without lowLatencyOutput, the trigger goes to the synchroniser and is answered with one
    // output carrying the trigger's own time and tag, delivered on this test's thread.
    rig.control->addTrigger(0.055, 9);
    rig.imu(0, 0.1);
    ASSERT_EQ(rig.log.triggerTimes, std::vector<double>{0.055});
    ASSERT_EQ(rig.outputCount(), 1u);
    EXPECT_EQ(rig.outputs[0].time, 0.055);
    EXPECT_EQ(rig.outputs[0].tag, 9);
    EXPECT_EQ(rig.outputThreads[0], std::this_thread::get_id());
}

TEST(ControlInputs, WithTheOutputQueueTriggersNeverReachTheSynchroniser) {
    Parameters p = callerThreadParameters();
    p.odometry.useFrames = false;
    // With the output queue on, triggers stay out of the synchroniser; no frames give a back-end
    // output here, so the queue has nothing to answer from, while IMU samples still reach the
    // pairing.
    p.odometry.lowLatencyOutput = true;
    ControlRig rig(p);
    rig.control->addTrigger(0.055, 9);
    rig.imu(0, 0.1);
    rig.control->drainOutputs();
    EXPECT_TRUE(rig.log.triggerTimes.empty());
    EXPECT_EQ(rig.outputCount(), 0u) << "no back-end output to answer it from";
    EXPECT_FALSE(rig.log.copySamples().empty());
}

TEST(ControlOutputs, QueuedOutputsReachTheCallbackOnlyThroughDrain) {
    Parameters p = callerThreadParameters();
    p.odometry.lowLatencyOutput = true;
    ControlRig rig(p);
    // onProcess decides the result of each back-end call the rig makes.
    rig.log.onProcess = outputOnFrames;
    // The queue answers triggers once it holds a back-end output: the
    // first frame gives it one, the second frame's trigger is answered.
    rig.control->addFrameSet(frameSet(0.05, 4));
    rig.imu(0, 0.1);
    rig.control->addFrameSet(frameSet(0.15, 5));
    rig.imu(0.11, 0.3);
    // At least 10 paired samples show the IMU data went through, yet no output has reached the
    // callback: queued outputs wait for drainOutputs.
    ASSERT_GE(rig.log.copySamples().size(), 10u);
    EXPECT_EQ(rig.outputCount(), 0u);

    // Draining on a separate thread shows that the callback runs on the draining thread, not on
    // the thread that fed the inputs.
    std::thread drainer([&] { rig.control->drainOutputs(); });
    const std::thread::id drainerId = drainer.get_id();
    drainer.join();
    ASSERT_GE(rig.outputCount(), 1u);
    std::vector<int> tags;
    for (std::size_t i = 0; i < rig.outputs.size(); ++i) {
        EXPECT_EQ(rig.outputThreads[i], drainerId);
        tags.push_back(rig.outputs[i].tag);
    }
    // Tag 5 belongs to the second frame set at 0.15 s, answered from the output the first frame
    // gave the queue.
    EXPECT_NE(std::find(tags.begin(), tags.end(), 5), tags.end());
    const std::size_t drained = rig.outputCount();
    rig.control->drainOutputs();
    EXPECT_EQ(rig.outputCount(), drained) << "each output is handed over once";
}

TEST(ControlOutputs, WithoutTheOutputQueueFrameOutputsComeFromTheProcessing) {
    ControlRig rig;
    rig.log.onProcess = outputOnFrames;
    rig.control->addFrameSet(frameSet(0.05, 4));
    rig.imu(0, 0.1);
    // Here the output comes straight out of processing during the IMU feed, with no drain needed.
    ASSERT_EQ(rig.outputCount(), 1u);
    EXPECT_EQ(rig.outputs[0].tag, 4);
    EXPECT_EQ(rig.outputs[0].time, 0.05) << "stamped with the frame set's input time";
}

// ---- Session re-creation ----

TEST(ControlReset, NothingBeforeTheFirstSampleThenTheBackEndIsRecreated) {
    ControlRig rig;
    rig.log.onProcess = outputOnFrames;
    // Before any sample there is no session to re-create, so no rebuild is logged.
    rig.control->resetSession(true);
    EXPECT_TRUE(rig.log.rebuilds.empty());

    rig.control->addFrameSet(frameSet(0.05, 4));
    rig.imu(0, 0.1);
    ASSERT_EQ(rig.outputCount(), 1u);
    EXPECT_EQ(rig.control->statusText(), "fake 0");

    // Each reset logs its flag in call order; across the two re-creations the status goes from
    // "fake 0" to "fake 2", and later samples carry generation 2.
    rig.control->resetSession(false);
    rig.control->resetSession(true);
    EXPECT_EQ(rig.log.rebuilds, (std::vector<bool>{false, true}));
    EXPECT_EQ(rig.control->statusText(), "fake 2");

    // The last status survives: an output without a status after the reset
    // is delivered as tracking.
    rig.log.onProcess = [](const odometry::SyncedSample& sample, Output& out) {
        // Only samples carrying a frame set give an output, so the frame at 0.15 s produces the
        // second and last output.
        if (!sample.frameSet) return odometry::BackEnd::NO_OUTPUT;
        out.status = odometry::STATUS_NONE;
        return odometry::BackEnd::OUTPUT;
    };
    rig.control->addFrameSet(frameSet(0.15, 6));
    rig.imu(0.11, 0.2);
    ASSERT_EQ(rig.outputCount(), 2u);
    // An output without a status after the reset arrives with the tracking status it had before
    // the reset.
    EXPECT_EQ(rig.outputs[1].status, odometry::STATUS_TRACKING);
    const auto samples = rig.log.copySamples();
    EXPECT_EQ(samples.back().generation, 2);
    // Re-creations show up only in rebuilds; built stays at 1.
    EXPECT_EQ(rig.log.built, 1);
}

}  // namespace
