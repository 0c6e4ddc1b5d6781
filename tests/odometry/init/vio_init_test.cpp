// VIO initialisation: return codes 0 to 3, every yaw source, the levels and
// their waits, the velocity age, fixed values, prior poses, the accelerometer
// smoother and the hand-over to a take-off initialiser.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "common/error_text.hpp"
#include "odometry/init/vio_init.hpp"
#include "util/rotation.hpp"

namespace {

using odometry::VioInit;
using Result = VioInit::Result;

// Multiplies degrees into radians.
constexpr double kDegree = M_PI / 180;

// Eigen stores a quaternion's coefficients as x, y, z, w, but VioInit uses the order w, x, y, z.
Eigen::Vector4d vioInitWxyz(const Eigen::Quaterniond& q) { return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()); }

// World yaw of the IMU-frame direction v under imu_q_world q.
double worldYaw(const Eigen::Vector4d& q, const Eigen::Vector3d& v) {
    // The transpose takes v from the IMU frame to the world frame, and atan2 of its world x and y
    // gives the yaw; with an identity q and v = (1, 0, 0) the yaw is 0.
    const Eigen::Vector3d w = util::rotationMatrix(q).transpose() * v;
    return std::atan2(w.y(), w.x());
}

double angleDifference(double a, double b) { return std::remainder(a - b, 2 * M_PI); }

class VioInitTest : public ::testing::Test {
protected:
    // The initialiser is built lazily on first use, so a test can change parameters_ and the
    // priors first; init_.reset() then forces a rebuild with the new values.
    VioInit& init() {
        if (!init_) init_ = VioInit::build(parameters_, priorPosition_, priorOrientation_, true, priorIsGlobal_);
        return *init_;
    }

    odometry::SyncedSample sample(double t, bool frame) const {
        // Every sample carries the same accelerometer reading, stamped at the IMU time; a frame
        // sample adds only an empty FrameSet.
        odometry::SyncedSample s;
        s.imu.time = t;
        s.imu.accelerometerTime = t;
        s.imu.accelerometer = accelerometer_;
        if (frame) s.frameSet = std::make_shared<tracker::FrameSet>();
        return s;
    }

    // IMU samples at 100 Hz from `from` (inclusive) to `to` (exclusive)
    // without frames, then a frame-carrying sample at `to`.
    int run(double from, double to) {
        // The 1e-9 margin keeps rounding in 0.01 * i from adding a sample at `to` itself; run(0.0,
        // 0.05) processes 0.00 to 0.04 (five samples) and then the frame at 0.05, and every sample
        // before the frame must return VIO_INIT_WAITING.
        for (int i = 0; from + 0.01 * i < to - 1e-9; ++i)
            EXPECT_EQ(init().process(sample(from + 0.01 * i, false), result_), odometry::VIO_INIT_WAITING);
        return init().process(sample(to, true), result_);
    }

    slam::PoseSample pose(
        const Eigen::Vector3d& position, const Eigen::Vector4d& world_q_imu = Eigen::Vector4d::Zero()) {
        // The default zero orientation is what makes a sample position-only in these tests; the
        // covariance is set to the identity.
        slam::PoseSample p;
        p.time = 0;
        p.position = position;
        p.orientation = world_q_imu;
        p.positionCovariance = Eigen::Matrix3d::Identity();
        return p;
    }

    odometry::VelocitySample velocity(double t, const Eigen::Vector3d& v) {
        odometry::VelocitySample s;
        s.time = t;
        s.velocity = v;
        return s;
    }

    odometry::HeadingSample heading(float degrees) {
        odometry::HeadingSample s;
        s.heading = degrees;
        return s;
    }

    // The result's orientation takes the world up axis onto the accelerometer
    // reading.
    void expectGravityAligned() const {
        // The result's rotation takes the world z axis into the IMU frame, which must point along
        // the measured acceleration.
        const Eigen::Vector3d up = util::rotationMatrix(result_.orientation) * Eigen::Vector3d::UnitZ();
        EXPECT_LT((up - accelerometer_.normalized()).norm(), 1e-9);
    }

