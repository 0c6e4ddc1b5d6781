// The auxiliary sensor states driving the filter: magnetometer samples
// through the magnetometer state into EKF::magnetometerUpdate, and external
// pose results mapped onto filter operations the way the EKF session does.
#include <gtest/gtest.h>

#include <cmath>

#include <Eigen/Geometry>

#include "odometry/filter/ekf.hpp"
#include "odometry/sensors/external_pose_state.hpp"
#include "odometry/sensors/magnetometer_state.hpp"
#include "util/rotation.hpp"

namespace {

constexpr double DEG = M_PI / 180.0;

// World-to-IMU orientation of an IMU turned by yaw, then pitch, then roll
// (IMU-to-world = Rz(yaw)·Ry(pitch)·Rx(roll)).
Eigen::Vector4d orientationOf(double yaw, double pitch, double roll) {
    const Eigen::Matrix3d world_R_imu = (Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()) *
        Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitY()) * Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitX()))
                                            .toRotationMatrix();
    return util::quaternionFromRotationMatrix(world_R_imu.transpose()).normalized();
}

// Yaw, pitch and roll of a world-to-IMU orientation.
Eigen::Vector3d anglesOf(const Eigen::Vector4d& q) {
    const Eigen::Matrix3d world_R_imu = util::rotationMatrix(q.normalized()).transpose();
    return Eigen::Vector3d(std::atan2(world_R_imu(1, 0), world_R_imu(0, 0)), std::asin(-world_R_imu(2, 0)),
        std::atan2(world_R_imu(2, 1), world_R_imu(2, 2)));
}

double wrap(double angle) { return std::atan2(std::sin(angle), std::cos(angle)); }

// A filter at rest whose yaw is 30° off the truth; magnetometer readings of
// the field (declination 10° east) seen from the true orientation. Roll and
// pitch are measured by nothing and stay put.
class MagnetometerConvergence : public ::testing::Test {
protected:
    void SetUp() override {
        ekf = odometry::EKF::build(parameters);
        ekf->initializePose(Eigen::Vector3d::Zero(), orientationOf(trueYaw + 30 * DEG, pitch, roll), true);
        state = odometry::MagnetometerState::build(parameters);
    }

    // Reading of the world field by an IMU with orientation q (world-to-IMU).
    odometry::MagnetometerSample reading(double t, const Eigen::Vector4d& q) const {
        odometry::MagnetometerSample sample;
        sample.time = t;
        sample.magneticField = util::rotationMatrix(q) * world;
        sample.worldMagneticField = world;
        return sample;
    }

    odometry::Parameters parameters;
    const double trueYaw = 50 * DEG, pitch = 4 * DEG, roll = -3 * DEG;
    // Horizontal, 10° east of north: its horizontal direction in the
    // filter's world depends on roll and pitch only to second order.
    const Eigen::Vector3d world = Eigen::Vector3d(std::sin(10 * DEG), std::cos(10 * DEG), 0) * 20.0;
    std::unique_ptr<odometry::EKF> ekf;
    std::unique_ptr<odometry::MagnetometerState> state;
};

TEST_F(MagnetometerConvergence, YawErrorConvergesAndRollAndPitchStay) {
    const Eigen::Vector4d truth = orientationOf(trueYaw, pitch, roll);
    for (int k = 0; k < 50; ++k) {
        const odometry::CalibratedMagnetometerSample calibrated = state->calibrate(reading(0.1 * k, truth));
        EXPECT_NEAR(calibrated.declinationDegrees, 10.0, 1e-9);
        ekf->magnetometerUpdate(calibrated.magneticField, calibrated.declinationDegrees, 1e-4, -1);
    }
    const Eigen::Vector3d angles = anglesOf(ekf->orientation());
    EXPECT_LT(std::abs(wrap(angles(0) - trueYaw)), 0.5 * DEG);
    EXPECT_NEAR(angles(1), pitch, 0.05 * DEG);
    EXPECT_NEAR(angles(2), roll, 0.05 * DEG);
}

