// The sliding-window VIO driver: its refusals at build, the pairing of
// samples and frames, the window length, the residual of its newest IMU
// factor, and the one-time alignment to absolute pose samples.
#include "odometry/aft_session/slam_aft.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error_text.hpp"
#include "common/rendered_rig.hpp"
#include "common/temp_folder.hpp"
#include "odometry/output/odometry_output.hpp"
#include "simulation/trajectory.hpp"

namespace {

using slam::SlamAft;

TEST(SlamAftBuild, RefusesWhatWouldFailLater) {
    struct Case {
        const char* name;
        void (*change)(odometry::Parameters&);
        std::string text;
    };
    const std::vector<Case> cases = {
        {"period 0", [](odometry::Parameters& p) { p.slam.slamSyncPeriod = 0; },
            "Quorvane error: `slamSyncPeriod` = 0: must be at least 1"},
        {"negative optimisation period", [](odometry::Parameters& p) { p.odometry.vioOptimizationPeriod = -1; },
            "Quorvane error: `vioOptimizationPeriod` = -1: must be at least 0"},
        {"short window", [](odometry::Parameters& p) { p.odometry.cameraTrailLength = 4; },
            "Quorvane error: `cameraTrailLength` = 4: must exceed `cameraTrailTailSlots` + `cameraTrailMiddleSlots` = "
            "4"},
        {"negative message slots",
            [](odometry::Parameters& p) {
                p.slam.useSlam = true;
                p.slam.maxPendingSlamResults = -1;
            },
            "Quorvane error: `maxPendingSlamResults` = -1: must be at least 1 with nonBlockingSlam and slamThread"},
        {"zero accelerometer-bias walk", [](odometry::Parameters& p) { p.odometry.vioAccBiasRandomWalk = 0; },
            "Quorvane error: `vioAccBiasRandomWalk` = 0: must be a noise level between 1e-15 and 1e+06"},
        {"negative accelerometer-bias walk", [](odometry::Parameters& p) { p.odometry.vioAccBiasRandomWalk = -1e-4; },
            "Quorvane error: `vioAccBiasRandomWalk` = -0.0001: must be a noise level between 1e-15 and 1e+06"},
        {"NaN accelerometer-bias walk",
            [](odometry::Parameters& p) { p.odometry.vioAccBiasRandomWalk = std::numeric_limits<double>::quiet_NaN(); },
            "Quorvane error: `vioAccBiasRandomWalk` = nan: must be a noise level between 1e-15 and 1e+06"},
        {"zero gyroscope-bias walk", [](odometry::Parameters& p) { p.odometry.vioGyroBiasRandomWalk = 0; },
            "Quorvane error: `vioGyroBiasRandomWalk` = 0: must be a noise level between 1e-15 and 1e+06"},
        {"zero turn-on gyroscope-bias walk",
            [](odometry::Parameters& p) { p.odometry.vioGyroBiasTurnOnRandomWalk = 0; },
            "Quorvane error: `vioGyroBiasTurnOnRandomWalk` = 0: must be a noise level between 1e-15 and 1e+06"},
        {"zero rest gyroscope-bias walk", [](odometry::Parameters& p) { p.odometry.vioGyroBiasRestRandomWalk = 0; },
            "Quorvane error: `vioGyroBiasRestRandomWalk` = 0: must be a noise level between 1e-15 and 1e+06"},
        {"zero initial gyroscope-bias deviation", [](odometry::Parameters& p) { p.odometry.vioInitialGyroBiasStd = 0; },
            "Quorvane error: `vioInitialGyroBiasStd` = 0: must be a noise level between 1e-15 and 1e+06"},
        {"negative turn-on time", [](odometry::Parameters& p) { p.odometry.vioTurnOnSeconds = -1; },
            "Quorvane error: `vioTurnOnSeconds` = -1: must be finite and non-negative"},
        {"NaN turn-on time",
            [](odometry::Parameters& p) { p.odometry.vioTurnOnSeconds = std::numeric_limits<double>::quiet_NaN(); },
            "Quorvane error: `vioTurnOnSeconds` = nan: must be finite and non-negative"},
        {"negative still time", [](odometry::Parameters& p) { p.odometry.vioTurnOnStillSeconds = -0.5; },
            "Quorvane error: `vioTurnOnStillSeconds` = -0.5: must be finite and non-negative"},
        {"NaN zero-velocity gate",
            [](odometry::Parameters& p) {
                p.odometry.vioZeroVelocityImuGate = std::numeric_limits<double>::quiet_NaN();
            },
            "Quorvane error: `vioZeroVelocityImuGate` = nan: must be finite and non-negative"},
        {"infinite gyroscope-bias walk",
            [](odometry::Parameters& p) { p.odometry.vioGyroBiasRandomWalk = std::numeric_limits<double>::infinity(); },
            "Quorvane error: `vioGyroBiasRandomWalk` = inf: must be a noise level between 1e-15 and 1e+06"},
        {"landmarks", [](odometry::Parameters& p) { p.slam.useLandmarks = true; }, "Quorvane error: x:83"},
        {"map load", [](odometry::Parameters& p) { p.slam.mapLoadPath = "map.bin"; }, "Quorvane error: x:84"},
        {"ICP", [](odometry::Parameters& p) { p.slam.icpEnabled = true; }, "Quorvane error: x:85"},
        {"map load before ICP",
            [](odometry::Parameters& p) {
                p.slam.icpEnabled = true;
                p.slam.mapLoadPath = "map.bin";
            },
            "Quorvane error: x:84"},
    };
    for (const Case& c : cases) {
        odometry::Parameters p;
        c.change(p);
        EXPECT_EQ(test::errorText([&] { SlamAft::build(p, nullptr); }), c.text) << c.name;
    }
    odometry::Parameters p;
    EXPECT_NO_THROW(SlamAft::build(p, nullptr));
    // The SLAM behind the window with the engine's defaults: on its own
    // thread, non-blocking, maxPendingSlamResults 0 (two message slots).
    p.slam.useSlam = true;
    EXPECT_NO_THROW(SlamAft::build(p, nullptr));
    p.slam.slamThread = false;  // the SLAM behind the window on the caller's thread
    EXPECT_NO_THROW(SlamAft::build(p, nullptr));
    p.slam.keyframeCandidateInterval = 0;  // the filter's key-frame spacing, not the window's period
    EXPECT_NO_THROW(SlamAft::build(p, nullptr));
}

// A device at rest below a ceiling 3 m up (camera 0 at the IMU, looking up),
// whose 25 points the tracker reports with their depths and a fixed pattern
// of pixel errors up to 0.3 pixels that differs from point to point and
// frame to frame (so that every optimisation improves the window, without
// moving the whole image: a shift common to the points is a rotation): IMU samples at 100 Hz, a stereo frame set with every fifth.
std::vector<tracker::Feature> ceilingTracks(int frameNumber) {
    std::vector<tracker::Feature> features;
    for (int i = 0; i < 25; ++i) {
        const Eigen::Vector3d p(-1 + 0.5 * (i % 5), -1 + 0.5 * (i / 5), 3);
        tracker::Feature f;
        f.id = i + 1;
        f.cameraIndex[0] = 0;
        f.status[0] = tracker::Feature::TRACKED;
        const double error = 0.1 * ((i * 5 + frameNumber * 3) % 7 - 3);
        f.pixel[0] = {static_cast<float>(376 + 450 * p.x() / p.z() + error),
            static_cast<float>(240 + 450 * p.y() / p.z() - error)};
        f.depth = static_cast<float>(p.norm());
        f.frameNumber = frameNumber;
        features.push_back(f);
    }
    return features;
}

// The points of a ceiling 2 m above the simulated hand-held motion's path,
// every 25 cm, as camera 0 (at the IMU, looking along its z axis: up) sees
// them from `state`, with the fixed pattern of pixel errors of ceilingTracks.
std::vector<tracker::Feature> movingCeilingTracks(const simulation::TrajectoryState& state, int frameNumber) {
    std::vector<tracker::Feature> features;
    const Eigen::Matrix3d imu_R_world = state.world_q_imu.toRotationMatrix().transpose();
    for (int i = 0; i < 41 * 41; ++i) {
        const Eigen::Vector3d world(-5 + 0.25 * (i % 41), -5 + 0.25 * (i / 41), 3.5);
        const Eigen::Vector3d p = imu_R_world * (world - state.world_p_imu);
        if (p.z() < 0.5) continue;
        const double error = 0.1 * ((i * 5 + frameNumber * 3) % 7 - 3);
        const double x = 376 + 450 * p.x() / p.z() + error, y = 240 + 450 * p.y() / p.z() - error;
        if (x < 10 || x > 742 || y < 10 || y > 470) continue;
        tracker::Feature f;
        f.id = i + 1;
        f.cameraIndex[0] = 0;
        f.status[0] = tracker::Feature::TRACKED;
        f.pixel[0] = {static_cast<float>(x), static_cast<float>(y)};
        f.depth = static_cast<float>(p.norm());
        f.frameNumber = frameNumber;
        features.push_back(f);
    }
    return features;
}

struct WindowRun {
    odometry::Parameters parameters;
    std::unique_ptr<test::FrameSetMaker> maker;
    std::unique_ptr<SlamAft> vio;
    cv::Mat image = cv::Mat(480, 752, CV_8UC1, cv::Scalar(128));
    Eigen::Vector3f accelerometerBias = Eigen::Vector3f::Zero();  // added to every accelerometer reading
    Eigen::Vector3f gyroscopeBias = Eigen::Vector3f::Zero();      // added to every gyroscope reading
    // With a motion, the device follows it (exact IMU signals plus the
    // biases) under the points of movingCeilingTracks; at rest otherwise.
    std::unique_ptr<simulation::Trajectory> motion;
    // From this time on (when set) the camera is frozen: the tracks and the
    // stationary flag of frame `frozenFrame` at that time, whatever the motion.
    double frozenAt = -1;
    int frozenFrame = 0;
    // Frames up to this time are called stationary whatever the motion, as
    // a tracker late to notice a gently starting motion calls them.
    double stationaryUntil = -1;
    int sample = 0;
    int frames = 0;

