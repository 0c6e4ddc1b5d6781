// The tracking-quality estimator: its state machine at the threshold edges,
// hysteresis, setLost, the global-position latch and reset, and each
// accumulator at the edges of its rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "common/error_text.hpp"
#include "odometry/output/tracking_quality.hpp"

namespace {

using odometry::PoseTrail;
using odometry::PoseTrailPose;
using odometry::TrackingQualityEstimator;
using State = TrackingQualityEstimator::State;

odometry::ImuSample imu(double time, const Eigen::Vector3d& accelerometer) {
    odometry::ImuSample sample;
    sample.time = time;
    sample.accelerometerTime = time;
    sample.accelerometer = accelerometer;
    return sample;
}

PoseTrailPose pose(double time, std::int64_t frame, const Eigen::Vector3d& position) {
    PoseTrailPose p;
    p.time = time;
    p.frameNumber = frame;
    p.position = position;
    p.orientation = Eigen::Vector4d(1, 0, 0, 0);
    return p;
}

class TrackingQualityTest : public ::testing::Test {
protected:
    TrackingQualityEstimator& estimator() {
        if (!estimator_) estimator_ = TrackingQualityEstimator::build(parameters_);
        return *estimator_;
    }

    // Drives the track-span accumulator to exactly `badness` seconds with
    // one-pose trails (which the trail comparison ignores): a long span
    // empties it, then a short one adds the time step.
    void setSpanBadness(double badness) {
        t_ += 1.0;
        estimator().updatePoseTrail({pose(t_, 0, Eigen::Vector3d::Zero())}, 10.0, 30.0, nullptr);
        t_ += badness;
        estimator().updatePoseTrail({pose(t_, 0, Eigen::Vector3d::Zero())}, 0.1, 30.0, nullptr);
    }

    // updateStatus with quality 1 − badness / 7 at a later time.
    State statusWith(double badness) {
        setSpanBadness(badness);
        estimator().updateStatus(false, t_);
        return estimator().state();
    }

    // INIT -> TRACKING with full quality, after the warm-up (each call is
    // 1 s later).
    void startTracking() {
        for (int i = 0; i < 10 && estimator().state() != State::TRACKING; ++i) statusWith(0);
        ASSERT_EQ(estimator().state(), State::TRACKING);
    }

    float component(TrackingQualityEstimator::Component c) {
        estimator().quality();
        return estimator().component(c);
    }