TEST_F(MagnetometerConvergence, MeasurementFarOffIsIgnored) {
    const Eigen::Vector4d before = ekf->orientation();
    // Seen from an orientation 100° off the filter's.
    const Eigen::Vector4d farOff = orientationOf(trueYaw + 30 * DEG + 100 * DEG, pitch, roll);
    const odometry::CalibratedMagnetometerSample calibrated = state->calibrate(reading(0.0, farOff));
    ekf->magnetometerUpdate(calibrated.magneticField, calibrated.declinationDegrees, 1e-4, -1);
    EXPECT_EQ(ekf->orientation(), before);
}

// A VIO adapter over the filter's current pose.
struct CurrentPoseAdapter : odometry::VioAdapter {
    explicit CurrentPoseAdapter(const odometry::EKF& ekf) : ekf(ekf) {}
    const odometry::EKF& ekf;

    bool isTracking() const override { return true; }
    Eigen::Matrix4d cameraPose(const Eigen::Matrix4d&) const override { return Eigen::Matrix4d::Identity(); }
    Eigen::Matrix4d previousCameraPose(const Eigen::Matrix4d&) const override { return Eigen::Matrix4d::Identity(); }
    bool trackPoint(int, bool, double, double, double, Eigen::Vector3d&) const override { return false; }
    Eigen::Vector3d velocity() const override { return ekf.velocity(); }
    std::pair<bool, int> nearestTrailPose(double, double) const override { return {true, -1}; }
    int trailSize() const override { return 0; }
    Eigen::Vector3d trailPosition(int i) const override { return ekf.trailPosition(i); }
    Eigen::Vector4d trailOrientation(int i) const override { return ekf.trailOrientation(i); }
    double trailTime(int) const override { return 0; }
    double trailSecondTime(int) const override { return 0; }
    int trailFrameId(int) const override { return 0; }
    void prepareFrame(const std::vector<const tracker::Frame*>&) const override {}
    bool lookupTrackPoint(int, const odometry::Parameters&, bool, Eigen::Vector3d&) const override { return false; }
};

// What the EKF session does with a result: the resets, then the yaw
// correction (orientation matrix R becomes R·Rz(angle)), then the
// measurements, all at the trail pose nearest to the result's time.
void applyExternalPoseStateResult(const odometry::ExternalPoseState::Result& result, odometry::EKF& ekf,
    const odometry::VioAdapter& adapter, const odometry::Parameters& parameters) {
    const int i = adapter.nearestTrailPose(result.time, 0.0).second;
    if (result.resetPosition) ekf.transformToPose(*result.resetPosition, ekf.trailOrientation(i), i);
    if (result.resetHorizontalPosition) {
        Eigen::Vector3d p = ekf.position();
        p.head<2>() = *result.resetHorizontalPosition;
        ekf.transformToPose(p, ekf.trailOrientation(i), i);
    }
    if (result.resetOrientation) ekf.transformToPose(ekf.trailPosition(i), *result.resetOrientation, i);
    if (result.yawCorrection) {
        const Eigen::Matrix3d R = util::rotationMatrix(ekf.trailOrientation(i)) *
            Eigen::AngleAxisd(*result.yawCorrection, Eigen::Vector3d::UnitZ()).toRotationMatrix();
        ekf.transformToPose(ekf.trailPosition(i), util::quaternionFromRotationMatrix(R), i);
    }
    if (result.positionMeasurement) {
        const auto& m = *result.positionMeasurement;
        if (m.horizontalOnly && parameters.odometry.ignoreGlobalPoseAltitude) {
            ekf.horizontalPositionUpdate(m.position.head<2>(), m.covariance.topLeftCorner<2, 2>(), i);
        } else {
            ekf.positionUpdate(m.position, m.covariance, i);
        }
    }
    if (result.altitudeMeasurement) {
        ekf.altitudeUpdate(
            static_cast<float>(result.altitudeMeasurement->altitude), result.altitudeMeasurement->std, i);
    }
    if (result.orientationMeasurement) {
        ekf.orientationUpdate(result.orientationMeasurement->orientation, result.orientationMeasurement->variance, i);
    }
}

slam::PoseSample fix(double t, const Eigen::Vector3d& position) {
    slam::PoseSample sample;
    sample.time = t;
    sample.position = position;
    sample.positionCovariance = 0.01 * Eigen::Matrix3d::Identity();
    return sample;
}

