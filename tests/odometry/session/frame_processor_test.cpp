// The EKF session's work on frame sets, with the real tracker and visual
// update on a rendered stereo rig: the key-frame rule, non-key frames, the
// stationary branch, frame-gap pruning, frame sets without processable
// frames, zero-velocity updates on a still scene, the stereo initialiser's
// switch apart from the stereo geometry's, and the stereo initialiser handing
// over to the visual update in a sparse scene.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "common/recording_filter.hpp"
#include "common/rendered_rig.hpp"
#include "odometry/session/session_impl.hpp"
#include "session_probe.hpp"

namespace {

using odometry::BackEnd;
using odometry::Output;
using odometry::Parameters;
using odometry::SessionImpl;
using odometry::SessionProbe;
using odometry::SyncedSample;

constexpr double kGravity = 9.819;
constexpr double kImuStep = 0.005;
constexpr double kFrameStep = 0.05;

// A plane of a few bright squares on grey: far fewer than 20 corners.
cv::Mat sparseTexture() {
    cv::Mat texture(1000, 1600, CV_8UC1, cv::Scalar(90));
    const cv::Point corners[] = {{450, 300}, {1050, 320}, {500, 650}, {1100, 620}};
    for (const cv::Point& c : corners) {
        cv::rectangle(texture, cv::Rect(c.x, c.y, 60, 60), cv::Scalar(230), cv::FILLED);
    }
    cv::GaussianBlur(texture, texture, cv::Size(5, 5), 1.2);
    return texture;
}

// The stereo rig looking up at a textured ceiling plane (the cameras share
// the IMU's axes, z forward = world up), swaying along world x from rest:
// x(t) = A (1 − cos ωt). The IMU samples are exact.
class FrameRig {
public:
    explicit FrameRig(const Parameters& p, const cv::Mat& texture = cv::Mat(), double amplitude = 0.15)
        : parameters(p), amplitude_(amplitude), plane_(test::TexturedPlane::tilted(texture)) {
        auto context = std::make_unique<odometry::SessionContext>(parameters, nullptr);
        session = std::make_unique<SessionImpl>(
            std::move(context), nullptr, [this](const Parameters& q) -> std::unique_ptr<odometry::EKF> {
                auto f = std::make_unique<test::RecordingFilter>(q, log);
                filter = f.get();
                return f;
            });
        maker_ = std::make_unique<test::FrameSetMaker>(rig_, parameters);
    }

    Eigen::Isometry3d pose(double t) const {
        Eigen::Isometry3d world_T_imu = Eigen::Isometry3d::Identity();
        world_T_imu.translation() = Eigen::Vector3d(amplitude_ * (1 - std::cos(kOmega * t)), 0, 0);
        return world_T_imu;
    }

    SyncedSample imu(double t) const {
        SyncedSample s;
        s.imu.time = t;
        s.imu.accelerometerTime = t;
        s.imu.accelerometer = Eigen::Vector3d(amplitude_ * kOmega * kOmega * std::cos(kOmega * t), 0, kGravity);
        return s;
    }

    // IMU samples up to the next frame, then that frame (number `frame`, tag
    // 100 + frame) at time `time`, rendered where the rig is at
    // `imageTime`; returns the frame's result.
    BackEnd::ProcessResult frame(int number, double time, double imageTime, Output& out) {
        while (imuTime_ + kImuStep < time - 1e-9) {
            imuTime_ += kImuStep;
            Output ignored;
            session->process(imu(imuTime_), {}, {}, ignored);
        }
        imuTime_ = time;
        const Eigen::Isometry3d at = pose(imageTime);
        std::shared_ptr<tracker::FrameSet> set =
            maker_->make({rig_.render(plane_, 0, at), rig_.render(plane_, 1, at)}, time, number);
        set->receivedTime = time;
        set->tag = 100 + number;
        SyncedSample s = imu(time);
        s.frameSet = set;
        out = Output();
        return session->process(s, {}, {}, out);
    }
    BackEnd::ProcessResult frame(int number, double time, Output& out) { return frame(number, time, time, out); }
    BackEnd::ProcessResult frame(int number) {
        Output out;
        return frame(number, number * kFrameStep + 0.1, out);
    }

