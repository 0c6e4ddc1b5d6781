/*
 * Tests drive ExternalPoseState with position-only samples (addPosition) and full poses (addPose),
 * using a one-pose FakeAdapter as the filter's trail, and check the Result each call returns:
 * reset requests, measurements with scaled covariances, altitude measurements and a yaw
 * correction. State carries from call to call. The first usable sample places the pose. Later
 * samples become measurements only once the state is active, which happens through enable, a full
 * pose or yaw alignment. addPose also queues its samples for popUntil until reset, and parameter
 * switches change which parts of the Result are filled.
 */
#include "odometry/sensors/external_pose_state.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <vector>

#include "util/rotation.hpp"

namespace {

using odometry::ExternalPoseState;

// A pose trail of one pose that the test moves by hand.
struct FakeAdapter : odometry::VioAdapter {
    // When false, nearestTrailPose reports no pose and trailSize is 0, so the state has nothing to
    // place a sample against.
    bool hasTrail = true;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    // Quaternion with w first: (1, 0, 0, 0) is the identity, and fullPose builds its quaternions
    // in the same order.
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);

    bool isTracking() const override { return true; }
    Eigen::Matrix4d cameraPose(const Eigen::Matrix4d&) const override { return Eigen::Matrix4d::Identity(); }
    Eigen::Matrix4d previousCameraPose(const Eigen::Matrix4d&) const override { return Eigen::Matrix4d::Identity(); }
    bool trackPoint(int, bool, double, double, double, Eigen::Vector3d&) const override { return false; }
    Eigen::Vector3d velocity() const override { return Eigen::Vector3d::Zero(); }
    // The only trail pose is at index 0, so every trail getter below answers for that pose
    // whatever index it is given.
    std::pair<bool, int> nearestTrailPose(double, double) const override { return {hasTrail, 0}; }
    int trailSize() const override { return hasTrail ? 1 : 0; }
    Eigen::Vector3d trailPosition(int) const override { return position; }
    Eigen::Vector4d trailOrientation(int) const override { return orientation; }
    double trailTime(int) const override { return 0; }
    double trailSecondTime(int) const override { return 0; }
    int trailFrameId(int) const override { return 0; }
    void prepareFrame(const std::vector<const tracker::Frame*>&) const override {}
    bool lookupTrackPoint(int, const odometry::Parameters&, bool, Eigen::Vector3d&) const override { return false; }
};

slam::PoseSample poseSample(double time, const Eigen::Vector3d& position, int kind = 0) {
    slam::PoseSample sample;
    sample.time = time;
    sample.position = position;
    // Distinct per-axis variances let a test see which axis a scaled entry came from, e.g. entry
    // (1, 1) becomes scale² · 2.
    sample.positionCovariance = Eigen::Vector3d(1, 2, 3).asDiagonal();
    sample.kind = kind;
    return sample;
}

// With an orientation: yaw ψ about the vertical (IMU-to-world convention).
slam::PoseSample fullPose(double time, const Eigen::Vector3d& position, double yaw, int kind = 0) {
    slam::PoseSample sample = poseSample(time, position, kind);
    // Rotation by yaw about z: w = cos(ψ/2) and z = sin(ψ/2).
    sample.orientation = Eigen::Vector4d(std::cos(yaw / 2), 0, 0, std::sin(yaw / 2));
    sample.orientationVariance = 0.5;
    return sample;
}