// The external world is the VIO world turned by 40° about the vertical and
// shifted; the filter starts at its own origin and moves north-east in its
// world. After 30 m the result re-places the filter at the external position
// and turns it so that its motion follows the external track.
TEST(ExternalPoseSession, YawAlignmentTurnsTheFilterOntoTheExternalTrack) {
    odometry::Parameters parameters;
    parameters.odometry.alignYawFromExternalPositions = true;
    auto ekf = odometry::EKF::build(parameters);
    const Eigen::Vector3d vioVelocity(1.5, 1.5, 0);
    ekf->initialize(Eigen::Vector3d(-100, 40, 0), orientationOf(0.7, 0, 0), vioVelocity, true, 0.01);
    CurrentPoseAdapter adapter(*ekf);
    auto state = odometry::ExternalPoseState::build(parameters, false);

    const double externalTurn = -40 * DEG;  // external angle = VIO angle + this
    const Eigen::Matrix3d external_R_vio = Eigen::AngleAxisd(externalTurn, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    const Eigen::Vector3d start(500, -200, 0);
    const Eigen::Vector3d g(0, 0, parameters.odometry.gravityMagnitude);
    double t = 0;
    const Eigen::Vector3d accelerometer = util::rotationMatrix(ekf->orientation()) * g;
    ekf->predict(t, Eigen::Vector3d::Zero(), accelerometer);
    Eigen::Vector3d externalPosition = start;
    bool aligned = false;
    for (int k = 0; k <= 160 && !aligned; ++k) {
        if (k > 0) {
            for (int j = 1; j <= 10; ++j) ekf->predict(t + 0.01 * j, Eigen::Vector3d::Zero(), accelerometer);
            t += 0.1;
            externalPosition += 0.1 * external_R_vio * vioVelocity;
        }
        const auto result = state->addPosition(fix(t, externalPosition), adapter);
        applyExternalPoseStateResult(result, *ekf, adapter, parameters);
        aligned = result.yawCorrection.has_value();
    }
    ASSERT_TRUE(aligned);
    EXPECT_LT((ekf->position() - externalPosition).norm(), 0.05);
    // The filter's velocity now points along the external track.
    const Eigen::Vector3d expected = external_R_vio * vioVelocity;
    EXPECT_LT(
        std::abs(wrap(std::atan2(ekf->velocity().y(), ekf->velocity().x()) - std::atan2(expected.y(), expected.x()))),
        0.5 * DEG);
}

TEST(ExternalPoseSession, FullPosesPlaceThenMeasure) {
    odometry::Parameters parameters;
    auto ekf = odometry::EKF::build(parameters);
    ekf->initializePose(Eigen::Vector3d::Zero(), orientationOf(0.2, 0.05, 0), true);
    CurrentPoseAdapter adapter(*ekf);
    auto state = odometry::ExternalPoseState::build(parameters, false);

    slam::PoseSample pose = fix(1.0, Eigen::Vector3d(10, 20, 3));
    // IMU-to-world orientation with yaw 1.0.
    pose.orientation = util::conjugate(orientationOf(1.0, 0, 0));
    pose.orientationVariance = 1e-4;
    applyExternalPoseStateResult(state->addPose(pose, adapter), *ekf, adapter, parameters);
    EXPECT_LT((ekf->position() - pose.position).norm(), 1e-9);
    const Eigen::Vector3d angles = anglesOf(ekf->orientation());
    EXPECT_NEAR(angles(0), 1.0, 1e-9);   // the sample's yaw
    EXPECT_NEAR(angles(1), 0.05, 1e-9);  // the filter's pitch

    // A second sample 0.2 m away is a measurement: the filter moves towards it.
    pose.time = 2.0;
    pose.position += Eigen::Vector3d(0.2, 0, 0);
    const auto measured = state->addPose(pose, adapter);
    ASSERT_TRUE(measured.positionMeasurement);
    applyExternalPoseStateResult(measured, *ekf, adapter, parameters);
    EXPECT_GT(ekf->position().x(), 10.0);
    EXPECT_LT(ekf->position().x(), 10.2);
}

}  // namespace