    int count(const std::string& operation) const {
        return static_cast<int>(std::count(log.begin(), log.end(), operation));
    }

    Parameters parameters;
    std::vector<std::string> log;
    test::RecordingFilter* filter = nullptr;
    std::unique_ptr<SessionImpl> session;

    SessionProbe probe() { return SessionProbe(*session); }

private:
    static constexpr double kOmega = 2.0;
    double amplitude_;
    test::PinholeRig rig_ = test::PinholeRig::stereo();
    test::TexturedPlane plane_;
    std::unique_ptr<test::FrameSetMaker> maker_;
    double imuTime_ = 0;
};

Parameters frameParameters() {
    Parameters p;
    p.odometry.startupZeroVelocityUpdate = false;
    p.tracker.duplicateFrameCheck = false;
    return p;
}

TEST(SessionFrames, EveryFrameIsAKeyFrameByDefault) {
    Parameters p = frameParameters();
    p.odometry.useStereoInitializer = false;
    FrameRig rig(p);
    const int trailLength = p.odometry.cameraTrailLength;
    for (int k = 0; k < trailLength + 4; ++k) {
        rig.log.clear();
        EXPECT_EQ(rig.frame(k), BackEnd::OUTPUT);
        // The trail grows by one frame per frame set up to its length.
        EXPECT_EQ(rig.probe().trackStore().frameCount(), std::min(k + 2, trailLength + 1)) << k;
        EXPECT_EQ(rig.count("augmentPoseTrail"), 1);
        EXPECT_EQ(rig.count("dropLastTrailPose"), 0);
        // Once tracks span enough frames, the visual update measures them on
        // every frame.
        if (k >= 5) {
            EXPECT_GT(rig.probe().updateOffered(), 0) << k;
            EXPECT_GT(rig.probe().updateUsed(), 0) << k;
            EXPECT_GT(rig.count("isotropicUpdate"), 0) << k;
        }
    }
    EXPECT_GT(rig.probe().focalLength(), 449.0f);
}

TEST(SessionFrames, NonKeyFramesRunNoUpdateButStillExtendTheTrail) {
    Parameters p = frameParameters();
    p.odometry.useStereoInitializer = false;
    p.odometry.keyframeInterval = 3;
    p.odometry.visualUpdateOnNonKeyFrames = false;
    FrameRig rig(p);
    std::vector<int> keyFrameUpdates;
    for (int k = 0; k < 24; ++k) {
        rig.probe().setUpdateOffered(-1);
        rig.log.clear();
        const int before = rig.probe().trackStore().frameCount();
        rig.frame(k);
        EXPECT_EQ(rig.count("augmentPoseTrail"), 1) << k;
        if (k % 3 != 0) {
            EXPECT_EQ(rig.probe().updateOffered(), -1) << "no visual update on non-key frame " << k;
            EXPECT_EQ(rig.count("isotropicUpdate"), 0) << k;
            // Normally the non-key frame takes the previous frame's place.
            if (rig.probe().lastKeyFrameResult() > 0) {
                EXPECT_EQ(rig.count("dropLastTrailPose"), 1) << k;
                EXPECT_EQ(rig.probe().trackStore().frameCount(), before) << k;
            }
        } else {
            EXPECT_GE(rig.probe().updateOffered(), 0) << k;
            EXPECT_EQ(rig.count("dropLastTrailPose"), 0) << "a key frame keeps the previous frame " << k;
            keyFrameUpdates.push_back(rig.probe().updateUsed());
        }
    }
    EXPECT_GT(*std::max_element(keyFrameUpdates.begin(), keyFrameUpdates.end()), 0);
}

TEST(SessionFrames, RestingWithAFullTrailLeavesTheTrailAlone) {
    Parameters p = frameParameters();
    p.odometry.useStereoInitializer = false;
    FrameRig rig(p);
    const int trailLength = p.odometry.cameraTrailLength;
    int k = 0;
    for (; k < trailLength; ++k) rig.frame(k);
    ASSERT_EQ(rig.probe().trackStore().frameCount(), trailLength + 1);
    std::vector<std::int32_t> ids;
    for (int i = 0; i < trailLength + 1; ++i) ids.push_back(rig.probe().trackStore().frameIdAt(i));

    rig.probe().ekf().setStationary(true);
    for (int n = 0; n < 3; ++n, ++k) {
        rig.log.clear();
        Output out;
        EXPECT_EQ(rig.frame(k, k * kFrameStep + 0.1, out), BackEnd::OUTPUT);
        EXPECT_EQ(rig.count("augmentPoseTrail"), 0);
        EXPECT_EQ(rig.count("dropLastTrailPose"), 0);
        EXPECT_EQ(rig.count("isotropicUpdate"), 0);
        for (int i = 1; i < trailLength + 1; ++i) EXPECT_EQ(rig.probe().trackStore().frameIdAt(i), ids[i]);
        EXPECT_TRUE(out.stationaryImu);
    }
    rig.probe().ekf().setStationary(false);
    rig.log.clear();
    rig.frame(k);
    EXPECT_EQ(rig.count("augmentPoseTrail"), 1);
}

TEST(SessionFrames, OnlyAGapAboveTheLimitPrunesTheTracks) {
    // Times in eighths of a second, so that the gaps are exact.
    for (const double gap : {1.0, 1.125}) {
        Parameters p = frameParameters();
        p.odometry.useStereoInitializer = false;
        p.tracker.maxTrackerFrameGap = 1.0;
        FrameRig rig(p, cv::Mat(), 0.0);  // at rest: the tracks continue over the gap
        Output out;
        for (int k = 0; k < 6; ++k) rig.frame(k, 0.125 * (k + 1), out);
        rig.frame(6, 0.75 + gap, out);
        // Entry 1 is the frame just processed; older frames keep observations
        // only without pruning.
        const odometry::TrackStore& store = rig.probe().trackStore();
        ASSERT_GE(store.frameCount(), 4);
        EXPECT_FALSE(store.observationsAt(1).empty());
        EXPECT_EQ(store.observationsAt(2).empty(), gap > 1.0) << gap;
    }
}

TEST(SessionFrames, AFrameSetWithoutProcessableFramesGivesNoOutput) {
    FrameRig rig(frameParameters());
    rig.frame(0);
    const int frames = rig.probe().trackStore().frameCount();
    SyncedSample s = rig.imu(0.2);
    s.frameSet = std::make_shared<tracker::FrameSet>();
    s.frameSet->frameNumber = 7;
    Output out;
    rig.log.clear();
    EXPECT_EQ(rig.session->process(s, {}, {}, out), BackEnd::NO_OUTPUT);
    EXPECT_EQ(rig.count("augmentPoseTrail"), 0);
    EXPECT_EQ(rig.probe().trackStore().frameCount(), frames);
    EXPECT_EQ(out.tag, -1);
}

// A still scene: once the tracker has seen no motion for
// visualStationarySeconds, every frame applies a zero-velocity update and a
// gyroscope-bias update (the sample's reading), their variances divided by
// the time since the previous frame.
TEST(SessionFrames, AStillSceneGetsZeroVelocityUpdatesPerFrameInterval) {
    Parameters p = frameParameters();
    p.odometry.useStereoInitializer = false;
    p.odometry.visualStationarityVelocityVariance = 3e-9;
    p.odometry.visualStationarityGyroBiasVariance = 2e-6;
    FrameRig rig(p, cv::Mat(), 0.0);
    int stationaryFrames[2] = {0, 0};  // at 20 Hz, at 10 Hz
    double previous = 0;
    for (int k = 0; k < 16; ++k) {
        // Frames 20 Hz, then 10 Hz.
        const double time = k < 10 ? 0.1 + 0.05 * k : 0.55 + 0.1 * (k - 9);
        rig.log.clear();
        Output out;
        rig.frame(k, time, out);
        if (!out.stationaryVisual) {
            EXPECT_EQ(rig.count("zeroVelocityUpdate"), 0) << k;
        } else {
            ++stationaryFrames[k < 10 ? 0 : 1];
            EXPECT_EQ(rig.count("zeroVelocityUpdate"), 1) << k;
            EXPECT_EQ(rig.count("gyroBiasUpdate"), 1) << k;
            EXPECT_EQ(rig.filter->lastZeroVelocityVariance, 3e-9 / (time - previous)) << k;
            EXPECT_EQ(rig.filter->lastGyroBiasVariance, 2e-6 / (time - previous)) << k;
            EXPECT_EQ(rig.filter->lastGyroBias, rig.imu(time).imu.gyroscope);
        }
        previous = time;
    }
    EXPECT_GE(stationaryFrames[0], 3);
    EXPECT_EQ(stationaryFrames[1], 6);
}

// The stereo initialiser and the visual update's stereo geometry are
// switched independently: without the stereo geometry the initialiser still
// runs and finishes from the tracks' two views; without the initialiser the
// visual update runs from the first frames on.
TEST(SessionFrames, StereoInitialiserAndStereoGeometrySwitchIndependently) {
    for (const bool stereoGeometry : {true, false}) {
        SCOPED_TRACE(stereoGeometry);
        Parameters p = frameParameters();
        p.odometry.useStereoTrackGeometry = stereoGeometry;
        FrameRig rig(p);
        ASSERT_TRUE(rig.probe().ekfInit());
        for (int k = 0; k < 14; ++k) rig.frame(k);
        EXPECT_TRUE(rig.probe().ekfInit()->isDone());
        EXPECT_FALSE(rig.probe().ekfInit()->hasGivenUp());
    }
    Parameters p = frameParameters();
    p.odometry.useStereoInitializer = false;
    FrameRig rig(p);
    EXPECT_FALSE(rig.probe().ekfInit());
}

// A scene whose frames never show 20 stereo points never gives the stereo
// initialiser a reference; once it gives up, the same frame gets the
// ordinary visual update and the filter keeps following the rig.
TEST(SessionFrames, ASparseSceneTracksAfterTheStereoInitialiserGivesUp) {
    Parameters p = frameParameters();
    p.odometry.stereoInitializerMaxFrames = 8;
    FrameRig rig(p, sparseTexture());
    ASSERT_TRUE(rig.probe().ekfInit());
    int firstUpdate = -1;
    double largestError = 0;
    for (int k = 0; k < 60; ++k) {
        rig.log.clear();
        rig.frame(k);
        if (!rig.probe().ekfInit()->hasGivenUp()) {
            EXPECT_EQ(rig.count("isotropicUpdate"), 0) << "stereo initialisation in place of the update, frame " << k;
        }
        if (firstUpdate < 0 && rig.probe().updateUsed() > 0 && rig.probe().ekfInit()->hasGivenUp()) firstUpdate = k;
        if (k >= 20) {
            const double t = k * kFrameStep + 0.1;
            largestError = std::max(largestError, (rig.probe().ekf().position() - rig.pose(t).translation()).norm());
        }
    }
    EXPECT_TRUE(rig.probe().ekfInit()->hasGivenUp());
    EXPECT_GE(firstUpdate, 7);
    EXPECT_LE(firstUpdate, 12);
    // The rig sways 0.3 m; without visual updates the position would drift
    // with the unknown accelerometer bias and velocity.
    EXPECT_LT(largestError, 0.03);
}

}  // namespace