    WindowRun() {
        parameters.odometry.cameraTrailLength = 6;
        parameters.odometry.cameraTrailTailSlots = 2;
    }

    void build(slam::DebugPublisher* publisher = nullptr) {
        maker = std::make_unique<test::FrameSetMaker>(test::PinholeRig::stereo(0.1), parameters);
        vio = SlamAft::build(parameters, publisher);
    }

    SlamAft::Sample next() {
        ++sample;
        SlamAft::Sample s;
        s.time = sample * 0.01;
        s.hasFrame = sample % 5 == 0;
        s.accelerometer = Eigen::Vector3f(0, 0, 9.819f) + accelerometerBias;
        s.gyroscope = gyroscopeBias;
        if (motion) {
            Eigen::Vector3d gyroscope, accelerometer;
            motion->imu(s.time, 9.819, gyroscope, accelerometer);  // the rates at the sample's time
            s.accelerometer += accelerometer.cast<float>() - Eigen::Vector3f(0, 0, 9.819f);
            s.gyroscope += gyroscope.cast<float>();
        }
        return s;
    }

    // Feeds samples up to and including the next frame's; the frame's
    // output, with `input` completed.
    odometry::Output frame(SlamAft::FrameInput input = SlamAft::FrameInput()) {
        Eigen::Vector3d position;
        Eigen::Vector4d orientation;
        while (true) {
            const SlamAft::Sample s = next();
            const bool accepted = vio->addSample(s, position, orientation);
            EXPECT_EQ(accepted, s.hasFrame);
            if (!accepted) continue;
            input.tracks.frameSet = maker->make({image, image}, s.time, frames);
            input.tracks.frameIndex = frames++;
            input.stationary = !motion || motion->state(s.time).world_v_imu.norm() == 0 || s.time <= stationaryUntil;
            input.tracks.features = motion ? movingCeilingTracks(motion->state(s.time), frames) : ceilingTracks(frames);
            if (motion && frozenAt >= 0) {
                input.stationary = true;
                input.tracks.features = movingCeilingTracks(motion->state(frozenAt), frozenFrame);
            }
            odometry::Output out;
            EXPECT_TRUE(vio->processFrame(input, out));
            return out;
        }
    }
};

TEST(SlamAftRun, OnlyFrameSamplesReachProcessFrame) {
    WindowRun run;
    run.build();
    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
    EXPECT_FALSE(run.vio->addSample(run.next(), position, orientation));
    odometry::Output out;
    out.status = odometry::STATUS_TRACKING;
    EXPECT_FALSE(run.vio->processFrame(SlamAft::FrameInput(), out));
    EXPECT_EQ(out.status, odometry::STATUS_NONE) << "only initialised";
    EXPECT_EQ(out.poseTrailSize(), 0);
}

TEST(SlamAftRun, AtRestTheWindowTracksInPlaceAndStaysAtItsLength) {
    WindowRun run;
    run.build();
    odometry::Output out;
    for (int i = 0; i < 15; ++i) {
        out = run.frame();
        EXPECT_LE(out.poseTrailSize(), 5) << "L − 1 older key frames";
    }
    EXPECT_EQ(out.status, odometry::STATUS_TRACKING);
    EXPECT_EQ(out.poseTrailSize(), 5);
    EXPECT_LT(out.position().norm(), 1e-3);
    EXPECT_LT(out.velocity().norm(), 1e-3);
    EXPECT_DOUBLE_EQ(out.time, 0.75);
}

TEST(SlamAftRun, TheOptimisationPeriodChoosesTheOptimisedFrames) {
    // Frame 1 (one key frame) has nothing to optimise; the first optimised
    // frame after it makes the output TRACKING.
    for (const auto& c : {std::make_pair(1, 2), std::make_pair(0, 2), std::make_pair(3, 4), std::make_pair(4, 5)}) {
        WindowRun run;
        run.parameters.odometry.vioOptimizationPeriod = c.first;
        run.build();
        int first = 0;
        for (int frame = 1; frame <= 6 && first == 0; ++frame) {
            if (run.frame().status == odometry::STATUS_TRACKING) first = frame;
        }
        EXPECT_EQ(first, c.second) << "period " << c.first;
    }
}

// The SLAM behind the window changes nothing in when it starts tracking: the
// window's first optimised frame, on either thread, though the SLAM's first
// exchanges are skipped (initialExchangeSkip) and the first is sent only at
// the window's third sync.
TEST(SlamAftRun, TheSlamBehindTheWindowStartsNoLaterThanTheWindow) {
    const auto firstTracking = [](bool useSlam, bool slamThread) {
        WindowRun run;
        run.parameters.slam.useSlam = useSlam;
        run.parameters.slam.slamThread = slamThread;
        run.build();
        for (int frame = 1; frame <= 40; ++frame) {
            if (run.frame().status == odometry::STATUS_TRACKING) return frame;
        }
        return 0;
    };
    const int alone = firstTracking(false, false);
    EXPECT_EQ(alone, 2);
    EXPECT_EQ(firstTracking(true, false), alone) << "the SLAM on the caller's thread";
    EXPECT_EQ(firstTracking(true, true), alone) << "the SLAM on its own thread";
}

// The window keeps its own period: the filter's key-frame spacing changes
// nothing in it, the window's period does.
TEST(SlamAftRun, TheWindowsPeriodIsItsOwn) {
    const auto positions = [](int filterSpacing, int windowPeriod) {
        WindowRun run;
        run.parameters.slam.keyframeCandidateInterval = filterSpacing;
        run.parameters.slam.slamSyncPeriod = windowPeriod;
        run.parameters.odometry.cameraTrailLength = 12;
        run.parameters.slam.useSlam = true;
        run.parameters.slam.slamThread = false;
        run.gyroscopeBias = Eigen::Vector3f(0.002f, -0.001f, 0.003f);
        // In motion from the start (at rest the window exchanges nothing),
        // with the SLAM's priors, which change the window at every answer.
        run.parameters.slam.slamPriorMode = true;
        simulation::TrajectoryParameters motion;
        motion.restSeconds = 0;
        motion.rampSeconds = 0.1;
        run.motion = std::make_unique<simulation::Trajectory>(motion);
        run.build();
        std::vector<Eigen::Vector3d> out;
        for (int i = 0; i < 20; ++i) out.push_back(run.frame().position());
        return out;
    };
    const std::vector<Eigen::Vector3d> reference = positions(8, 8);
    EXPECT_EQ(positions(3, 8), reference);
    EXPECT_EQ(positions(0, 8), reference);
    EXPECT_NE(positions(8, 2), reference);
}

TEST(SlamAftRun, SensorOffsetsApplyOnlyAsThreeValues) {
    struct Case {
        std::vector<double> gyroscope, accelerometer;
        Eigen::Vector3f removed;  // from the accelerometer
    };
    const std::vector<Case> cases = {
        {{}, {}, Eigen::Vector3f::Zero()},
        {{0.01, 0.02, 0.03}, {0.5, -0.5, 1.0}, Eigen::Vector3f(0.5f, -0.5f, 1.0f)},
        {{0.01, 0.02}, {0.5, -0.5, 1.0, 2.0}, Eigen::Vector3f::Zero()},
    };
    for (const Case& c : cases) {
        WindowRun run;
        run.parameters.odometry.vioGyroscopeOffset = c.gyroscope;
        run.parameters.odometry.vioAccelerometerOffset = c.accelerometer;
        run.build();
        odometry::Output out;
        for (int i = 0; i < 3; ++i) out = run.frame();
        ASSERT_EQ(out.status, odometry::STATUS_TRACKING);
        // acceleration = sample − offset − estimated bias
        const Eigen::Vector3f expected = Eigen::Vector3f(0, 0, 9.819f) - c.removed - out.accBias().cast<float>();
        EXPECT_LT((out.acceleration - expected).norm(), 1e-5) << c.gyroscope.size() << " " << c.accelerometer.size();
        const Eigen::Vector3d gyroscope =
            c.gyroscope.size() == 3 ? Eigen::Vector3d(-0.01, -0.02, -0.03) : Eigen::Vector3d(0, 0, 0);
        const Eigen::Quaterniond q(
            out.orientation()(0), -out.orientation()(1), -out.orientation()(2), -out.orientation()(3));
        EXPECT_LT((out.angularVelocity.cast<double>() - q * (gyroscope - out.gyroBias())).norm(), 1e-5);
    }
}

// One of the window's two bias random walks and the filter's key of the
// same bias.
struct BiasWalk {
    const char* name;
    double odometry::ParametersOdometry::*window;
    double odometry::ParametersOdometry::*filter;
    Eigen::Vector3f WindowRun::*reading;  // the bias added to that sensor's readings
    Eigen::Vector3d (odometry::Output::*estimate)() const;
};

// The window's estimate of a bias after the reading's bias stepped by `step`
// at rest under the ceiling (the camera holds the pose), 40 frames after the
// step, without the window's turn-on time (its walks alone from the start).
Eigen::Vector3d biasAfterAStep(
    const BiasWalk& walk, const Eigen::Vector3f& step, double windowWalk, double filterWalk) {
    WindowRun run;
    run.parameters.odometry.vioTurnOnSeconds = 0;
    run.parameters.odometry.*walk.window = windowWalk;
    run.parameters.odometry.*walk.filter = filterWalk;
    run.build();
    odometry::Output out;
    for (int i = 0; i < 10; ++i) out = run.frame();
    EXPECT_EQ(out.status, odometry::STATUS_TRACKING) << walk.name;
    run.*walk.reading = step;
    for (int i = 0; i < 40; ++i) out = run.frame();
    return (out.*walk.estimate)();
}

TEST(SlamAftRun, TheWindowsOwnBiasWalksSetHowItFollowsABias) {
    // The window reads its own walks, never the filter's keys: a small walk
    // (the accelerometer's default) holds the bias, a larger one lets the
    // estimate take the step, the filter's key raised changes nothing in the
    // window.
    struct Case {
        BiasWalk walk;
        Eigen::Vector3f step;
        double smallWalk, largeWalk;
        double held, followed;  // distance of the estimate to the step at least / at most
    };
    const std::vector<Case> cases = {
        {{"accelerometer", &odometry::ParametersOdometry::vioAccBiasRandomWalk,
             &odometry::ParametersOdometry::accBiasRandomWalk, &WindowRun::accelerometerBias,
             &odometry::Output::accBias},
            Eigen::Vector3f(0.1f, 0, 0), 1e-6, 3e-4, 0.05, 0.02},
        {{"gyroscope", &odometry::ParametersOdometry::vioGyroBiasRandomWalk,
             &odometry::ParametersOdometry::gyroBiasRandomWalk, &WindowRun::gyroscopeBias, &odometry::Output::gyroBias},
            Eigen::Vector3f(0, 0.01f, 0), 3e-9, 5e-7, 0.008, 0.003},
    };
    for (const Case& c : cases) {
        const Eigen::Vector3d step = c.step.cast<double>();
        const Eigen::Vector3d held = biasAfterAStep(c.walk, c.step, c.smallWalk, c.smallWalk);
        EXPECT_GT((held - step).norm(), c.held) << c.walk.name << ": the small walk holds the bias";
        EXPECT_EQ(biasAfterAStep(c.walk, c.step, c.smallWalk, c.largeWalk), held)
            << c.walk.name << ": the filter's walk raised";
        const Eigen::Vector3d followed = biasAfterAStep(c.walk, c.step, c.largeWalk, c.smallWalk);
        EXPECT_LT((followed - step).norm(), c.followed) << c.walk.name << ": the window's walk raised";
    }
}

// The run at the engine's defaults (then `change`) along the hand-held
// motion, at rest for `restSeconds` and in full motion 0.6 s later, with
// turn-on biases of 3 mrad/s per gyroscope axis and 2 to 3 cm/s² per
// accelerometer axis.
void buildWithTurnOnBiases(
    WindowRun& run, double restSeconds, const std::function<void(odometry::Parameters&)>& change = nullptr) {
    run.parameters = odometry::Parameters();
    if (change) change(run.parameters);
    simulation::TrajectoryParameters motion;
    motion.restSeconds = restSeconds;
    motion.rampSeconds = 0.6;
    run.motion = std::make_unique<simulation::Trajectory>(motion);
    run.gyroscopeBias = Eigen::Vector3f(0.003f, -0.003f, 0.003f);
    run.accelerometerBias = Eigen::Vector3f(0.03f, -0.02f, 0.03f);
    run.build();
}

// The window's gyroscope-bias estimate from 5.4 s to `until` on the
// hand-held motion with turn-on biases (still for 0.4 s, full motion 0.6 s
// later): its largest distance to the bias on any axis, and the estimates
// at its first and last.
struct BiasHeld {
    double largestError = 0;
    Eigen::Vector3d first = Eigen::Vector3d::Zero();
    Eigen::Vector3d last = Eigen::Vector3d::Zero();
};

BiasHeld gyroscopeBiasInMotion(const std::function<void(odometry::Parameters&)>& change, double until) {
    WindowRun run;
    buildWithTurnOnBiases(run, 0.4, change);
    BiasHeld held;
    bool first = true;
    odometry::Output out;
    while (run.sample * 0.01 < until - 1e-9) {
        out = run.frame();
        if (out.time < 5.4 - 1e-9) continue;
        EXPECT_EQ(out.status, odometry::STATUS_TRACKING) << out.time;
        if (first) held.first = out.gyroBias();
        first = false;
        const Eigen::Vector3d error = out.gyroBias() - run.gyroscopeBias.cast<double>();
        held.largestError = std::max(held.largestError, error.cwiseAbs().maxCoeff());
    }
    held.last = out.gyroBias();
    return held;
}

// A gyroscope that starts with a turn-on bias of 3 mrad/s per axis (and an
// accelerometer with one of 2 to 3 cm/s²), carried along the hand-held
// motion from a rest of 0.4 s at the engine's defaults: the window takes
// the bias up at rest and holds it in motion, within 0.3 mrad/s of it on
// every axis from 5.4 to 10 s. (With one solver iteration a frame and only
// the turn-on walk at rest it kept two thirds of the bias about the
// vertical after such a rest.) With the filter's initial bias deviation (0.1 mrad/s) as the
// window's it had held a third of the bias about one axis away for good, its
// heading turning by about 3 deg/min. The filter's key changes nothing in
// the window.
TEST(SlamAftRun, TheWindowTakesUpATurnOnGyroscopeBiasWithinFiveSecondsOfMotion) {
    const BiasHeld held = gyroscopeBiasInMotion([](odometry::Parameters&) {}, 10);
    EXPECT_LT(held.largestError, 0.0003) << "estimate at 10 s " << held.last.transpose();
    const BiasHeld filterKey =
        gyroscopeBiasInMotion([](odometry::Parameters& p) { p.odometry.initialGyroBiasStd = 0.05; }, 5.4);
    EXPECT_EQ(filterKey.first, held.first);
}

// The tracker calls a frame stationary only after 0.2 s without visual
// motion and notices a gently starting motion frames late: here it still
// calls the frames up to 0.5 s stationary, 0.1 s into the motion (the device
// at 5 and 35 mm/s at the last two). A zero velocity held on those frames
// bent the gyroscope-bias estimate for good (the heading turning with it):
// by 0.21 mrad/s about one axis, and with turn-on biases by 0.56. The IMU's
// reading of the start keeps the zero velocity off them: from 5 to 7 s the
// estimate is within 0.1 and 0.3 mrad/s of the bias on every axis.
TEST(SlamAftRun, FramesCalledStillAfterTheMotionBeganLeaveTheGyroscopeBiasAlone) {
    for (const bool turnOnBiases : {false, true}) {
        WindowRun run;
        if (turnOnBiases) {
            buildWithTurnOnBiases(run, 0.4);
        } else {
            simulation::TrajectoryParameters motion;
            motion.restSeconds = 0.4;
            motion.rampSeconds = 0.6;
            run.motion = std::make_unique<simulation::Trajectory>(motion);
            run.parameters = odometry::Parameters();
            run.build();
        }
        run.stationaryUntil = 0.5;
        double largest = 0;
        odometry::Output out;
        while (run.sample * 0.01 < 7 - 1e-9) {
            out = run.frame();
            if (out.time < 5 - 1e-9) continue;
            ASSERT_EQ(out.status, odometry::STATUS_TRACKING) << out.time;
            const Eigen::Vector3d error = out.gyroBias() - run.gyroscopeBias.cast<double>();
            largest = std::max(largest, error.cwiseAbs().maxCoeff());
        }
        EXPECT_LT(largest, turnOnBiases ? 0.0003 : 0.0001)
            << "turn-on biases " << turnOnBiases << ", estimate at 7 s " << out.gyroBias().transpose();
    }
}

// The residual the window's divergence rule reads: none before the first
// optimisation, below 1 while the tracks follow the hand-held motion, and
// more than twice the rule's 100 on the first frame 0.35 s after the camera froze
// at about 1 m/s (its tracks repeat the last frame's; the repeated frame sets
// between were dropped before the window).
TEST(SlamAftRun, TheNewestImuResidualSaysWhenTheImagesStopFollowingTheMotion) {
    WindowRun run;
    simulation::TrajectoryParameters motion;
    motion.restSeconds = 0.4;
    motion.rampSeconds = 0.6;
    run.motion = std::make_unique<simulation::Trajectory>(motion);
    run.build();
    run.frame();
    EXPECT_LT(run.vio->newestImuResidual(), 0) << "one key frame";
    double largest = 0;
    odometry::Output out;
    while (run.sample * 0.01 < 3 - 1e-9) {
        out = run.frame();
        if (out.time > 1) largest = std::max(largest, run.vio->newestImuResidual());
    }
    ASSERT_EQ(out.status, odometry::STATUS_TRACKING);
    EXPECT_LT(largest, 1);
    const double speed = run.motion->state(out.time).world_v_imu.norm();
    EXPECT_GT(speed, 0.5);
    run.frozenAt = out.time;
    run.frozenFrame = run.frames - 1;
    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
    for (int i = 0; i < 30; ++i) {
        SlamAft::Sample s = run.next();
        s.hasFrame = false;
        EXPECT_FALSE(run.vio->addSample(s, position, orientation));
    }
    run.frame();
    EXPECT_GT(run.vio->newestImuResidual(), 200) << "at " << speed << " m/s";
}

// A device that stands still for 2 s with turn-on biases (3 mrad/s per axis,
// as above), then moves: at rest the gyroscope reads its bias and the window
// takes it up; once moving, a walk large enough to take it up lets the
// estimate take up the errors of the motion's first seconds as well, and the
// small walk after the turn-on time would hold that wrong bias for minutes
// (the heading turning with it). From the rest to 2 s after the turn-on time
// the estimate is within 0.4 mrad/s of the bias on every axis.
TEST(SlamAftRun, AfterAStillStartTheWindowHoldsTheGyroscopeBiasItTookUpAtRest) {
    WindowRun run;
    buildWithTurnOnBiases(run, 2);
    odometry::Output out;
    double largest = 0;
    while (run.sample * 0.01 < 7 - 1e-9) {
        out = run.frame();
        if (out.time < 1.5) continue;
        ASSERT_EQ(out.status, odometry::STATUS_TRACKING) << out.time;
        const Eigen::Vector3d error = out.gyroBias() - run.gyroscopeBias.cast<double>();
        largest = std::max(largest, error.cwiseAbs().maxCoeff());
    }
    EXPECT_LT(largest, 0.0004) << "estimate at 7 s " << out.gyroBias().transpose();
}

TEST(SlamAftRun, AbsoluteSamplesAlignTheWindowOnce) {
    WindowRun run;
    run.parameters.slam.useAbsolutePosePrior = true;
    run.build();
    for (int i = 0; i < 4; ++i) run.frame();
    // An absolute pose of the device, given with the next frame and timed
    // between two key frames of the window: the window moves there.
    auto withPose = [](double t, const Eigen::Vector3d& position, double yaw, double variance) {
        SlamAft::FrameInput input;
        input.hasAbsolutePose = true;
        input.absolutePose.time = t;
        input.absolutePose.position = position;
        const Eigen::Quaterniond q(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()));
        input.absolutePose.orientation = Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
        input.absolutePose.orientationVariance = variance;
        input.absolutePose.positionCovariance = Eigen::Matrix3d::Identity() * variance;
        return input;
    };
    odometry::Output out = run.frame(withPose(0.17, Eigen::Vector3d(10, 20, 0), 0.5, 0.01));
    EXPECT_LT((out.position() - Eigen::Vector3d(10, 20, 0)).norm(), 0.01);
    // The heading of the stored rotation, whose conjugate the output holds.
    EXPECT_NEAR(2 * std::atan2(-out.orientation()(3), out.orientation()(0)), 0.5, 0.01) << "its heading";
    // A later, contradicting but loose sample acts as a weak prior only: no
    // second alignment.
    for (int i = 0; i < 3; ++i) {
        out = run.frame(withPose(0.22 + 0.05 * i, Eigen::Vector3d(-40, 0, 0), -1.0, 1e6));
        EXPECT_LT((out.position() - Eigen::Vector3d(10, 20, 0)).norm(), 0.05);
    }
}

