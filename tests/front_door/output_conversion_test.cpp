// The output frame's pose and motion from the IMU state, against
// independently composed rigid transforms, and the travelled-distance rule.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <Eigen/Geometry>

#include "common/error_text.hpp"
#include "front_door/output_conversion.hpp"

namespace {

// The filter's orientation (world-to-IMU, w, x, y, z) of a world_R_imu rotation.
Eigen::Vector4d filterOrientation(const Eigen::Quaterniond& world_q_imu) {
    const Eigen::Quaterniond imu_q_world = world_q_imu.conjugate();
    return {imu_q_world.w(), imu_q_world.x(), imu_q_world.y(), imu_q_world.z()};
}

Eigen::Quaterniond publicOrientation(const quorvane::Pose& pose) {
    return {pose.orientation.w, pose.orientation.x, pose.orientation.y, pose.orientation.z};
}

TEST(OutputConversion, IdentityImuToOutputGivesTheImuPoseAndMotion) {
    const Eigen::Quaterniond world_q_imu =
        Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()));
    const Eigen::Vector3d p(1, -2, 0.5);
    const quorvane::Pose pose = api::outputPose(Eigen::Matrix4d::Identity(), 3.5, p, filterOrientation(world_q_imu));
    EXPECT_EQ(pose.time, 3.5);
    EXPECT_EQ(pose.position.x, 1);
    EXPECT_EQ(pose.position.y, -2);
    EXPECT_EQ(pose.position.z, 0.5);
    EXPECT_TRUE(publicOrientation(pose).isApprox(world_q_imu, 1e-15));

    const Eigen::Vector3d v(0.3, 0.2, 0.1), w(0, 0, 1), a(0.01, 0.02, 0.03);
    const api::OutputMotion motion =
        api::outputPointMotion(Eigen::Matrix4d::Identity(), p, filterOrientation(world_q_imu), v, w, a);
    EXPECT_EQ(motion.velocity, v);
    EXPECT_EQ(motion.acceleration, a);
}

TEST(OutputConversion, OutputPoseIsTheImuPoseTimesTheInverseOfImuToOutput) {
    Eigen::Isometry3d output_T_imu = Eigen::Isometry3d::Identity();
    output_T_imu.linear() = Eigen::AngleAxisd(-1.1, Eigen::Vector3d(0.2, -1, 0.4).normalized()).toRotationMatrix();
    output_T_imu.translation() = Eigen::Vector3d(0.05, -0.2, 0.3);
    Eigen::Isometry3d world_T_imu = Eigen::Isometry3d::Identity();
    world_T_imu.linear() = Eigen::AngleAxisd(2.0, Eigen::Vector3d(-0.3, 0.5, 1).normalized()).toRotationMatrix();
    world_T_imu.translation() = Eigen::Vector3d(4, 5, -6);

    const quorvane::Pose pose = api::outputPose(output_T_imu.matrix(), 1.0, world_T_imu.translation(),
        filterOrientation(Eigen::Quaterniond(world_T_imu.linear())));
    const Eigen::Isometry3d expected = world_T_imu * output_T_imu.inverse();
    EXPECT_TRUE(
        Eigen::Vector3d(pose.position.x, pose.position.y, pose.position.z).isApprox(expected.translation(), 1e-12));
    EXPECT_TRUE(publicOrientation(pose).toRotationMatrix().isApprox(expected.linear(), 1e-12));
}

TEST(OutputConversion, AnAllZeroOrientationStandsForTheIdentityPose) {
    Eigen::Matrix4d output_T_imu = Eigen::Matrix4d::Identity();
    output_T_imu(0, 3) = 0.1;
    const quorvane::Pose pose = api::outputPose(output_T_imu, 0, Eigen::Vector3d(5, 5, 5), Eigen::Vector4d::Zero());
    EXPECT_EQ(pose.position.x, 0) << "not moved to (5, 5, 5)";
    EXPECT_EQ(pose.position.y, 0);
    EXPECT_EQ(pose.position.z, 0);
    EXPECT_EQ(std::abs(pose.orientation.w), 1);
}

TEST(OutputConversion, NanInTheConvertedPoseIsAnInternalError) {
    Eigen::Matrix4d output_T_imu = Eigen::Matrix4d::Identity();
    output_T_imu(1, 3) = 0.2;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(test::errorText(
                  [&] { api::outputPose(output_T_imu, 0, Eigen::Vector3d(nan, 0, 0), Eigen::Vector4d(1, 0, 0, 0)); }),
        "Quorvane error: x:1907");
}

