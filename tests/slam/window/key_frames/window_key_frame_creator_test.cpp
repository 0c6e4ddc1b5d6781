// The VIO key-frame creator: one key frame per frame sample, the first one
// gravity-aligned with the prior's heading and an IMU-state prior, later ones
// linked by an IMU factor and predicted by the same motion model.
#include "slam/window/key_frames/window_key_frame_creator.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "common/rendered_rig.hpp"
#include "slam/optimization/imu/imu_preintegration.hpp"
#include "slam/optimization/problem/noise_parameters.hpp"

namespace {

using slam::WindowFrameInput;
using slam::WindowSample;

constexpr double kHalfTurn = 3.14159265358979323846;

// Twist angle about z: atan2(M10 − M01, M00 + M11).
double headingOf(const Eigen::Quaterniond& q) {
    const Eigen::Matrix3d m = q.toRotationMatrix();
    return std::atan2(m(1, 0) - m(0, 1), m(0, 0) + m(1, 1));
}

WindowSample imuSample(double t, bool frame, const Eigen::Vector3f& gyroscope, const Eigen::Vector3f& acc) {
    WindowSample s;
    s.time = t;
    s.hasFrame = frame;
    s.gyroscope = gyroscope;
    s.accelerometer = acc;
    return s;
}

struct KeyFrameCreatorFixture : ::testing::Test {
    odometry::Parameters parameters;
    int nextMapPointId = 1;
    std::unique_ptr<slam::Map> map = slam::Map::build();
    std::unique_ptr<aft::KeyFrameCreator> creator;