    odometry::Parameters parameters_;
    std::unique_ptr<TrackingQualityEstimator> estimator_;
    double t_ = 0;
};

TEST_F(TrackingQualityTest, StatusCodesAndNames) {
    EXPECT_EQ(estimator().status(), odometry::STATUS_NONE);
    EXPECT_EQ(estimator().statusName(), "INIT");
    EXPECT_FALSE(estimator().isTrackingOrDegraded());
    startTracking();
    EXPECT_EQ(estimator().status(), odometry::STATUS_TRACKING);
    EXPECT_EQ(estimator().statusName(), "");
    EXPECT_TRUE(estimator().isTracking());
    ASSERT_EQ(statusWith(2.8), State::DEGRADED);
    EXPECT_EQ(estimator().status(), odometry::STATUS_TRACKING);
    EXPECT_EQ(estimator().statusName(), "DEGRADED");
    EXPECT_FALSE(estimator().isTracking());
    EXPECT_TRUE(estimator().isTrackingOrDegraded());
    ASSERT_EQ(statusWith(6.5), State::LOST);
    EXPECT_EQ(estimator().status(), odometry::STATUS_LOST);
    EXPECT_EQ(estimator().statusName(), "LOST");
}

// The quality is 1 − badness / 7; the thresholds are 0.1 (LOST), 0.8
// (DEGRADED) and 0.5 (TRACKING entry, which 0.8 overrides on the way up).
TEST_F(TrackingQualityTest, StatusFollowsTheQualityWithHysteresis) {
    struct Step {
        double badness;
        State expected;
    };
    const std::vector<Step> steps = {
        {0.0, State::INIT},                           // the first call sets the earliest TRACKING time to its own time
        {2.8, State::INIT},                           // q = 0.6: above the entry threshold, below DEGRADED
        {1.4, State::TRACKING},                       // q = 0.8
        {1.47, State::DEGRADED},                      // q = 0.79
        {2.8, State::DEGRADED},                       // q = 0.6
        {1.4, State::TRACKING},                       // q = 0.8 again
        {6.3, State::DEGRADED},                       // q = 0.1 exactly is not LOST
        {6.37, State::LOST},                          // q = 0.09
        {2.8, State::LOST},                           // q = 0.6 does not leave LOST
        {1.4, State::TRACKING}, {6.37, State::LOST},  // straight from TRACKING
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(statusWith(steps[i].badness), steps[i].expected) << "step " << i;
    }
}

TEST_F(TrackingQualityTest, WarmUpDelaysTrackingUntilStrictlyLater) {
    // Without a delay, the second call at the same time is still too early.
    estimator().updateStatus(false, 5.0);
    estimator().updateStatus(false, 5.0);
    EXPECT_EQ(estimator().state(), State::INIT);
    estimator().updateStatus(false, 5.001);
    EXPECT_EQ(estimator().state(), State::TRACKING);

    parameters_.odometry.trackingStatusWarmUpSeconds = 1.0f;
    estimator_.reset();
    estimator().updateStatus(false, 5.0);
    estimator().updateStatus(false, 6.0);
    EXPECT_EQ(estimator().state(), State::INIT);
    estimator().updateStatus(false, 6.001);
    EXPECT_EQ(estimator().state(), State::TRACKING);
}

TEST_F(TrackingQualityTest, SetLostHoldsTrackingBackForHalfASecondOrTheWarmUp) {
    for (float warmUp : {0.0f, 2.0f}) {
        parameters_.odometry.trackingStatusWarmUpSeconds = warmUp;
        estimator_.reset();
        startTracking();
        estimator().setLost(t_);
        EXPECT_EQ(estimator().state(), State::LOST);
        EXPECT_EQ(estimator().quality(), 0.0f);
        const double hold = warmUp > 0.5f ? warmUp : 0.5;
        estimator().updateStatus(false, t_ + hold);
        EXPECT_EQ(estimator().state(), State::LOST) << "warm-up " << warmUp;
        estimator().updateStatus(false, t_ + hold + 1e-3);
        EXPECT_EQ(estimator().state(), State::TRACKING) << "warm-up " << warmUp;
    }
}

TEST_F(TrackingQualityTest, VisualStationarityGivesFullQualityAndForgetsBadness) {
    startTracking();
    setSpanBadness(4.0);
    estimator().applyStartupPenalty();
    EXPECT_LT(estimator().quality(), 0.5f);
    estimator().updateStatus(true, t_ + 0.1);
    EXPECT_EQ(estimator().quality(), 1.0f);
    EXPECT_EQ(estimator().state(), State::TRACKING);
    // The accumulators were emptied, not only masked.
    estimator().updateStatus(false, t_ + 0.2);
    EXPECT_EQ(estimator().quality(), 1.0f);
}

TEST_F(TrackingQualityTest, StartupPenaltyDecaysWithTheOutlierStep) {
    estimator().applyStartupPenalty();
    EXPECT_FLOAT_EQ(component(TrackingQualityEstimator::STARTUP), 1.0f - 5.0f / 7.0f);
    // At 30 Hz the step is at most 2 / 30 s; it is measured from the first call.
    estimator().updateOutliers(5, 5, 10.0, 30.0);
    EXPECT_FLOAT_EQ(component(TrackingQualityEstimator::STARTUP), 1.0f - 5.0f / 7.0f);
    estimator().updateOutliers(5, 5, 10.05, 30.0);
    EXPECT_FLOAT_EQ(component(TrackingQualityEstimator::STARTUP), static_cast<float>(1.0 - (5.0 - 0.05) / 7.0));
    estimator().updateOutliers(5, 5, 10.1, 30.0);
    EXPECT_FLOAT_EQ(
        component(TrackingQualityEstimator::STARTUP), static_cast<float>(1.0 - (5.0 - 0.05 - 2.0 / 30) / 7.0));
    // Without a frame rate the step is limited to 1 s.
    estimator().updateOutliers(5, 5, 30.0, 0.0);
    EXPECT_FLOAT_EQ(
        component(TrackingQualityEstimator::STARTUP), static_cast<float>(1.0 - (5.0 - 1.05 - 2.0 / 30) / 7.0));
}

// At 30 Hz and stride 1 the window is 12 frames (30 * 0.25 + 5 = 12.5); the
// badness grows when the mean of offered − used exceeds 2.5.
TEST_F(TrackingQualityTest, OutlierWindowAndThreshold) {
    startTracking();
    const double step = 2.0 / 30;
    double t = 100.0;
    const auto outliers = [&](int offered, int used) {
        estimator().updateOutliers(offered, used, t, 30.0);
        t += 1.0 / 30;
        return static_cast<double>(1.0f - component(TrackingQualityEstimator::OUTLIERS)) * 7.0;
    };
    outliers(5, 5);  // sets the reference time; step 0
    for (int i = 0; i < 10; ++i) EXPECT_NEAR(outliers(8, 3), 0.0, 1e-9) << "fewer than 12 values";
    EXPECT_NEAR(outliers(8, 3), step, 1e-6);  // the 12th value: mean of (0, 5 x 11) > 2.5
    // Twelve values of mean exactly 2.5 (2 and 3 alternating) decrease it.
    double badness = 0;
    for (int i = 0; i < 12; ++i) badness = outliers(5, i % 2 == 0 ? 3 : 2);
    // Eleven of them still see older fives in the window; the twelfth does not.
    EXPECT_NEAR(badness, 11.5 * step, 1e-5);
    // One 4 among them: mean 2.58 > 2.5 increases it.
    EXPECT_NEAR(outliers(5, 1), badness + step, 1e-5);
    // No track used counts as bad even without outliers.
    EXPECT_NEAR(outliers(0, 0), badness + 2 * step, 1e-5);

    // Key frames every third frame: 30 / 3 * 0.25 + 5 = 7.5, a 7-frame window.
    parameters_.odometry.keyframeInterval = 3;
    estimator_.reset();
    t_ = 0;
    startTracking();
    t = 100.0;
    outliers(5, 5);
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(outliers(8, 3), 0.0, 1e-9);
    EXPECT_NEAR(outliers(8, 3), step, 1e-6);
}

TEST_F(TrackingQualityTest, OutliersAreNotCountedInInitOrWhenSwitchedOff) {
    for (int i = 0; i < 30; ++i) estimator().updateOutliers(8, 0, i / 30.0, 30.0);
    EXPECT_EQ(component(TrackingQualityEstimator::OUTLIERS), 1.0f);

    parameters_.slam.aftBackEndEnabled = true;
    estimator_.reset();
    startTracking();
    for (int i = 0; i < 30; ++i) estimator().updateOutliers(8, 0, i / 30.0, 30.0);
    EXPECT_EQ(component(TrackingQualityEstimator::OUTLIERS), 1.0f);
}

// Divergence: two key frames whose visual update used at most a tenth of at
// least 5 tracks, without a sound frame between (frames with fewer tracks
// count for nothing), end the tracking as setLost does.
TEST_F(TrackingQualityTest, FramesWhoseTracksNearlyAllFailEndTheTracking) {
    struct Case {
        std::vector<std::pair<int, int>> frames;  // offered, used
        State expected;
    };
    const std::vector<Case> cases = {
        {{{10, 0}}, State::TRACKING},
        {{{10, 0}, {3, 0}, {0, 0}, {10, 1}}, State::LOST},
        {{{10, 0}, {10, 5}, {10, 0}}, State::TRACKING},
        {{{10, 0}, {10, 2}, {10, 0}}, State::TRACKING},
        {{{4, 0}, {4, 0}, {4, 0}}, State::TRACKING},
        {{{5, 0}, {20, 2}}, State::LOST},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        estimator_.reset();
        startTracking();
        for (const auto& frame : cases[i].frames) {
            t_ += 0.05;
            estimator().updateOutliers(frame.first, frame.second, t_, 20);
        }
        EXPECT_EQ(estimator().state(), cases[i].expected) << "case " << i;
        if (cases[i].expected != State::LOST) continue;
        estimator().updateStatus(false, t_ + 0.5);
        EXPECT_EQ(estimator().state(), State::LOST) << "held as by setLost, case " << i;
    }
    // Not while initialising.
    estimator_.reset();
    for (int i = 0; i < 5; ++i) estimator().updateOutliers(10, 0, 0.05 * i, 20);
    EXPECT_EQ(estimator().state(), State::INIT);
}

// An IMU pause of more than 0.25 s ends the tracking; 0.25 s does not.
TEST_F(TrackingQualityTest, AnImuGapThePropagationCannotBridgeEndsTheTracking) {
    const Eigen::Vector3d a(0, 0, 9.81);
    startTracking();
    double t = t_;
    estimator().updateTime(100, imu(t, a));
    estimator().updateTime(100, imu(t += 0.25, a));
    EXPECT_EQ(estimator().state(), State::TRACKING);
    estimator().updateTime(100, imu(t += 0.2501, a));
    EXPECT_EQ(estimator().state(), State::LOST);
    estimator().updateStatus(false, t + 0.5);
    EXPECT_EQ(estimator().state(), State::LOST);
    estimator().updateStatus(false, t + 0.501);
    EXPECT_EQ(estimator().state(), State::TRACKING);
}

// The window's divergence rule: a squared IMU residual above 100 (or not a
// number) sets LOST as setLost does, from INIT too; 100, and a negative one
// (no verdict), do not.
TEST_F(TrackingQualityTest, AWindowWhoseImuDisagreesWithItsImagesIsLost) {
    struct Case {
        double residual;
        bool tracking;  // from TRACKING, else from INIT
        State expected;
    };
    const std::vector<Case> cases = {
        {100, true, State::TRACKING},
        {-1, true, State::TRACKING},
        {100.01, true, State::LOST},
        {std::nan(""), true, State::LOST},
        {100, false, State::INIT},
        {648, false, State::LOST},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        estimator_.reset();
        if (cases[i].tracking) startTracking();
        testing::internal::CaptureStderr();
        estimator().updateImuResidual(cases[i].residual, t_);
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_EQ(estimator().state(), cases[i].expected) << "case " << i;
        if (cases[i].expected != State::LOST) {
            EXPECT_EQ(warnings, "") << "case " << i;
            continue;
        }
        EXPECT_NE(warnings.find("Setting LOST tracking status: the window's images and IMU disagree about the motion"),
            std::string::npos)
            << warnings;
        estimator().updateStatus(false, t_ + 0.5);
        EXPECT_EQ(estimator().state(), State::LOST) << "held as by setLost, case " << i;
        estimator().updateStatus(false, t_ + 0.501);
        EXPECT_EQ(estimator().state(), State::TRACKING) << "case " << i;
    }
}

// An accelerometer at its rail: the third sample in a row repeating a value
// of at least 2 g on an axis sets LOST, held until 0.5 s after the last one.
TEST_F(TrackingQualityTest, ASaturatedAccelerometerHoldsTheStatusLost) {
    const double rail = 16 * 9.80665;
    startTracking();
    double t = t_;
    const auto feed = [&](const Eigen::Vector3d& a) { estimator().updateTime(200, imu(t += 0.005, a)); };
    // Large but changing readings, and a repeated small one, are motion.
    for (int i = 0; i < 5; ++i) feed(Eigen::Vector3d(25.0 + i, 9.81, 0));
    for (int i = 0; i < 5; ++i) feed(Eigen::Vector3d(1, 9.81, 0));
    feed(Eigen::Vector3d(rail, 3, 0));
    feed(Eigen::Vector3d(rail, 4, 0));
    EXPECT_EQ(estimator().state(), State::TRACKING);
    feed(Eigen::Vector3d(rail, 5, 0));
    EXPECT_EQ(estimator().state(), State::LOST);
    const double last = t;
    feed(Eigen::Vector3d(1, 9.81, 0));
    estimator().updateStatus(false, last + 0.499);
    EXPECT_EQ(estimator().state(), State::LOST);
    estimator().updateStatus(false, last + 0.501);
    EXPECT_EQ(estimator().state(), State::TRACKING);
}

// A pause of 0.6 s lowers the timing quality by 0.6 / 2 = 0.3; 0.5 s raises it
// by 0.5 * 0.5 / 20. A pause seen by the IMU is not counted again by frames.
TEST_F(TrackingQualityTest, TimingQualityFollowsPauses) {
    const Eigen::Vector3d a(0, 0, 9.81);
    double t = 1.0;
    for (int i = 0; i < 10; ++i, t += 0.01) estimator().updateTime(100, imu(t, a));
    t -= 0.01;
    EXPECT_EQ(component(TrackingQualityEstimator::TIMING), 1.0f);
    estimator().updateTime(100, imu(t += 0.6, a));
    EXPECT_NEAR(component(TrackingQualityEstimator::TIMING), 0.7, 1e-6);
    estimator().updateTime(100, imu(t += 0.5, a));
    EXPECT_NEAR(component(TrackingQualityEstimator::TIMING), 0.7 + 0.5 * 0.5 / 20, 1e-6);

    // Frames: first frame at t; the IMU then pauses 0.8 s; the frame that
    // follows at the end of the pause finds its timer restarted.
    estimator().updateOutliers(5, 5, t, 30);
    const float before = component(TrackingQualityEstimator::TIMING);
    estimator().updateTime(100, imu(t += 0.8, a));
    EXPECT_NEAR(component(TrackingQualityEstimator::TIMING), before - 0.4f, 1e-6);
    estimator().updateOutliers(5, 5, t, 30);
    EXPECT_NEAR(component(TrackingQualityEstimator::TIMING), before - 0.4f, 1e-6);
}

// Frames 1 m apart along x at 10 Hz. At frame 10 the newest pose jumps by J
// from where frame 9 was; the filter then puts frame 10 back on the line. At
// frame 11 the two newest snapshot positions are J apart: with J = 0.3 *
// 15 m (the minimum normalising length) the comparison is cleared, with
// J = 4.4 m it measures the bent path and the badness grows.
TEST_F(TrackingQualityTest, SnapshotJumpOfThirtyPercentClearsTheComparison) {
    for (double jump : {4.4, 4.5}) {
        estimator_.reset();
        const auto trailAt = [](int newest, double newestX) {
            PoseTrail trail;
            for (int k = newest; k >= std::max(0, newest - 5); --k) {
                const double x = k == newest ? newestX : k;
                trail.push_back(pose(0.1 * k, k, Eigen::Vector3d(x, 0, 0)));
            }
            return trail;
        };
        for (int k = 0; k < 10; ++k) estimator().updatePoseTrail(trailAt(k, k), 0, 0, nullptr);
        EXPECT_EQ(component(TrackingQualityEstimator::POSE_TRAIL), 1.0f);
        estimator().updatePoseTrail(trailAt(10, 9 + jump), 0, 0, nullptr);
        estimator().updatePoseTrail(trailAt(11, 11), 0, 0, nullptr);
        if (jump < 4.5) {
            EXPECT_NEAR(component(TrackingQualityEstimator::POSE_TRAIL), 1.0 - 0.1 / 7, 1e-6);
        } else {
            EXPECT_EQ(component(TrackingQualityEstimator::POSE_TRAIL), 1.0f);
        }
    }
}

// A path bent sideways by 2 m over the 15 m normaliser (0.133 > 0.12) adds
// the frame step to the badness, 1.7 m (0.113) does not; a trail turned as a
// whole about the vertical is no error, so the badness decays.
TEST_F(TrackingQualityTest, PoseTrailComparisonIgnoresYawButNotBends) {
    const auto trailAt = [](int newest, const Eigen::Matrix3d& turn, double bend) {
        PoseTrail trail;
        for (int k = newest; k >= std::max(0, newest - 5); --k) {
            const Eigen::Vector3d p(k, k < newest - 2 ? bend : 0.0, 0);
            PoseTrailPose entry = pose(0.1 * k, k, turn * p);
            const Eigen::Quaterniond imu_q_world(Eigen::Matrix3d(turn.transpose()));
            entry.orientation = Eigen::Vector4d(imu_q_world.w(), imu_q_world.x(), imu_q_world.y(), imu_q_world.z());
            trail.push_back(entry);
        }
        return trail;
    };
    const Eigen::Matrix3d none = Eigen::Matrix3d::Identity();
    const Eigen::Matrix3d turned = Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    for (double bend : {1.7, 2.0}) {
        estimator_.reset();
        for (int k = 0; k < 8; ++k) estimator().updatePoseTrail(trailAt(k, none, 0), 0, 0, nullptr);
        estimator().updatePoseTrail(trailAt(8, none, bend), 0, 0, nullptr);
        EXPECT_NEAR(component(TrackingQualityEstimator::POSE_TRAIL), bend < 2 ? 1.0 : 1.0 - 0.1 / 7, 1e-6);
    }
    estimator().updatePoseTrail(trailAt(9, turned, 0), 0, 0, nullptr);
    EXPECT_NEAR(component(TrackingQualityEstimator::POSE_TRAIL), 1.0 - 0.09 / 7, 1e-6);
}

// The expected trail covers 16 frames: at 30 Hz the span counts as short at
// or below 0.25 * min(largest span, 16 / 30 s).
TEST_F(TrackingQualityTest, TrackSpanEdge) {
    const double limit = 16.0 / 30 * 0.25;
    const auto span = [&](double a, double frameRate) {
        t_ += 0.5;
        estimator().updatePoseTrail({pose(t_, 0, Eigen::Vector3d::Zero())}, a, frameRate, nullptr);
        return static_cast<double>(1.0f - component(TrackingQualityEstimator::TRACK_SPAN)) * 7.0;
    };
    span(10.0, 30);
    EXPECT_NEAR(span(limit, 30), 0.5, 1e-6);
    EXPECT_NEAR(span(limit, 0), 0.5, 1e-6);  // no frame rate: not measured
    EXPECT_NEAR(span(limit * 1.001, 30), 0.0, 1e-9);

    // The trail layout enters the expected length: 2 map points make it 14.
    parameters_.odometry.ekfMapPointCount = 2;
    estimator_.reset();
    span(10.0, 30);
    EXPECT_NEAR(span(14.0 / 30 * 0.25, 30), 0.5, 1e-6);
    EXPECT_NEAR(span(14.0 / 30 * 0.25 * 1.001, 30), 0.0, 1e-9);
}

// Tilt of the mean accelerometer reading in world coordinates against the
// 30 degree tolerance, at 0.15 per degree and second.
TEST_F(TrackingQualityTest, AttitudeAgainstTheAccelerometer) {
    parameters_.odometry.trackingStatusAttitudeComponent = true;
    parameters_.odometry.trackingStatusTimingComponent = false;
    const auto badnessAfter = [&](double tiltDegrees) {
        const Eigen::Vector3d g =
            Eigen::AngleAxisd(tiltDegrees * M_PI / 180, Eigen::Vector3d::UnitX()) * Eigen::Vector3d(0, 0, 9.81);
        // 100 Hz for 0.5 s: the averaging count is 50.
        for (int i = 0; i < 50; ++i) estimator().updateTime(100, imu(t_ + 0.01 * i, g));
        t_ += 1.0;
        estimator().updatePoseTrail({pose(t_, 0, Eigen::Vector3d::Zero())}, 0, 0, nullptr);
        return static_cast<double>(1.0f - component(TrackingQualityEstimator::ATTITUDE)) * 7.0;
    };
    estimator().updatePoseTrail({pose(t_, 0, Eigen::Vector3d::Zero())}, 0, 0, nullptr);
    EXPECT_NEAR(badnessAfter(40), 10 * 0.15, 1e-4);
    EXPECT_NEAR(badnessAfter(25), 10 * 0.15 - 5 * 0.15, 1e-4);
    EXPECT_NEAR(badnessAfter(0), 0.0, 1e-9);
}

// A horizontal Mahalanobis distance of exactly 3 latches LOST, 2.99 does not.
TEST_F(TrackingQualityTest, GlobalPositionCheckLatchesLostUntilReset) {
    parameters_.odometry.globalPositionCheckSigma = 3;
    const Eigen::Matrix3d covariance = Eigen::Vector3d(4, 4, 100).asDiagonal();  // 2 m horizontal deviation
    startTracking();
    estimator().checkGlobalPosition(Eigen::Vector3d(1, 2, 7), covariance, Eigen::Vector3d(1 + 5.98, 2, 0));
    estimator().updateStatus(false, t_ += 0.1);
    EXPECT_EQ(estimator().state(), State::TRACKING);

    ::testing::internal::CaptureStderr();
    estimator().checkGlobalPosition(Eigen::Vector3d(1, 2, 0), covariance, Eigen::Vector3d(1, 2 + 6, 0));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
        "Quorvane WARN: Setting LOST tracking status due to distance of 3.0 sigmas to global position (6.0m).\n");
    EXPECT_EQ(estimator().state(), State::TRACKING);  // from the next updateStatus on
    // Repeats while latched are rate-limited: the 10th prints again.
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 8; ++i) {
        estimator().checkGlobalPosition(Eigen::Vector3d(1, 2, 0), covariance, Eigen::Vector3d(1, 2 + 6, 0));
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    for (int i = 0; i < 3; ++i) {
        estimator().updateStatus(false, t_ += 1.0);
        EXPECT_EQ(estimator().state(), State::LOST);
    }
    estimator().reset();
    estimator().updateStatus(false, t_ += 1.0);
    estimator().updateStatus(false, t_ += 1.0);
    EXPECT_EQ(estimator().state(), State::TRACKING);
}

