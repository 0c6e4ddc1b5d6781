/*
 * Checks how a magnetometer state turns raw samples into calibrated ones, and how the debug helper
 * reports the measured field direction. Calibration takes the declination from the sample's world
 * field or from the parameter, and warns when it must assume zero. It also rotates each reading by
 * the transposed IMU-to-magnetometer matrix held since build. The debug helper removes the bias,
 * turns the reading into the world frame by the orientation, and publishes it next to the expected
 * direction.
 */
#include "odometry/sensors/magnetometer_state.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <vector>

#include "odometry/debug/debug_publisher.hpp"

namespace {

odometry::MagnetometerSample reading(const Eigen::Vector3d& field, const Eigen::Vector3d& world) {
    odometry::MagnetometerSample sample;
    sample.time = 2.5;
    sample.magneticField = field;
    sample.worldMagneticField = world;
    return sample;
}

// The captured stderr is compared whole, trailing newline included, so this text must match the
// state's output exactly.
const std::string ZERO_DECLINATION_WARNING =
    "Quorvane WARN: Assuming zero declination with magnetometer sample(s). For better accuracy, use "
    "addWorldMagneticField() or set the parameter `magneticDeclinationDegrees`.\n";

struct DeclinationCase {
    Eigen::Vector3d world;
    double declination;
    bool warns;
};

TEST(MagnetometerState, DeclinationFromTheWorldFieldOrTheParameter) {
    // The expected declination is the compass angle of the world field's horizontal part, atan2(x,
    // y) in degrees: (0.3, 0.3) gives 45, (−1, 0) gives −90, (1, −1) gives 135. A due-north field
    // gives 0 and the warning, as an absent field does.
    const std::vector<DeclinationCase> cases = {
        {{0.3, 0.3, -0.4}, 45.0, false}, {{0, 1, 0}, 0.0, true}, {{-1, 0, 0}, -90.0, false}, {{0, -1, 0}, 180.0, false},
        {{1, -1, 0}, 135.0, false}, {{0, 0, 0}, 0.0, true},  // no world field: the parameter, 0
    };
    odometry::Parameters parameters;
    for (const DeclinationCase& c : cases) {
        auto state = odometry::MagnetometerState::build(parameters);
        testing::internal::CaptureStderr();
        // Two calls on one state: the captured text must hold the warning only once, and the
        // second call must repeat the first's declination.
        const auto first = state->calibrate(reading(Eigen::Vector3d(1, 2, 3), c.world));
        const auto second = state->calibrate(reading(Eigen::Vector3d(1, 2, 3), c.world));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warns ? ZERO_DECLINATION_WARNING : "")
            << c.world.transpose();
        EXPECT_NEAR(first.declinationDegrees, c.declination, 1e-12) << c.world.transpose();
        EXPECT_EQ(second.declinationDegrees, first.declinationDegrees);
        EXPECT_EQ(first.worldMagneticField, c.world);
        EXPECT_EQ(first.time, 2.5);
    }

    // A nonzero parameter replaces the assumed zero, so a zero world field no longer warns.
    parameters.odometry.magneticDeclinationDegrees = 5.0;
    auto state = odometry::MagnetometerState::build(parameters);
    testing::internal::CaptureStderr();
    EXPECT_EQ(state->calibrate(reading(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d::Zero())).declinationDegrees, 5.0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(MagnetometerState, RotatesReadingsByTheTransposedCalibrationCopiedAtConstruction) {
    odometry::Parameters parameters;
    parameters.odometry.magneticDeclinationDegrees = 1.0;
    const Eigen::Matrix3d A = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, -1).normalized()).toRotationMatrix();
    parameters.imuToMagnetometer = A;
    auto state = odometry::MagnetometerState::build(parameters);
    // The result must still use A after this reset, so build keeps its own copy of the matrix.
    parameters.imuToMagnetometer = Eigen::Matrix3d::Identity();  // later changes do not reach it
    const Eigen::Vector3d field(0.2, -0.5, 0.9);
    EXPECT_TRUE(
        state->calibrate(reading(field, Eigen::Vector3d::Zero())).magneticField.isApprox(A.transpose() * field));
}

// Records each measured and expected pair the helper publishes; the other outputs are discarded.
struct MagnetometerPublisher : odometry::DebugPublisher {
    std::vector<Eigen::Vector3f> measured, expected;
    void publish(const std::function<void(Output&)>&) override {}
    void publishMagnetometer(double, const float m[3], const float e[3]) override {
        measured.emplace_back(m[0], m[1], m[2]);
        expected.emplace_back(e[0], e[1], e[2]);
    }
    void publishPointCloud(int, const util::PointCloud*, const util::PointColors*, int) override {}
};

TEST(MagnetometerDebug, MeasuredDirectionInTheWorldBesideTheExpectedOne) {
    odometry::Parameters parameters;
    odometry::CalibratedMagnetometerSample sample;
    // Field minus bias is (0, 3, 0), yet the expected vectors have length 1, so the helper
    // publishes unit directions.
    sample.magneticField = Eigen::Vector3d(0, 3, 0) + Eigen::Vector3d(0.5, 0.5, 0.5);
    const Eigen::Vector3d bias(0.5, 0.5, 0.5);
    // With no publisher the call must return without publishing anything.
    odometry::publishMagnetometerDebug(parameters, sample, bias, Eigen::Vector4d(1, 0, 0, 0), nullptr);

    MagnetometerPublisher publisher;
    // A yaw of 90° (world-to-IMU): the IMU y axis points west.
    const double s = std::sqrt(0.5);
    // Quaternions are ordered w, x, y, z, as the identity (1, 0, 0, 0) shows. No world field is
    // set yet, so the expected direction is north.
    odometry::publishMagnetometerDebug(parameters, sample, bias, Eigen::Vector4d(s, 0, 0, -s), &publisher);
    sample.worldMagneticField = Eigen::Vector3d(0, 20, -40);
    // Once a world field is set, the expected direction is that field normalised, vertical part
    // included.
    odometry::publishMagnetometerDebug(parameters, sample, bias, Eigen::Vector4d(1, 0, 0, 0), &publisher);
    ASSERT_EQ(publisher.measured.size(), 2u);
    EXPECT_TRUE(publisher.measured[0].isApprox(Eigen::Vector3f(-1, 0, 0), 1e-6f)) << publisher.measured[0].transpose();
    EXPECT_TRUE(publisher.expected[0].isApprox(Eigen::Vector3f(0, 1, 0), 1e-6f));  // declination 0: north
    EXPECT_TRUE(publisher.measured[1].isApprox(Eigen::Vector3f(0, 1, 0), 1e-6f));
    EXPECT_TRUE(publisher.expected[1].isApprox(Eigen::Vector3f(0, 20, -40).normalized(), 1e-6f));
}

}  // namespace