    void build() { creator = aft::KeyFrameCreator::build(nextMapPointId, parameters, true, nullptr); }
};

TEST(InitialOrientation, GravityFromTheAccelerometerHeadingFromThePrior) {
    struct Case {
        Eigen::Vector3d acceleration;
        double priorYaw;
        Eigen::Vector3d priorTiltAxis;
    };
    const std::vector<Case> cases = {
        {{0, 0, 9.8}, 0, {1, 0, 0}}, {{0, 0, 9.8}, kHalfTurn / 2, {1, 0, 0}}, {{1.0, -2.0, 9.5}, -2.6, {0, 1, 0}},
        {{0.5, 9.0, 1.0}, 1.0, {1, 1, 0}},  // lying on its side
    };
    for (const Case& c : cases) {
        const Eigen::Quaterniond prior = Eigen::Quaterniond(Eigen::AngleAxisd(c.priorYaw, Eigen::Vector3d::UnitZ())) *
            Eigen::Quaterniond(Eigen::AngleAxisd(0.2, c.priorTiltAxis.normalized()));
        const Eigen::Quaterniond q = aft::initialOrientation(c.acceleration, prior);
        // Key frame to world: the measured specific force points up.
        EXPECT_LT((q * c.acceleration.normalized() - Eigen::Vector3d::UnitZ()).norm(), 1e-9);
        EXPECT_NEAR(std::remainder(headingOf(q) - headingOf(prior), 2 * kHalfTurn), 0, 1e-9) << c.priorYaw;
    }
    // Upside down: the half-turn branch (the heading is then undefined).
    const Eigen::Vector3d down(0, 0, -9.8);
    EXPECT_LT(
        (aft::initialOrientation(down, Eigen::Quaterniond::Identity()) * down.normalized() - Eigen::Vector3d::UnitZ())
            .norm(),
        1e-9);
    const Eigen::Quaterniond still = aft::initialOrientation(Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity());
    EXPECT_TRUE(still.isApprox(Eigen::Quaterniond::Identity())) << "no accelerometer reading: level";
}

TEST_F(KeyFrameCreatorFixture, FirstKeyFrameHasThePriorsSecondIsLinkedAndPredicted) {
    build();
    const Eigen::Vector3f gyro(0.1f, -0.2f, 0.3f);
    const Eigen::Vector3f acc(0.3f, 0.2f, 9.9f);
    WindowSample first = imuSample(1.0, true, gyro, acc);
    first.positionPrior = Eigen::Vector3d(1, 2, 3);
    ASSERT_TRUE(creator->addState(*map, first));
    slam::KeyFrame& k1 = *map->pendingKeyFrame();
    EXPECT_EQ(k1.id, 1);
    EXPECT_EQ(k1.mapPose.translation, Eigen::Vector3d(1, 2, 3));
    EXPECT_TRUE(
        k1.mapPose.rotation.isApprox(aft::initialOrientation(acc.cast<double>(), Eigen::Quaterniond::Identity())));
    EXPECT_TRUE(k1.odometryPose.rotation.isApprox(k1.mapPose.rotation));
    ASSERT_EQ(map->constraintsOfKeyFrame(1).size(), 1u);
    EXPECT_EQ(map->constraintsOfKeyFrame(1)[0].kind, slam::KeyFrameConstraint::IMU_STATE_PRIOR);
    EXPECT_TRUE(map->odometryLinks().empty());
    map->commitPendingKeyFrame();
    map->imuState(1).velocity = Eigen::Vector3d(0.5, 0, 0);  // as an optimisation would leave it

    // The reference: the same samples through the plain motion model.
    util::SE3 pose = map->keyFrame(1, false).mapPose;
    slam::KeyFrameImuState state = map->imuState(1);
    const slam::optimization::NoiseParameters noise(parameters);
    double t = 1.0;
    for (int i = 1; i <= 10; ++i) {
        t += 0.01;
        const bool frame = i == 10;
        ASSERT_EQ(creator->addState(*map, imuSample(t, frame, gyro, acc)), frame) << i;
        const float m[6] = {gyro.x(), gyro.y(), gyro.z(), acc.x(), acc.y(), acc.z()};
        aft::integrateImuSample(pose, state, static_cast<float>(0.01), m, noise);
    }
    const slam::KeyFrame& k2 = *map->pendingKeyFrame();
    EXPECT_EQ(k2.id, 2);
    EXPECT_EQ(k2.previous, map->findKeyFrame(1, false));
    ASSERT_TRUE(map->hasOdometryLink(1, 2));
    EXPECT_EQ(map->odometryLink(1, 2).kind, slam::KeyFrameLink::IMU_FACTOR);
    EXPECT_TRUE(map->constraintsOfKeyFrame(2).empty());
    EXPECT_LT((k2.mapPose.translation - pose.translation).norm(), 1e-6);
    EXPECT_LT(k2.mapPose.rotation.angularDistance(pose.rotation), 1e-6);
    EXPECT_LT((map->imuState(2).velocity - state.velocity).norm(), 1e-6);
    EXPECT_GT((k2.mapPose.translation - Eigen::Vector3d(1, 2, 3)).norm(), 0.04) << "it moved on at 0.5 m/s";
    EXPECT_TRUE(k2.odometryPose.translation.isApprox(k2.mapPose.translation));
}

// Each reading is the rate at its sample's time: with a rate about z and a
// forward acceleration that change linearly in time the key frames'
// predicted heading and forward velocity match the closed forms, across key
// frames (a reading held over the interval before its sample would be ahead
// by half a sample: 5 mrad and 2.5 mm/s here).
TEST_F(KeyFrameCreatorFixture, ReadingsCountAtTheSamplesTimes) {
    struct Case {
        double rate, angularAcceleration;  // about z: rate + angularAcceleration · τ
        double jerk;                       // forward specific force: jerk · τ
    };
    // One motion at a time: a turn about z leaves the specific force along z.
    const std::vector<Case> cases = {{0.3, 10, 0}, {-0.2, -8, 0}, {0, 0, 5}, {0, 0, -4}};
    const double t0 = 1.0, h = 0.005;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.angularAcceleration + c.jerk);
        map = slam::Map::build();
        build();
        for (int i = 0; i <= 40; ++i) {
            const double tau = i * h;
            const Eigen::Vector3f gyro(0, 0, static_cast<float>(c.rate + c.angularAcceleration * tau));
            const Eigen::Vector3f acc(static_cast<float>(c.jerk * tau), 0, 9.8f);
            const bool frame = i % 10 == 0;
            ASSERT_EQ(creator->addState(*map, imuSample(t0 + tau, frame, gyro, acc)), frame) << i;
            if (!frame) continue;
            const slam::KeyFrame& k = map->commitPendingKeyFrame();
            // The first key frame is level (its reading is gravity alone) and
            // heads along x: the heading and the velocity are the integrals.
            const double heading = c.rate * tau + c.angularAcceleration * tau * tau / 2;
            EXPECT_NEAR(std::remainder(headingOf(k.mapPose.rotation) - heading, 2 * kHalfTurn), 0, 1e-5) << i;
            EXPECT_NEAR(map->imuState(k.id).velocity.x(), c.jerk * tau * tau / 2, 1e-5) << i;
        }
    }
}