TEST(ExternalPoseState, FirstPositionPlacesThePoseAndMeasurementsWaitForEnable) {
    odometry::Parameters parameters;
    FakeAdapter adapter;
    auto state = ExternalPoseState::build(parameters, false);
    const auto first = state->addPosition(poseSample(1.0, Eigen::Vector3d(5, 6, 7)), adapter);
    EXPECT_EQ(first.time, 1.0);
    // The first usable position asks for a reset to itself rather than being measured.
    ASSERT_TRUE(first.resetPosition);
    EXPECT_EQ(*first.resetPosition, Eigen::Vector3d(5, 6, 7));
    EXPECT_FALSE(first.positionMeasurement);
    EXPECT_FALSE(state->isActive());
    // Before enable, further positions still give no measurement.
    EXPECT_FALSE(state->addPosition(poseSample(1.5, Eigen::Vector3d(5, 6, 7)), adapter).positionMeasurement);

    state->enable();
    EXPECT_TRUE(state->isActive());
    const auto measured = state->addPosition(poseSample(3.0, Eigen::Vector3d(8, 6, 7)), adapter);
    ASSERT_TRUE(measured.positionMeasurement);
    // Position-only samples measure horizontally. Their covariance is the sample's times 0.01²,
    // the kind-0 scale used when no kind-0 scale is set.
    EXPECT_TRUE(measured.positionMeasurement->horizontalOnly);
    EXPECT_FALSE(measured.resetPosition);
    EXPECT_TRUE(measured.positionMeasurement->covariance.isApprox(
        0.01 * 0.01 * Eigen::Matrix3d(Eigen::Vector3d(1, 2, 3).asDiagonal())));

    // isRecent: 5 s after the last measurement.
    EXPECT_TRUE(state->isRecent(3.0 + 4.99));
    // Exactly 5 s is no longer recent, so the bound is strict.
    EXPECT_FALSE(state->isRecent(3.0 + 5.0));
}

TEST(ExternalPoseState, FirstFullPosePlacesPositionAndYawThenMeasuresWithPerKindNoise) {
    odometry::Parameters parameters;
    parameters.odometry.externalPosePositionNoiseScale = 0.5;
    parameters.odometry.externalPoseOrientationNoiseScale = 0.25;
    FakeAdapter adapter;
    // The filter is rolled a little and yawed by 0.3 rad.
    const Eigen::Matrix3d filterR =
        (Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitX()) * Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()))
            .toRotationMatrix();
    // The trail orientation is what the placed orientation must match in roll and pitch.
    adapter.orientation = util::quaternionFromRotationMatrix(filterR);
    auto state = ExternalPoseState::build(parameters, false);

    const auto placed = state->addPose(fullPose(1.0, Eigen::Vector3d(1, 2, 3), 1.2), adapter);
    ASSERT_TRUE(placed.resetPosition);
    ASSERT_TRUE(placed.resetOrientation);
    EXPECT_FALSE(placed.positionMeasurement);
    // A full pose activates the state at once, without enable.
    EXPECT_TRUE(state->isActive());
    // Same roll and pitch as the filter (the vertical seen from the IMU), the
    // sample's yaw (its forward direction's heading).
    const Eigen::Matrix3d R = util::rotationMatrix(placed.resetOrientation->normalized());
    EXPECT_TRUE((R * Eigen::Vector3d::UnitZ()).isApprox(filterR * Eigen::Vector3d::UnitZ(), 1e-9));
    const Eigen::Vector3d forward = R.transpose() * Eigen::Vector3d::UnitX();
    const Eigen::Vector3d sampleForward = Eigen::AngleAxisd(1.2, Eigen::Vector3d::UnitZ()) * Eigen::Vector3d::UnitX();
    EXPECT_NEAR(std::atan2(forward.y(), forward.x()), std::atan2(sampleForward.y(), sampleForward.x()), 1e-9);

    for (int kind : {0, 1}) {
        // Kind 0 keeps 0.01 for both scales even though both parameters were set, so those
        // parameters reach kind 1 only; e.g. kind 1 has position variance 0.5² · 2 = 0.5.
        const double positionScale = kind == 0 ? 0.01 : 0.5;
        const double orientationScale = kind == 0 ? 0.01 : 0.25;
        const auto measured = state->addPose(fullPose(10.0 * (kind + 1), Eigen::Vector3d(1, 2, 3), 1.2, kind), adapter);
        ASSERT_TRUE(measured.positionMeasurement);
        EXPECT_FALSE(measured.positionMeasurement->horizontalOnly);
        EXPECT_DOUBLE_EQ(measured.positionMeasurement->covariance(1, 1), positionScale * positionScale * 2);
        ASSERT_TRUE(measured.orientationMeasurement);
        // Variance is scale² times the sample's orientation variance, e.g. for kind 1: 0.25² · 0.5
        // = 0.03125.
        EXPECT_DOUBLE_EQ(measured.orientationMeasurement->variance, orientationScale * orientationScale * 0.5);
        // The measured orientation is in the filter's convention.
        EXPECT_TRUE(measured.orientationMeasurement->orientation.isApprox(
            util::conjugate(fullPose(0, Eigen::Vector3d::Zero(), 1.2).orientation)));
        EXPECT_FALSE(measured.resetPosition);
    }
    // 0.5 s after the previous kind-0 sample: twice the base.
    const auto fast = state->addPose(fullPose(10.5, Eigen::Vector3d(1, 2, 3), 1.2, 0), adapter);
    EXPECT_DOUBLE_EQ(fast.positionMeasurement->covariance(0, 0), 2 * 0.01 * 0.01);
    // Without an orientation variance the orientation noise is the scale alone.
    slam::PoseSample noVariance = fullPose(20.0, Eigen::Vector3d(1, 2, 3), 1.2, 0);
    noVariance.orientationVariance = -1;
    EXPECT_DOUBLE_EQ(state->addPose(noVariance, adapter).orientationMeasurement->variance, 0.01 * 0.01);
}