// A window that marginalised its oldest key frames before the alignment: its
// prior, formed in the frame before, must not hold the heading there.
TEST(SlamAftRun, AnAlignmentAfterMarginalisationTakesTheHeading) {
    WindowRun run;
    run.parameters.slam.useAbsolutePosePrior = true;
    run.parameters.odometry.cameraTrailLength = 3;
    run.parameters.odometry.cameraTrailTailSlots = 0;
    run.parameters.slam.windowRedundancyDistance = 0;  // at rest the oldest goes, not the redundant newer ones
    run.build();
    for (int i = 0; i < 8; ++i) run.frame();
    SlamAft::FrameInput input;
    input.hasAbsolutePose = true;
    input.absolutePose.time = 0.42;
    input.absolutePose.position = Eigen::Vector3d(10, 20, 0);
    const Eigen::Quaterniond q(Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ()));
    input.absolutePose.orientation = Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
    input.absolutePose.orientationVariance = 0.01;
    input.absolutePose.positionCovariance = Eigen::Matrix3d::Identity() * 0.01;
    const odometry::Output out = run.frame(input);
    EXPECT_LT((out.position() - Eigen::Vector3d(10, 20, 0)).norm(), 0.01);
    EXPECT_NEAR(2 * std::atan2(-out.orientation()(3), out.orientation()(0)), 0.5, 0.01) << "its heading";
}