TEST_F(KeyFrameCreatorFixture, SamplesWithoutFrameOrAnEmptyIntervalBeginNothing) {
    build();
    const Eigen::Vector3f acc(0, 0, 9.8f);
    EXPECT_FALSE(creator->addState(*map, imuSample(0.5, false, Eigen::Vector3f::Zero(), acc)));
    EXPECT_EQ(map->pendingKeyFrame(), nullptr);
    ASSERT_TRUE(creator->addState(*map, imuSample(1.0, true, Eigen::Vector3f::Zero(), acc)));
    map->commitPendingKeyFrame();
    // The next sample repeats the frame's time: the interval holds nothing.
    EXPECT_FALSE(creator->addState(*map, imuSample(1.0, true, Eigen::Vector3f::Zero(), acc)));
    EXPECT_EQ(map->pendingKeyFrame(), nullptr);
    EXPECT_FALSE(creator->addState(*map, imuSample(1.05, false, Eigen::Vector3f::Zero(), acc)));
    EXPECT_TRUE(creator->addState(*map, imuSample(1.1, true, Eigen::Vector3f::Zero(), acc)));
    EXPECT_EQ(map->pendingKeyFrame()->id, 2);
}

TEST_F(KeyFrameCreatorFixture, VisualOnlyKeyFramesCopyThePreviousPose) {
    parameters.slam.visualOnly = true;
    build();
    WindowSample first = imuSample(1.0, true, Eigen::Vector3f::Zero(), Eigen::Vector3f(0, 0, 9.8f));
    first.positionPrior = Eigen::Vector3d(4, 5, 6);
    first.orientationPrior = Eigen::Vector4f(0, 0, std::sin(0.3f), std::cos(0.3f));
    ASSERT_TRUE(creator->addState(*map, first));
    const Eigen::Quaterniond priorRotation = map->pendingKeyFrame()->mapPose.rotation;
    EXPECT_NEAR(headingOf(priorRotation), 0.6, 1e-6) << "the prior as given";
    EXPECT_TRUE(map->constraintsOfKeyFrame(1).empty());
    EXPECT_FALSE(map->hasImuState(1));
    map->commitPendingKeyFrame();
    map->keyFrame(1, false).mapPose.translation = Eigen::Vector3d(7, 8, 9);
    ASSERT_TRUE(creator->addState(*map, imuSample(1.1, true, Eigen::Vector3f::Ones(), Eigen::Vector3f::Ones())));
    EXPECT_EQ(map->pendingKeyFrame()->mapPose.translation, Eigen::Vector3d(7, 8, 9));
    EXPECT_TRUE(map->odometryLinks().empty());
}