TEST(ExternalPoseState, SwitchesChangeWhatIsProduced) {
    FakeAdapter adapter;
    {
        odometry::Parameters parameters;
        // With the altitude ignored, the reset carries only x and y.
        parameters.odometry.ignoreGlobalPoseAltitude = true;
        auto state = ExternalPoseState::build(parameters, false);
        const auto placed = state->addPose(fullPose(1.0, Eigen::Vector3d(1, 2, 3), 0.0), adapter);
        EXPECT_FALSE(placed.resetPosition);
        ASSERT_TRUE(placed.resetHorizontalPosition);
        EXPECT_EQ(*placed.resetHorizontalPosition, Eigen::Vector2d(1, 2));
    }
    {
        odometry::Parameters parameters;
        // Every pose then asks for a reset and none is measured, even after the first.
        parameters.odometry.resetPoseOnEveryExternalPose = true;
        auto state = ExternalPoseState::build(parameters, true);
        for (int i = 0; i < 3; ++i) {
            const auto result = state->addPose(fullPose(i, Eigen::Vector3d(i, 0, 0), 0.0), adapter);
            EXPECT_TRUE(result.resetPosition);
            EXPECT_FALSE(result.positionMeasurement);
        }
    }
    {
        odometry::Parameters parameters;
        // With fusion off, neither call yields a reset or any measurement.
        parameters.odometry.fuseExternalPoses = false;
        auto state = ExternalPoseState::build(parameters, true);
        const auto result = state->addPose(fullPose(1.0, Eigen::Vector3d(1, 2, 3), 0.0), adapter);
        EXPECT_FALSE(result.resetPosition || result.positionMeasurement || result.orientationMeasurement);
        EXPECT_FALSE(state->addPosition(poseSample(2.0, Eigen::Vector3d(1, 2, 3)), adapter).positionMeasurement);
        ASSERT_TRUE(state->popUntil(10.0));  // addPose still queued its sample, addPosition did not
        EXPECT_FALSE(state->popUntil(10.0));
    }
    {
        odometry::Parameters parameters;
        // The position is still measured; only the orientation measurement is dropped.
        parameters.odometry.useExternalPoseOrientation = false;
        auto state = ExternalPoseState::build(parameters, true);
        const auto result = state->addPose(fullPose(1.0, Eigen::Vector3d(1, 2, 3), 0.0), adapter);
        EXPECT_TRUE(result.positionMeasurement);
        EXPECT_FALSE(result.orientationMeasurement);
    }
    {
        // Without a trail pose nothing happens and nothing is queued.
        odometry::Parameters parameters;
        FakeAdapter empty;
        empty.hasTrail = false;
        auto state = ExternalPoseState::build(parameters, false);
        const auto result = state->addPose(fullPose(1.0, Eigen::Vector3d(1, 2, 3), 0.0), empty);
        // The result still carries the sample time when nothing else is produced.
        EXPECT_EQ(result.time, 1.0);
        EXPECT_FALSE(result.resetPosition);
        EXPECT_FALSE(state->isActive());
        EXPECT_FALSE(state->popUntil(10.0));
    }
}