    odometry::Parameters parameters_;
    std::optional<Eigen::Vector3d> priorPosition_;
    std::optional<Eigen::Vector4d> priorOrientation_;
    bool priorIsGlobal_ = false;
    std::unique_ptr<VioInit> init_;
    // This default reading is tilted off the z axis, so gravity alignment is not the identity.
    Eigen::Vector3d accelerometer_ = Eigen::Vector3d(1.0, -0.5, 9.7);
    Result result_;
};

TEST_F(VioInitTest, LevelZeroStartsFromGravityAfterTheMinimumSpan) {
    parameters_.odometry.initialVelocity = {1, 2, 3};  // needs a known yaw
    // A 0.04 s span is too short to start.
    EXPECT_EQ(run(0.0, 0.04), 0);
    EXPECT_FALSE(result_.valid);
    EXPECT_FALSE(init().isInitialized());
    // At 0.05 s the span is enough, but without a frame the code stays 0.
    EXPECT_EQ(init().process(sample(0.05, false), result_), 0);  // no frame
    EXPECT_EQ(init().process(sample(0.05, true), result_), odometry::VIO_INIT_PARTIAL);
    EXPECT_TRUE(result_.valid);
    EXPECT_TRUE(init().isInitialized());
    EXPECT_FALSE(result_.yawKnown);
    EXPECT_FALSE(result_.hasVelocity);
    EXPECT_EQ(result_.position, Eigen::Vector3d::Zero());
    EXPECT_EQ(result_.positionStd, -1);
    expectGravityAligned();
}