TEST(OutputConversion, LeverArmAddsTangentialVelocityAndCentripetalAcceleration) {
    // The output frame 0.1 m along the IMU's x axis (output_T_imu translates
    // by (0.1, 0, 0), so the output origin sits at x = -0.1 in the IMU frame),
    // turning at 1 rad/s about the world z axis at identity attitude.
    Eigen::Matrix4d output_T_imu = Eigen::Matrix4d::Identity();
    output_T_imu(0, 3) = 0.1;
    const Eigen::Vector3d v(0.5, 0.25, 0), a(0, 0, 9.8);
    const api::OutputMotion motion = api::outputPointMotion(
        output_T_imu, Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0), v, Eigen::Vector3d(0, 0, 1), a);
    EXPECT_TRUE((motion.velocity - v).isApprox(Eigen::Vector3d(0, -0.1, 0), 1e-15));
    EXPECT_TRUE((motion.acceleration - a).isApprox(Eigen::Vector3d(0.1, 0, 0), 1e-15)) << "towards the IMU";

    // The same lever arm turned into the world by the attitude: a rigid body
    // check, v_output = v + ω × (world_p_output − world_p_imu).
    const Eigen::Quaterniond world_q_imu(Eigen::AngleAxisd(0.9, Eigen::Vector3d(1, 1, 0).normalized()));
    const Eigen::Vector3d omega(0.3, -0.2, 0.5);
    const api::OutputMotion turned =
        api::outputPointMotion(output_T_imu, Eigen::Vector3d(1, 2, 3), filterOrientation(world_q_imu), v, omega, a);
    const Eigen::Vector3d r = world_q_imu * Eigen::Vector3d(-0.1, 0, 0);
    EXPECT_TRUE(turned.velocity.isApprox(v + omega.cross(r), 1e-14));
}

// An output frame rotated against the IMU: its origin is imu_T_output's
// translation, −Rᵀ·d, not −R·d. The reference: the velocity of the output
// origin's world position, differentiated over a rotation about ω.
TEST(OutputConversion, TheOutputPointOfAFrameRotatedAgainstTheImuMovesRigidlyWithIt) {
    Eigen::Isometry3d output_T_imu = Eigen::Isometry3d::Identity();
    output_T_imu.linear() = Eigen::AngleAxisd(1.2, Eigen::Vector3d(0.3, -0.6, 1).normalized()).toRotationMatrix();
    output_T_imu.translation() = Eigen::Vector3d(0.08, -0.15, 0.2);
    const Eigen::Quaterniond world_q_imu(Eigen::AngleAxisd(-0.7, Eigen::Vector3d(1, 0.4, -0.2).normalized()));
    const Eigen::Vector3d p(2, -1, 0.5), v(0.4, -0.3, 0.1), omega(0.5, -1.5, 2.0), a(0, 0, 9.8);
    const api::OutputMotion motion =
        api::outputPointMotion(output_T_imu.matrix(), p, filterOrientation(world_q_imu), v, omega, a);
    // World position of the output origin after dt of motion.
    const auto originAt = [&](double dt) {
        const Eigen::Quaterniond turned =
            Eigen::Quaterniond(Eigen::AngleAxisd(omega.norm() * dt, omega.normalized())) * world_q_imu;
        return Eigen::Vector3d(p + v * dt + turned * output_T_imu.inverse().translation());
    };
    const double h = 1e-6;
    const Eigen::Vector3d numeric = (originAt(h) - originAt(-h)) / (2 * h);
    EXPECT_LT((motion.velocity - numeric).norm(), 1e-8) << motion.velocity.transpose() << " | " << numeric.transpose();
}

TEST(OutputConversion, TravelledDistanceTakesPositionsMoreThanHalfASecondApart) {
    api::TravelledDistance d;
    d.update(0.4, Eigen::Vector3d(1, 0, 0));
    EXPECT_EQ(d.total, 0) << "0.4 s after the start adds nothing";
    d.update(0.6, Eigen::Vector3d(3, 4, 12));
    EXPECT_EQ(d.total, 13) << "the first accepted output adds its distance from the origin";
    EXPECT_EQ(d.totalXY, 5);
    d.update(1.0, Eigen::Vector3d(100, 0, 0));
    EXPECT_EQ(d.total, 13) << "0.4 s after the last accepted one";
    d.update(1.2, Eigen::Vector3d(3, 4, 13));
    EXPECT_EQ(d.total, 14) << "0.6 s after it: the distance moved since then";
    EXPECT_EQ(d.totalXY, 5);
    EXPECT_EQ(d.lastTime, 1.2);
}

}  // namespace