// A window of 7 with the spacing rule over 2 middle slots (accepted: 7 > 4 +
// 2) starts the rule at the newest key frame's position; the frame being
// added must stay (the next IMU sample reads it back).
TEST(SlamAftRun, AShortWindowWithTheSpacingRuleRuns) {
    WindowRun run;
    run.parameters.odometry.cameraTrailLength = 7;
    run.parameters.odometry.cameraTrailTailSlots = 4;
    run.parameters.odometry.cameraTrailMiddleSlots = 2;
    run.parameters.odometry.cameraTrailTailInterval = 2;
    run.parameters.slam.windowRedundancyDistance = 0;  // at rest: no redundant second-newest either
    run.build();
    odometry::Output out;
    for (int i = 0; i < 15; ++i) ASSERT_NO_THROW(out = run.frame()) << i;
    EXPECT_EQ(out.status, odometry::STATUS_TRACKING);
    EXPECT_EQ(out.poseTrailSize(), 6);
}

// Without the SLAM behind it the window's destruction judges and writes the
// calibration its adjustments optimised (with nothing collected yet: the
// failure record); a check of the same configuration writes nothing.
TEST(SlamAftRun, TheDestructionValidatesTheOptimisedCalibration) {
    test::TempFolder folder;
    const std::string result = folder / "calibration.json";
    WindowRun run;
    run.parameters.calibrationJson = R"({"cameras": []})";
    run.parameters.slam.calibrationResultPath = result;
    run.parameters.slam.optimizeCameraPositions = true;
    SlamAft::check(run.parameters);
    EXPECT_FALSE(test::exists(result));
    run.build();
    for (int i = 0; i < 3; ++i) run.frame();
    EXPECT_FALSE(test::exists(result));
    run.vio.reset();
    ASSERT_TRUE(test::exists(result));
    EXPECT_NE(test::readFileBytes(result).find("\"status\":\"FAILED\""), std::string::npos);
}

// Every frame shows the window (its key frames) to the window's debug publisher.
TEST(SlamAftRun, EveryFrameShowsTheWindowToItsDebugPublisher) {
    struct Publisher : slam::DebugPublisher {
        int frames = 0;
        std::vector<std::int32_t> keyFrames;
        void beginFrame() override {
            ++frames;
            keyFrames.clear();
        }
        void showKeyFrame(std::int32_t id, double, const Eigen::Matrix4d&, const Flags&) override {
            keyFrames.push_back(id);
        }
    } publisher;
    WindowRun run;
    run.build(&publisher);
    for (int i = 0; i < 8; ++i) run.frame();
    EXPECT_EQ(publisher.frames, 8);
    EXPECT_EQ(publisher.keyFrames.size(), 6u) << "the window's length";
    EXPECT_EQ(publisher.keyFrames.back(), 8);
}

}  // namespace