// A stationary frame takes the zero-velocity prior while the accelerometer
// agrees: the first key frame of a still stretch sets the stretch's specific
// force, and a later one whose interval's mean is more than
// vioZeroVelocityImuGate (0.05 m/s²) off it is moving (a gently starting
// motion the tracker has not noticed yet). The interval means here are
// trapezoidal: the previous frame's reading weighs in on the first half.
TEST_F(KeyFrameCreatorFixture, FramesGiveCamerasTimesAndTheZeroVelocityPrior) {
    parameters.slam.mapPointsFromVioTracks = false;
    build();
    test::FrameSetMaker maker(test::PinholeRig::stereo(0.1), parameters);
    const cv::Mat image(480, 752, CV_8UC1, cv::Scalar(128));
    struct Step {
        bool stationary;
        bool zeroVelocityPrior;
        std::size_t constraints;  // of the key frame after addFrame
        float force;              // the interval's specific force along z
    };
    const std::vector<Step> steps = {{true, true, 2, 9.8f}, {true, true, 1, 9.8f}, {false, true, 0, 9.8f},
        {true, false, 0, 9.8f}, {true, true, 1, 9.8f}, {true, true, 1, 9.84f}, {true, true, 0, 9.9f},
        {true, true, 1, 9.82f}, {false, true, 0, 9.9f}, {true, true, 1, 9.9f}};
    double t = 1.0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        parameters.odometry.vioZeroVelocityPrior = steps[i].zeroVelocityPrior;
        t += 0.1;
        const Eigen::Vector3f force(0, 0, steps[i].force);
        ASSERT_FALSE(creator->addState(*map, imuSample(t - 0.05, false, Eigen::Vector3f::Zero(), force)));
        ASSERT_TRUE(creator->addState(*map, imuSample(t, true, Eigen::Vector3f::Zero(), force)));
        WindowFrameInput input;
        input.tracks.frameSet = maker.make({image, image}, t + 0.001, 40 + static_cast<int>(i));
        input.tracks.frameIndex = 40 + static_cast<int>(i);
        input.stationary = steps[i].stationary;
        EXPECT_TRUE(creator->addFrame(*map, input));
        const slam::KeyFrame& k = map->commitPendingKeyFrame();
        EXPECT_EQ(k.frameIndex, 40 + static_cast<int>(i));
        EXPECT_DOUBLE_EQ(k.time, t + 0.001) << "the frame set's time";
        const auto& constraints = map->constraintsOfKeyFrame(k.id);
        ASSERT_EQ(constraints.size(), steps[i].constraints) << i;
        if (!constraints.empty()) {
            EXPECT_EQ(constraints.back().kind, slam::KeyFrameConstraint::FLAGGED_IMU_STATE_PRIOR);
        }
    }
    ASSERT_EQ(map->cameraCount(), 2u);
    EXPECT_TRUE(map->camera(0).pose.translation.isZero());
    EXPECT_TRUE(map->camera(1).pose.translation.isApprox(Eigen::Vector3d(-0.1, 0, 0))) << "camera_T_imu";
    EXPECT_EQ(creator->trackIdForMapPoint(1), -1);
}