// The VIO origin lies 100 m from the external origin and the external world
// is turned by 40° against the VIO world. The first sample anchors both
// tracks, in the frame the requested reset leaves the filter in; once the
// external track has covered 30 m, the correction is the true angle.
TEST(ExternalPoseState, YawAlignmentAfterThirtyMetresWithDifferentOrigins) {
    odometry::Parameters parameters;
    parameters.odometry.alignYawFromExternalPositions = true;
    FakeAdapter adapter;
    // VIO position before the reset; once the first sample's reset is applied, moveTo places the
    // filter relative to the sample instead.
    adapter.position = Eigen::Vector3d(-100, 40, 2);  // before the reset
    auto state = ExternalPoseState::build(parameters, false);

    const double trueYaw = 40.0 * M_PI / 180;  // VIO track angle minus external track angle
    const Eigen::Vector2d externalDirection(std::cos(0.3), std::sin(0.3));
    const Eigen::Vector2d vioDirection = Eigen::Rotation2Dd(trueYaw) * externalDirection;
    const Eigen::Vector3d start(500, -200, 10);

    const auto anchored = state->addPosition(poseSample(0.0, start), adapter);
    ASSERT_TRUE(anchored.resetPosition);
    ASSERT_TRUE(anchored.altitudeMeasurement);
    EXPECT_EQ(anchored.altitudeMeasurement->altitude, 10.0);
    // Until yaw is aligned, samples give only an altitude. Its std is 0.001 times the root of the
    // z variance 3, about 0.00173.
    EXPECT_DOUBLE_EQ(anchored.altitudeMeasurement->std, std::sqrt(0.001 * 0.001 * 3));
    EXPECT_FALSE(anchored.positionMeasurement);
    EXPECT_FALSE(anchored.yawCorrection);

    // The filter now starts at the sample and moves along its own direction.
    auto moveTo = [&](double distance) {
        // The filter and the external track move the same distance from the shared start, each
        // along its own direction, 40° apart.
        adapter.position = start;
        adapter.position.head<2>() += distance * vioDirection;
        Eigen::Vector3d external = start;
        external.head<2>() += distance * externalDirection;
        return external;
    };
    // 29.9 m is short of the 30 m threshold: still only an altitude, no correction.
    const auto short1 = state->addPosition(poseSample(5.0, moveTo(29.9)), adapter);
    EXPECT_FALSE(short1.yawCorrection);
    EXPECT_TRUE(short1.altitudeMeasurement);
    EXPECT_FALSE(short1.positionMeasurement);

    // Just past 30 m, the angle from the external track to the VIO track, 40° ≈ 0.698 rad, is
    // returned. A new reset and a position measurement come with it, and the altitude-only
    // measurement stops.
    const auto aligned = state->addPosition(poseSample(10.0, moveTo(30.0001)), adapter);
    ASSERT_TRUE(aligned.yawCorrection);
    EXPECT_NEAR(*aligned.yawCorrection, trueYaw, 1e-9);
    EXPECT_TRUE(aligned.resetPosition);
    EXPECT_TRUE(aligned.positionMeasurement);
    EXPECT_FALSE(aligned.altitudeMeasurement);
    EXPECT_TRUE(state->isActive());

    // Aligned once for good.
    EXPECT_FALSE(state->addPosition(poseSample(11.0, moveTo(80)), adapter).yawCorrection);
}

TEST(ExternalPoseState, PopUntilKeepsTheThirtyNewestAndResetForgetsThem) {
    odometry::Parameters parameters;
    FakeAdapter adapter;
    auto state = ExternalPoseState::build(parameters, true);
    // Samples at t = 1..31; only the 30 newest (2..31) stay queued.
    for (int i = 1; i <= 31; ++i) state->addPose(fullPose(i, Eigen::Vector3d(i, 0, 0), 0.0), adapter);
    EXPECT_FALSE(state->popUntil(1.5));  // the first sample was dropped
    // popUntil returns the newest queued sample at or before the time and drops it with everything
    // older. That is why the later call returns 31 rather than 11, and a third call finds nothing.
    const auto upTo10 = state->popUntil(10.0);
    ASSERT_TRUE(upTo10);
    EXPECT_EQ(upTo10->time, 10.0);
    const auto rest = state->popUntil(1e9);
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->time, 31.0);
    EXPECT_FALSE(state->popUntil(1e9));

    state->addPose(fullPose(40, Eigen::Vector3d::Zero(), 0.0), adapter);
    EXPECT_TRUE(state->isRecent(40));
    // reset clears the active flag, the recent time and the queue, so the next pose places the
    // pose again.
    state->reset();
    EXPECT_FALSE(state->isActive());
    EXPECT_FALSE(state->isRecent(40));
    EXPECT_FALSE(state->popUntil(1e9));
    EXPECT_TRUE(state->addPose(fullPose(41, Eigen::Vector3d::Zero(), 0.0), adapter).resetPosition);
}