TEST_F(TrackingQualityTest, GlobalPositionCheckSkipsNearOrDegenerateSamples) {
    parameters_.odometry.globalPositionCheckSigma = 3;
    parameters_.odometry.globalPositionCheckDistance = 10;
    startTracking();
    const Eigen::Matrix3d covariance = Eigen::Matrix3d::Identity() * 0.01;
    estimator().checkGlobalPosition(Eigen::Vector3d::Zero(), covariance, Eigen::Vector3d(9.9, 0, 0));
    // Zero covariance and no offset: 0 / 0 decides nothing.
    estimator().checkGlobalPosition(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Zero(), Eigen::Vector3d(0, 0, 20));
    estimator().updateStatus(false, t_ += 1.0);
    EXPECT_EQ(estimator().state(), State::TRACKING);
    estimator().checkGlobalPosition(Eigen::Vector3d::Zero(), covariance, Eigen::Vector3d(10, 0, 0));
    estimator().updateStatus(false, t_ += 1.0);
    EXPECT_EQ(estimator().state(), State::LOST);
}

// After a long LOST period every accumulator but the start-up one is limited
// to float((1 − 0.8) * 7) + 0.2 = 1.6 and the timing quality raised to 0.8.
TEST_F(TrackingQualityTest, ResetLimitsTheAccumulators) {
    parameters_.odometry.trackingStatusAttitudeComponent = true;
    startTracking();
    setSpanBadness(7.0);
    estimator().applyStartupPenalty();
    estimator().updateStatus(false, t_);
    ASSERT_EQ(estimator().state(), State::LOST);
    // Two 2 s pauses take the timing quality to 0.
    for (int i = 0; i < 3; ++i) estimator().updateTime(100, imu(50.0 + 2.0 * i, Eigen::Vector3d(0, 0, 9.81)));

    estimator().reset();
    EXPECT_EQ(estimator().state(), State::INIT);
    const float cap = static_cast<float>((1.0f - 0.8f) * 7.0) + 0.2f;
    EXPECT_FLOAT_EQ(component(TrackingQualityEstimator::TRACK_SPAN), static_cast<float>(1.0 - cap / 7.0));
    EXPECT_NEAR(component(TrackingQualityEstimator::TRACK_SPAN), 1.0 - 1.6 / 7, 1e-6);
    EXPECT_FLOAT_EQ(component(TrackingQualityEstimator::STARTUP), 1.0f - 5.0f / 7.0f);
    EXPECT_FLOAT_EQ(component(TrackingQualityEstimator::TIMING), 0.8f);
    EXPECT_EQ(component(TrackingQualityEstimator::OUTLIERS), 1.0f);
}

TEST_F(TrackingQualityTest, RefusesUnusableParameters) {
    parameters_.odometry.keyframeInterval = 0;
    EXPECT_EQ(test::errorText([&] { TrackingQualityEstimator::build(parameters_); }),
        "Quorvane error: `keyframeInterval` = 0: must be at least 1");
    parameters_.odometry.keyframeInterval = 1;
    parameters_.odometry.trackingStatusAccumulatorMax = 0;
    EXPECT_EQ(test::errorText([&] { TrackingQualityEstimator::build(parameters_); }),
        "Quorvane error: `trackingStatusAccumulatorMax` = 0: must be finite and positive");
    parameters_.odometry.trackingStatusAccumulatorMax = 7;
    parameters_.odometry.trackingStatusTimingGapScale = -1;
    EXPECT_EQ(test::errorText([&] { TrackingQualityEstimator::build(parameters_); }),
        "Quorvane error: `trackingStatusTimingGapScale` = -1: must be finite and positive");
}

}  // namespace