TEST_F(VioInitTest, PoseWithOrientationNeedsNoAccelerometerData) {
    const Eigen::Quaterniond world_q_imu(Eigen::AngleAxisd(0.4, Eigen::Vector3d(0.2, 0.3, 1).normalized()));
    init().addPoseSample(pose(Eigen::Vector3d(1, 2, 3), vioInitWxyz(world_q_imu)));
    // A pose sample with an orientation completes at the first frame with no span of accelerometer
    // data; the stored orientation is the conjugate of world_q_imu.
    EXPECT_EQ(init().process(sample(0.0, true), result_), odometry::VIO_INIT_COMPLETE);
    EXPECT_TRUE(result_.yawKnown);
    EXPECT_EQ(result_.position, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(result_.orientation, vioInitWxyz(world_q_imu.conjugate()));
    EXPECT_FALSE(result_.hasVelocity);

    // A fixed velocity applies once the yaw is known.
    parameters_.odometry.initialVelocity = {1, 2, 3};
    init_.reset();
    init().addPoseSample(pose(Eigen::Vector3d(1, 2, 3), vioInitWxyz(world_q_imu)));
    EXPECT_EQ(init().process(sample(0.0, true), result_), odometry::VIO_INIT_WITH_VELOCITY);
    EXPECT_EQ(result_.velocity, Eigen::Vector3d(1, 2, 3));

    // Ignored without initAcceptPoseOrientation: one sample is not enough
    // accelerometer data.
    parameters_.odometry.initAcceptPoseOrientation = false;
    init_.reset();
    init().addPoseSample(pose(Eigen::Vector3d(1, 2, 3), vioInitWxyz(world_q_imu)));
    EXPECT_EQ(init().process(sample(0.0, true), result_), odometry::VIO_INIT_WAITING);
    // ... while a position-only sample is always stored.
    init().addPoseSample(pose(Eigen::Vector3d(4, 5, 6)));
    // run(0.01, 0.06) gives the 0.05 s span; the yaw is still unknown, so the code is 1, and the
    // position comes from the position-only sample.
    EXPECT_EQ(run(0.01, 0.06), 1);
    EXPECT_EQ(result_.position, Eigen::Vector3d(4, 5, 6));
}

TEST_F(VioInitTest, LevelTwoWaitsForAVelocitySample) {
    parameters_.odometry.initRequireGlobalPoseAndVelocity = true;
    // The identity orientation in this pose sample supplies the yaw, so only a velocity is missing
    // at this level.
    init().addPoseSample(pose(Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(1, 0, 0, 0)));
    // Position, yaw and accelerometer span are all present by 0.1 s, yet the code stays 0 until a
    // velocity arrives.
    EXPECT_EQ(run(0.0, 0.1), 0);
    odometry::SyncedSample s = sample(0.11, true);
    s.velocity = velocity(0.11, Eigen::Vector3d(0.5, 0, 0));  // carried by the sample itself
    EXPECT_EQ(init().process(s, result_), 3);
    EXPECT_EQ(result_.velocity, Eigen::Vector3d(0.5, 0, 0));

    // Without velocity input there is nothing to wait for.
    parameters_.odometry.useVelocity = false;
    init_.reset();
    init().addPoseSample(pose(Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(1, 0, 0, 0)));
    EXPECT_EQ(init().process(sample(0.0, true), result_), odometry::VIO_INIT_COMPLETE);
}

// The IMU's forward axis ends at the world yaw of the heading less the yaw
// offset; a heading taken while the forward axis is nearly vertical is no
// yaw source, and an offset alone turns the orientation by itself.
TEST_F(VioInitTest, HeadingAndYawOffset) {
    parameters_.imuForward = Eigen::Vector3d(0, 0, 1);  // camera-like: z forward
    accelerometer_ = Eigen::Vector3d(0.3, -9.7, 0.8);   // y axis down, roughly
    // Both offsets give code 2 (yaw and position known), and the forward axis's world yaw moves by
    // exactly the offset.
    for (float offset : {0.0f, 10.0f}) {
        parameters_.odometry.initialYawOffsetDegrees = offset;
        init_.reset();
        init().addPoseSample(pose(Eigen::Vector3d(1, 2, 3)));
        init().addHeading(heading(30));
        EXPECT_EQ(run(0.0, 0.05), 2) << offset;
        EXPECT_TRUE(result_.yawKnown);
        expectGravityAligned();
        EXPECT_NEAR(angleDifference(worldYaw(result_.orientation, parameters_.imuForward),
                        util::headingToYaw(30) - offset * kDegree),
            0, 1e-9);
    }

    // Forward axis 0.05 from vertical in the world: not usable.
    parameters_.imuForward = Eigen::Vector3d(0.05, 0, 1).normalized();
    accelerometer_ = Eigen::Vector3d(0, 0, 9.81);
    parameters_.odometry.initialYawOffsetDegrees = 0;
    init_.reset();
    init().addHeading(heading(30));
    // The accelerometer points along world z, so the level orientation is the identity, and with
    // the heading unusable the code is 1.
    EXPECT_EQ(run(0.0, 0.05), 1);
    EXPECT_FALSE(result_.yawKnown);
    const Eigen::Vector4d level = result_.orientation;
    EXPECT_TRUE(level.isApprox(Eigen::Vector4d(1, 0, 0, 0)));

    // Having no yaw source, a non-zero offset alone makes the yaw known and turns the level
    // orientation by 20° about the world z axis.
    parameters_.odometry.initialYawOffsetDegrees = 20;
    init_.reset();
    init().addHeading(heading(30));
    EXPECT_EQ(run(0.0, 0.05), 1);  // the yaw is known, the position is not
    EXPECT_TRUE(result_.yawKnown);
    const Eigen::Matrix3d expected =
        util::rotationMatrix(level) * Eigen::AngleAxisd(20 * kDegree, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    EXPECT_TRUE(util::rotationMatrix(result_.orientation).isApprox(expected, 1e-12));

    // Heading input off: the sample is not stored.
    parameters_.odometry.useHeading = false;
    parameters_.odometry.initialYawOffsetDegrees = 0;
    parameters_.imuForward = Eigen::Vector3d(1, 0, 0);
    init_.reset();
    init().addHeading(heading(30));
    EXPECT_EQ(run(0.0, 0.05), 1);
    EXPECT_FALSE(result_.yawKnown);
}

// The horizontal field, less the magnetometer bias, ends at the world yaw of
// the declination less the yaw offset.
TEST_F(VioInitTest, MagnetometerNeedsBothSwitches) {
    const Eigen::Vector3d bias(3, -2, 1);
    parameters_.odometry.magnetometerBias = {bias.x(), bias.y(), bias.z()};
    parameters_.odometry.initialYawOffsetDegrees = -15;
    const Eigen::Vector3d field(20, -35, -40);
    odometry::CalibratedMagnetometerSample m;
    // The bias is added to the field, so the initialiser must subtract it to recover the field.
    m.magneticField = field + bias;
    m.declinationDegrees = 7;
    for (bool forHeading : {false, true}) {
        parameters_.odometry.useMagnetometerForInitialHeading = forHeading;
        // The offset is zero on the pass without the switch; otherwise the offset alone would make
        // the yaw known, as in the heading test.
        parameters_.odometry.initialYawOffsetDegrees = forHeading ? -15.0f : 0.0f;
        init_.reset();
        init().addMagnetometer(m);
        init().addPoseSample(pose(Eigen::Vector3d(1, 2, 3)));
        // Without useMagnetometerForInitialHeading, the magnetometer sample is not a yaw source,
        // giving code 1 instead of 2.
        EXPECT_EQ(run(0.0, 0.05), forHeading ? 2 : 1);
        EXPECT_EQ(result_.yawKnown, forHeading);
    }
    // These checks see only the last pass, where forHeading is true.
    expectGravityAligned();
    // The expected yaw is the declination's yaw minus the -15° offset, that is plus 15°.
    EXPECT_NEAR(angleDifference(worldYaw(result_.orientation, field), util::headingToYaw(7) + 15 * kDegree), 0, 1e-9);
}

TEST_F(VioInitTest, HeadingFromVelocityWaitsForOneMetrePerSecond) {
    // errorText returns "<no error>" when the call does not throw, so the default build succeeds.
    EXPECT_EQ(test::errorText([&] { init(); }), "<no error>");
    parameters_.odometry.headingFromVelocity = true;
    init_.reset();
    EXPECT_EQ(test::errorText([&] { init(); }),
        "Quorvane error: `headingFromVelocity: true` requires `imuForward` in `calibration.json`.\n"
        "See the user manual on how to set it.");

    parameters_.imuForward = Eigen::Vector3d(1, 0, 0);
    accelerometer_ = Eigen::Vector3d(0, 0, 9.81);
    const Eigen::Vector3d direction(0, -1, 0);
    // With pose and accelerometer ready, 0.99 m/s keeps the code at 0 and 1.0 m/s gives 3; the yaw
    // turns the forward axis along (0, -1, 0), a world yaw of -90°.
    for (double speed : {0.99, 1.0}) {
        init_.reset();
        init().addPoseSample(pose(Eigen::Vector3d(1, 2, 3)));
        init().addVelocity(velocity(0.05, speed * direction));
        EXPECT_EQ(run(0.0, 0.05), speed < 1 ? 0 : 3) << speed;
    }
    EXPECT_TRUE(result_.yawKnown);
    EXPECT_EQ(result_.position, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(result_.velocity, direction);
    EXPECT_NEAR(angleDifference(
                    worldYaw(result_.orientation, parameters_.imuForward), std::atan2(direction.y(), direction.x())),
        0, 1e-9);
    expectGravityAligned();
}

TEST_F(VioInitTest, LevelOneWaitsForPositionAndYawSource) {
    parameters_.imuForward = Eigen::Vector3d(1, 0, 0);
    accelerometer_ = Eigen::Vector3d(0, 0, 9.81);
    parameters_.odometry.initRequireGlobalPose = true;
    // Nothing but accelerometer data is present, so this level waits.
    EXPECT_EQ(run(0.0, 0.1), 0);
    init().addPoseSample(pose(Eigen::Vector3d(1, 2, 3)));
    // The position is present but there is no yaw source.
    EXPECT_EQ(run(0.11, 0.2), 0);  // no yaw source
    init().addHeading(heading(90));
    // Times keep rising across runs because the same initialiser is reused.
    EXPECT_EQ(run(0.21, 0.3), 2);

    // Without the position requirement a heading is enough; the position is
    // then not from a real source.
    parameters_.odometry.positionRequiredForInitialization = false;
    init_.reset();
    init().addHeading(heading(90));
    // Code 1 here means the yaw is known but the position is not from a real source.
    EXPECT_EQ(run(0.0, 0.05), 1);
    EXPECT_TRUE(result_.yawKnown);

    // The second level-1 selector is cancelled by initIgnorePriorPose.
    parameters_.odometry.initRequireGlobalPose = false;
    parameters_.odometry.positionRequiredForInitialization = true;
    parameters_.odometry.initWaitForGlobalPose = true;
    init_.reset();
    // initWaitForGlobalPose alone waits for a pose.
    EXPECT_EQ(run(0.0, 0.1), 0);
    parameters_.odometry.initIgnorePriorPose = true;
    init_.reset();
    EXPECT_EQ(run(0.0, 0.05), 1);
}

// A velocity sample older than 1.2 s is forgotten on the next frame step, and
// level 2 waits again.
TEST_F(VioInitTest, VelocityAge) {
    parameters_.odometry.initRequireGlobalPoseAndVelocity = true;
    parameters_.odometry.initialYawOffsetDegrees = 5;
    // The velocity is stamped at 0.0, so a frame at 1.2 s sees an age of exactly 1.2 s and still
    // gives 3, while 1.21 s drops it and gives 0; the offset of 5° supplies the yaw.
    for (double frameTime : {1.2, 1.21}) {
        init_.reset();
        init().addPoseSample(pose(Eigen::Vector3d(1, 2, 3)));
        init().addVelocity(velocity(0.0, Eigen::Vector3d(0.1, 0, 0)));
        EXPECT_EQ(run(1.0, frameTime), frameTime < 1.205 ? 3 : 0) << frameTime;
    }
}

TEST_F(VioInitTest, FixedPositionAndUserPose) {
    init().addPoseSample(pose(Eigen::Vector3d(1, 2, 3)));
    parameters_.odometry.initialPosition = {7, 8, 9};
    // The fixed initialPosition overrides the pose sample's position; the code is 1 because no yaw
    // source is present.
    EXPECT_EQ(run(0.0, 0.05), 1);
    EXPECT_EQ(result_.position, Eigen::Vector3d(7, 8, 9));

    // A two-value initialPosition is not used, and no pose sample was added after the rebuild, so
    // the position is zero; setInitialPoseGiven sets the flag and a positionStd of 0.01.
    parameters_.odometry.initialPosition = {7, 8};
    init_.reset();
    init().setInitialPoseGiven(true);
    EXPECT_EQ(run(0.0, 0.05), 1);
    EXPECT_EQ(result_.position, Eigen::Vector3d::Zero());
    EXPECT_TRUE(result_.initialPoseGiven);
    EXPECT_EQ(result_.positionStd, 0.01);
}

// A prior pose handed over at a reset gives its yaw (keeping the measured
// tilt) and its position, both counted as real only when it was global.
TEST_F(VioInitTest, PriorPose) {
    // The prior tilts 0.1 rad about x and yaws 50°; the result must keep the measured tilt and
    // take only the prior's yaw.
    const Eigen::Vector4d prior = vioInitWxyz(Eigen::Quaterniond(
        Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitX()) * Eigen::AngleAxisd(50 * kDegree, Eigen::Vector3d::UnitZ())));
    priorPosition_ = Eigen::Vector3d(4, 5, 6);
    priorOrientation_ = prior;
    for (bool global : {false, true}) {
        priorIsGlobal_ = global;
        init_.reset();
        // A non-global prior still supplies its yaw and position, but counts neither as real, so
        // the code is 1 instead of 2.
        EXPECT_EQ(run(0.0, 0.05), global ? 2 : 1);
        EXPECT_EQ(result_.yawKnown, global);
        EXPECT_EQ(result_.position, Eigen::Vector3d(4, 5, 6));
        expectGravityAligned();
        const Eigen::Vector3d x(1, 0, 0);
        // Same yaw as the prior: relativeYawRotation leaves nothing to turn.
        EXPECT_TRUE(util::relativeYawRotation(prior, result_.orientation).isApprox(result_.orientation, 1e-9));
        // The result's yaw differs from that of the bare gravity-aligned rotation, which shows the
        // prior's 50° yaw was applied.
        EXPECT_NE(worldYaw(result_.orientation, x),
            worldYaw(vioInitWxyz(Eigen::Quaterniond::FromTwoVectors(Eigen::Vector3d::UnitZ(), accelerometer_)), x));
    }

    // A prior pose at level 1 is ignored; initIgnorePriorPose drops it and
    // makes the level 2.
    parameters_.odometry.initRequireGlobalPose = true;
    parameters_.odometry.positionRequiredForInitialization = false;
    init_.reset();
    // At level 1, with the prior ignored, there is no yaw source even though no position is
    // required.
    EXPECT_EQ(run(0.0, 0.1), 0);  // no yaw source
    parameters_.odometry.initRequireGlobalPose = false;
    parameters_.odometry.initIgnorePriorPose = true;
    parameters_.odometry.initialYawOffsetDegrees = 1;
    init_.reset();
    EXPECT_EQ(run(0.0, 0.1), 0);  // level 2: waits for a velocity
    init().addVelocity(velocity(0.1, Eigen::Vector3d::Zero()));
    // Even with the velocity arriving, the code is 1 because no real position is present once the
    // prior is dropped.
    EXPECT_EQ(run(0.11, 0.2), 1);
    EXPECT_NE(result_.position, Eigen::Vector3d(4, 5, 6));
}

TEST_F(VioInitTest, InitPoseAccelerationWithThreeValuesOnly) {
    // Lists of two or four values are not used, so the measured reading still sets the gravity
    // direction.
    for (const std::vector<double>& values : {std::vector<double>{0, 9.81}, std::vector<double>{0, 0, 9.81, 1}}) {
        parameters_.odometry.initPoseAcceleration = values;
        init_.reset();
        EXPECT_EQ(run(0.0, 0.05), 1);
        expectGravityAligned();
    }
    // Three values replace the accelerometer reading: a warning is printed, and the world up axis
    // maps onto (0, 1, 1)/√2.
    parameters_.odometry.initPoseAcceleration = {0, 1, 1};
    init_.reset();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(0.0, 0.05), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
        "Quorvane WARN: VIO init: -initPoseAcceleration=[0.00, 1.00, 1.00]\n");
    const Eigen::Vector3d up = util::rotationMatrix(result_.orientation) * Eigen::Vector3d::UnitZ();
    EXPECT_TRUE(up.isApprox(Eigen::Vector3d(0, 1, 1).normalized()));

    // A zero vector gives no direction, so the build itself throws.
    parameters_.odometry.initPoseAcceleration = {0, 0, 0};
    init_.reset();
    EXPECT_EQ(
        test::errorText([&] { init(); }), "Quorvane error: `initPoseAcceleration` = [0, 0, 0]: must give a direction");
}

TEST(AccelerometerSmootherTest, ReadinessWindowAndTrimming) {
    // The second argument matches the readiness threshold: with the oldest reading at 0.0, isReady
    // is false at 0.049 and true at 0.05.
    odometry::AccelerometerSmoother smoother(1.0, 0.05, std::nullopt);
    EXPECT_FALSE(smoother.isReady(10));
    EXPECT_EQ(smoother.smoothedAcceleration(10, true), Eigen::Vector3d::Zero());
    smoother.add(0.0, Eigen::Vector3d(1, 0, 0));
    smoother.add(0.5, Eigen::Vector3d(0, 1, 0));
    smoother.add(1.0, Eigen::Vector3d(0, 0, 1));
    EXPECT_FALSE(smoother.isReady(0.049));
    EXPECT_TRUE(smoother.isReady(0.05));
    // A sum, not a mean; the reading at 0.0 is a full window before 1.0.
    EXPECT_EQ(smoother.smoothedAcceleration(1.0, true), Eigen::Vector3d(0, 1, 1));
    // At 0.9 the window starts at -0.1, so all three readings count, including the one at 1.0,
    // which is later than the query time.
    EXPECT_EQ(smoother.smoothedAcceleration(0.9, true), Eigen::Vector3d(1, 1, 1));
    // None within the window: all of them.
    EXPECT_EQ(smoother.smoothedAcceleration(5.0, true), Eigen::Vector3d(1, 1, 1));

    // Beyond 2000 readings, those a window older than the newest go.
    for (int i = 0; i < 1997; ++i) smoother.add(1.001 + 0.0001 * i, Eigen::Vector3d(0, 0, 1));
    EXPECT_EQ(smoother.size(), 2000u);
    smoother.add(1.6, Eigen::Vector3d(0, 0, 1));
    EXPECT_EQ(smoother.size(), 1999u);  // 0.0 and 0.5 dropped, 1.6 added
    smoother.reset();
    EXPECT_EQ(smoother.size(), 0u);
    EXPECT_FALSE(smoother.isReady(10));

    odometry::AccelerometerSmoother fixed(1.0, 0.05, Eigen::Vector3d(0, 0, 2));
    fixed.add(0.0, Eigen::Vector3d(1, 0, 0));
    // With false as the second argument, the stored reading is returned, not the vector given at
    // construction.
    EXPECT_EQ(fixed.smoothedAcceleration(0.0, false), Eigen::Vector3d(1, 0, 0));
}

// A stand-in take-off initialiser that records what reaches it.
class FakeTakeOff : public odometry::TakeOffInit {
public:
    // The counts and captured values of every call the initialiser forwards; the test also edits
    // result to switch the take-off path to ready mid-run.
    struct Log {
        bool globalPoseRequired = false;
        int imu = 0;
        int frames = 0;
        std::vector<Eigen::Vector4d> poses;
        int positions = 0;
        int headings = 0;
        int magnetometers = 0;
        odometry::DebugPublisher* visualizer = nullptr;
        Result result;
    };
    // Holds a reference, so the Log must outlive the object; the factory returns a new instance on
    // every call, all sharing the same Log.
    explicit FakeTakeOff(Log& log) : log_(log) {}
    bool isReady() const override { return log_.result.valid; }
    bool hasOrientation() const override { return log_.result.yawKnown; }
    bool hasPosition() const override { return log_.result.positionKnown; }
    void addImu(double, const Eigen::Vector3d&, const Eigen::Vector3d&) override { ++log_.imu; }
    void process(double, std::shared_ptr<tracker::FrameSet> frameSet) override { log_.frames += frameSet ? 1 : 0; }
    void addPose(double, const Eigen::Vector3d&, const Eigen::Vector4d& q, const Eigen::Matrix3d&) override {
        log_.poses.push_back(q);
    }
    void addPosition(double, const Eigen::Vector3d&, const Eigen::Matrix3d&) override { ++log_.positions; }
    void addHeading(const odometry::HeadingSample&) override { ++log_.headings; }
    void addMagnetometer(double, const Eigen::Vector3d&, double) override { ++log_.magnetometers; }
    Result result() const override { return log_.result; }
    // Always reports a fixed pose, so the test can tell whether the call reached this object.
    bool initializingPose(Eigen::Vector3d& p, Eigen::Vector4d& q, Eigen::Matrix3d& c) const override {
        p = Eigen::Vector3d(9, 9, 9);
        q = Eigen::Vector4d(1, 0, 0, 0);
        c = Eigen::Matrix3d::Identity();
        return true;
    }
    void setVisualizer(odometry::DebugPublisher* v) override { log_.visualizer = v; }

private:
    Log& log_;
};

TEST_F(VioInitTest, TakeOffModeDelegatesUntilReset) {
    FakeTakeOff::Log log;
    int built = 0;
    const VioInit::TakeOffFactory factory = [&](const odometry::Parameters&, bool globalPoseRequired) {
        ++built;
        log.globalPoseRequired = globalPoseRequired;
        return std::make_unique<FakeTakeOff>(log);
    };
    parameters_.odometry.takeOffMode = true;
    parameters_.odometry.useMagnetometerForInitialHeading = true;
    // The engine's own take-off initialiser waits for its frame history.
    EXPECT_EQ(VioInit::build(parameters_, std::nullopt, std::nullopt, true, false)->process(sample(0.0, true), result_),
        odometry::VIO_INIT_WAITING);
    // With the fourth build argument false, the factory is never called.
    EXPECT_EQ(VioInit::build(parameters_, std::nullopt, std::nullopt, false, false, factory)->isInitialized(), false);
    EXPECT_EQ(built, 0);  // not allowed

    init_ = VioInit::build(parameters_, std::nullopt, std::nullopt, true, false, factory);
    EXPECT_EQ(built, 1);
    // No global-pose requirement is set (level 0), so the factory receives false.
    EXPECT_FALSE(log.globalPoseRequired);
    const Eigen::Vector4d world_q_imu =
        vioInitWxyz(Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY())));
    // The pose with an orientation reaches addPose as its conjugate; the position-only sample goes
    // to addPosition instead.
    init().addPoseSample(pose(Eigen::Vector3d(1, 2, 3), world_q_imu));
    init().addPoseSample(pose(Eigen::Vector3d(1, 2, 3)));
    init().addHeading(heading(10));
    init().addMagnetometer(odometry::CalibratedMagnetometerSample());
    // The marker is only compared, never dereferenced, so any distinct pointer works.
    auto* marker = reinterpret_cast<odometry::DebugPublisher*>(&log);
    init().setVisualizer(marker);
    ASSERT_EQ(log.poses.size(), 1u);
    EXPECT_EQ(log.poses[0], util::conjugate(world_q_imu));
    EXPECT_EQ(log.positions, 1);
    EXPECT_EQ(log.headings, 1);
    EXPECT_EQ(log.magnetometers, 1);
    EXPECT_EQ(log.visualizer, marker);
    Eigen::Vector3d p;
    Eigen::Vector4d q;
    Eigen::Matrix3d c;
    EXPECT_TRUE(init().initializingPose(p, q, c));

    EXPECT_EQ(run(0.0, 0.5), 0);  // not ready
    // 50 IMU-only samples plus the frame sample make 51 IMU calls, and only the frame sample
    // counts as a frame.
    EXPECT_EQ(log.imu, 51);
    EXPECT_EQ(log.frames, 1);
    log.result.valid = true;
    log.result.position = Eigen::Vector3d(4, 5, 6);
    log.result.velocity = Eigen::Vector3d(0, 0, 2);
    log.result.yawKnown = true;
    // Once the take-off result is valid, the code depends on whether its position is known, and
    // its velocity and position are passed through; each pass adds one IMU call, bringing the
    // count to 53.
    for (bool positionKnown : {false, true}) {
        log.result.positionKnown = positionKnown;
        EXPECT_EQ(init().process(sample(0.6, false), result_),
            positionKnown ? odometry::VIO_INIT_WITH_VELOCITY : odometry::VIO_INIT_PARTIAL);
        EXPECT_TRUE(result_.hasVelocity);
        EXPECT_EQ(result_.velocity, Eigen::Vector3d(0, 0, 2));
        EXPECT_EQ(result_.position, Eigen::Vector3d(4, 5, 6));
    }

    // After reset the take-off initialiser is gone for good.
    init().reset();
    EXPECT_FALSE(init().isInitialized());
    EXPECT_FALSE(init().initializingPose(p, q, c));
    // The count of 53 stays unchanged because, after the reset, samples are no longer forwarded
    // and the ordinary path yields 2 from the stored position and magnetometer yaw.
    EXPECT_EQ(run(1.0, 1.05), 2);  // the position-only sample and the magnetometer stayed
    EXPECT_EQ(log.imu, 53);
    EXPECT_EQ(built, 1);

    // Level 1 or 2 asks the take-off initialiser for a global pose.
    parameters_.odometry.initRequireGlobalPose = true;
    init_ = VioInit::build(parameters_, std::nullopt, std::nullopt, true, false, factory);
    EXPECT_TRUE(log.globalPoseRequired);
}

TEST_F(VioInitTest, ResetForgetsTheVelocityButKeepsThePose) {
    parameters_.odometry.initRequireGlobalPoseAndVelocity = true;
    parameters_.odometry.initialYawOffsetDegrees = 5;
    init().addPoseSample(pose(Eigen::Vector3d(1, 2, 3)));
    init().addVelocity(velocity(0.0, Eigen::Vector3d(0.1, 0, 0)));
    EXPECT_EQ(run(0.0, 0.05), 3);
    init().reset();
    EXPECT_FALSE(init().isInitialized());
    // The velocity was forgotten on reset, so level 2 waits again; the pose sample survives and
    // supplies the position once a new velocity arrives.
    EXPECT_EQ(run(0.1, 0.2), 0);
    init().addVelocity(velocity(0.2, Eigen::Vector3d(0.1, 0, 0)));
    EXPECT_EQ(run(0.21, 0.3), 3);
    EXPECT_EQ(result_.position, Eigen::Vector3d(1, 2, 3));
}

}  // namespace