TEST(ExternalPoseState, RefusesUnknownKindsBeforeAnythingChanges) {
    odometry::Parameters parameters;
    FakeAdapter adapter;
    auto state = ExternalPoseState::build(parameters, true);
    try {
        // An unknown kind throws the message below before anything is stored.
        state->addPose(fullPose(1.0, Eigen::Vector3d::Zero(), 0.0, 2), adapter);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Pose sample kind 2 is neither 0 (GNSS) nor 1 (external pose)");
    }
    // addPosition checks the kind the same way; a negative kind is refused too.
    EXPECT_THROW(state->addPosition(poseSample(1.0, Eigen::Vector3d::Zero(), -1), adapter), std::invalid_argument);
    // The refused samples left nothing queued and no recent time.
    EXPECT_FALSE(state->popUntil(1e9));
    EXPECT_FALSE(state->isRecent(1.0));
}

// The back end applies resets and measurements to the filter ungated: a
// sample with a non-finite position, covariance or orientation gives none
// and is not kept, and a negative z variance (whose altitude standard
// deviation would be NaN) gives no altitude measurement.
TEST(ExternalPoseState, SamplesThatWouldPutNaNIntoTheFilterAreIgnored) {
    odometry::Parameters parameters;
    parameters.odometry.alignYawFromExternalPositions = true;
    FakeAdapter adapter;
    auto state = ExternalPoseState::build(parameters, false);
    // A NaN in the position stops the reset; only the time is still reported.
    slam::PoseSample broken = poseSample(1.0, Eigen::Vector3d(NAN, 0, 0));
    ExternalPoseState::Result result = state->addPosition(broken, adapter);
    EXPECT_EQ(result.time, 1.0);
    EXPECT_FALSE(result.resetPosition);
    broken = poseSample(1.5, Eigen::Vector3d::Zero());
    // A non-finite covariance entry counts too, even off the diagonal.
    broken.positionCovariance(0, 1) = INFINITY;
    EXPECT_FALSE(state->addPosition(broken, adapter).resetPosition);
    EXPECT_FALSE(state->popUntil(1e9));

    // Neither broken sample counted as the first, so this finite one still places the pose.
    ASSERT_TRUE(state->addPosition(poseSample(2.0, Eigen::Vector3d(0, 0, 5)), adapter).resetPosition);
    slam::PoseSample negative = poseSample(3.0, Eigen::Vector3d(1, 0, 5));
    // With alignment pending, altitude is the only output, and a negative z variance removes it.
    negative.positionCovariance(2, 2) = -1;
    EXPECT_FALSE(state->addPosition(negative, adapter).altitudeMeasurement);
    result = state->addPosition(poseSample(4.0, Eigen::Vector3d(2, 0, 5)), adapter);
    ASSERT_TRUE(result.altitudeMeasurement);
    EXPECT_TRUE(std::isfinite(result.altitudeMeasurement->std));

    auto fresh = ExternalPoseState::build(parameters, false);
    slam::PoseSample pose = fullPose(1.0, Eigen::Vector3d(1, 2, 3), 0.3);
    // A NaN orientation discards the whole pose: no position reset, no activation and nothing
    // queued.
    pose.orientation(0) = NAN;
    result = fresh->addPose(pose, adapter);
    EXPECT_FALSE(result.resetPosition);
    EXPECT_FALSE(result.resetOrientation);
    EXPECT_FALSE(fresh->isActive());
    EXPECT_FALSE(fresh->popUntil(1e9));
}

}  // namespace