// The first camera's rates that move an observation to the time its row was
// read, against finite differences of the camera's pose along a motion with
// constant IMU angular velocity and acceleration, the camera off the IMU and
// turned against it.
TEST(CameraRates, MatchFiniteDifferencesOfTheCameraPose) {
    const Eigen::Vector3d omega(0.4, -1.1, 2.3), v0(0.7, -0.3, 0.2), a(1.5, 0.4, -0.8), p0(1, 2, 3);
    const Eigen::Quaterniond q0 =
        Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, -1).normalized())).normalized();
    const util::SE3 imuToCamera(Eigen::Vector3d(0.05, -0.02, 0.11),
        Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d(0, 1, 1).normalized())));
    const double t0 = 0.4;
    // world_T_camera at time t.
    const auto cameraPose = [&](double t) {
        const util::SE3 imu(p0 + v0 * t + 0.5 * a * t * t,
            q0 * Eigen::Quaterniond(Eigen::AngleAxisd(omega.norm() * t, omega.normalized())));
        return imu * imuToCamera.inverse();
    };
    const double h = 1e-5;
    const util::SE3 before = cameraPose(t0 - h), at = cameraPose(t0), after = cameraPose(t0 + h);
    const Eigen::Matrix3d world_R_camera = at.rotation.toRotationMatrix();
    const Eigen::Vector3d velocity = world_R_camera.transpose() * (after.translation - before.translation) / (2 * h);
    const Eigen::AngleAxisd turn(before.rotation.conjugate() * after.rotation);
    const Eigen::Vector3d angularVelocity = turn.axis() * turn.angle() / (2 * h);

    slam::KeyFrameImuState state;
    state.velocity = v0 + a * t0;
    state.gyroscopeBias = Eigen::Vector3d(0.01, -0.02, 0.03);
    const util::SE3 keyFramePose(p0 + v0 * t0 + 0.5 * a * t0 * t0,
        q0 * Eigen::Quaterniond(Eigen::AngleAxisd(omega.norm() * t0, omega.normalized())));
    slam::KeyFrameImageInfo info;
    aft::setCameraRates(keyFramePose, state, imuToCamera, omega + state.gyroscopeBias, info);
    EXPECT_LT((info.angularVelocity - angularVelocity).norm(), 1e-6) << info.angularVelocity.transpose();
    EXPECT_LT((info.velocity - velocity).norm(), 1e-6) << info.velocity.transpose() << " / " << velocity.transpose();
}

// Key frames of rolling-shutter frames carry the readout timing and the
// first camera's rates at their predicted state; those of global-shutter
// frames carry none (their observations stay at the frame time).
TEST_F(KeyFrameCreatorFixture, RollingShutterFramesGiveTheirKeyFramesImageInfo) {
    parameters.slam.mapPointsFromVioTracks = false;
    for (const double readout : {0.0, 0.02}) {
        SCOPED_TRACE(readout);
        map = slam::Map::build();
        build();
        test::FrameSetMaker maker(test::PinholeRig::stereo(0.1), parameters);
        maker.setReadout(readout);
        const cv::Mat image(480, 752, CV_8UC1, cv::Scalar(128));
        const Eigen::Vector3f gyro(0.2f, -0.5f, 1.0f), acc(0.1f, 0.2f, 9.8f);
        for (int i = 0; i < 2; ++i) {
            const double t = 1.0 + 0.05 * i;
            ASSERT_FALSE(creator->addState(*map, imuSample(t - 0.025, false, gyro, acc)));
            ASSERT_TRUE(creator->addState(*map, imuSample(t, true, gyro, acc)));
            WindowFrameInput input;
            input.tracks.frameSet = maker.make({image, image}, t, i);
            input.tracks.frameIndex = i;
            creator->addFrame(*map, input);
            const slam::KeyFrame& k = map->commitPendingKeyFrame();
            if (readout == 0) {
                EXPECT_FALSE(map->hasKeyFrameImageInfo(k.id));
                continue;
            }
            ASSERT_TRUE(map->hasKeyFrameImageInfo(k.id));
            const slam::KeyFrameImageInfo& info = map->keyFrameImageInfo(k.id);
            // Model y is the normalised coordinate: the optical axis at 0,
            // 450 rows per unit.
            EXPECT_FLOAT_EQ(info.rollingShutterReference, 0.0f);
            EXPECT_FLOAT_EQ(info.rollingShutterSecondsPerUnit, static_cast<float>(readout * 450 / 480));
            slam::KeyFrameImageInfo expected;
            aft::setCameraRates(k.mapPose, map->imuState(k.id), map->camera(0).pose, gyro.cast<double>(), expected);
            EXPECT_EQ(info.angularVelocity, expected.angularVelocity);
            EXPECT_EQ(info.velocity, expected.velocity);
        }
    }
}

}  // namespace
