// The engine's GNSS VIO output: compass headings, pitch and roll, and camera
// poses in an anchored ENU frame that outlive the VIO output they came from.
#include "api/gnss_vio_output.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include <Eigen/Geometry>

#include "util/allocator.hpp"
#include "util/type_conversions.hpp"

namespace {

// body_q_world (w, x, y, z) of a device whose body-to-world rotation is `world_R_body`.
Eigen::Vector4d rawOrientationOf(const Eigen::Quaterniond& world_q_body) {
    const Eigen::Quaterniond body_q_world = world_q_body.conjugate();
    return Eigen::Vector4d(body_q_world.w(), body_q_world.x(), body_q_world.y(), body_q_world.z());
}

Eigen::Quaterniond about(const Eigen::Vector3d& axis, double degrees) {
    return Eigen::Quaterniond(Eigen::AngleAxisd(degrees * M_PI / 180, axis.normalized()));
}

TEST(GnssHeading, VelocityHeadings) {
    struct Case {
        quorvane::Vector3d velocity;
        double heading;
    };
    const Case cases[] = {{{0, 1, 0}, 0}, {{1, 0, 0}, 90}, {{0, -1, 0}, 180}, {{-1, 0, 0}, 270}, {{1, 1, 0}, 45},
        {{-1, 1, 5}, 315}, {{0.00005, 0.00005, 3}, 0}, {{0, 0, 0}, 0}};
    for (const Case& c : cases) {
        api::GnssVioOutputImpl g;
        g.velocity = c.velocity;
        const double heading = g.getVelocityHeading();
        EXPECT_NEAR(heading, c.heading, 1e-12) << c.velocity.x << " " << c.velocity.y;
        EXPECT_GE(heading, 0);
        EXPECT_LT(heading, 360);
    }
}

TEST(GnssHeading, ForwardAxisHeadingAndPitch) {
    struct Case {
        Eigen::Vector3d imuForward;
        Eigen::Quaterniond world_q_body;
        double heading, pitch;
    };
    const Eigen::Quaterniond identity = Eigen::Quaterniond::Identity();
    const Case cases[] = {
        {{1, 0, 0}, identity, 90, 0},
        {{0, 1, 0}, identity, 0, 0},
        {{0, 0, 1}, identity, 0, 90},  // straight up: heading 0
        {{0, 0, -1}, identity, 0, -90},
        // The device turned 90 degrees to the left: its x axis points north.
        {{1, 0, 0}, about(Eigen::Vector3d::UnitZ(), 90), 0, 0},
        // Nose up by 30 degrees while facing east.
        {{1, 0, 0}, about(Eigen::Vector3d::UnitY(), -30), 90, 30},
        // Any length: the axis is normalised (asin of an unnormalised z would give 90).
        {{0, 3, 3}, identity, 0, 45},
        {{2, 0, 0}, identity, 90, 0},
    };
    for (const Case& c : cases) {
        api::GnssVioOutputImpl g;
        g.imuForward = c.imuForward;
        g.rawOrientation = rawOrientationOf(c.world_q_body);
        EXPECT_NEAR(g.getHeading(), c.heading, 1e-9) << c.imuForward.transpose();
        EXPECT_NEAR(g.getPitch(), c.pitch, 1e-9) << c.imuForward.transpose();
    }

    api::GnssVioOutputImpl withoutForward;
    withoutForward.rawOrientation = rawOrientationOf(identity);
    EXPECT_EQ(withoutForward.getHeading(), -1);
    EXPECT_EQ(withoutForward.getPitch(), -1);
    withoutForward.imuForward = {1e-13, -1e-13, 0};
    EXPECT_EQ(withoutForward.getHeading(), -1);
    withoutForward.imuForward = {NAN, 1, 0};
    EXPECT_EQ(withoutForward.getPitch(), -1);
}

TEST(GnssRoll, AngleOfTheYAxisAboutTheXAxis) {
    api::GnssVioOutputImpl g;
    // x east, y south, z down: level, roll 0.
    const Eigen::Quaterniond flipped(0, 1, 0, 0);
    g.orientation = util::copyQuaternion(flipped);
    EXPECT_NEAR(g.getRoll(), 0, 1e-12);
    g.orientation = util::copyQuaternion(flipped * about(Eigen::Vector3d::UnitX(), 30));
    EXPECT_NEAR(g.getRoll(), 30, 1e-12);
    g.orientation = util::copyQuaternion(flipped * about(Eigen::Vector3d::UnitX(), -100));
    EXPECT_NEAR(g.getRoll(), -100, 1e-12);
    // Identity: y north, z up.
    g.orientation = {0, 0, 0, 1};
    EXPECT_NEAR(std::abs(g.getRoll()), 180, 1e-12);
    // x axis straight up: no roll.
    g.orientation = util::copyQuaternion(about(Eigen::Vector3d::UnitY(), -90));
    EXPECT_EQ(g.getRoll(), 0);
}

api::Matrix4Array translation(double x, double y, double z) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topRightCorner<3, 1>() = Eigen::Vector3d(x, y, z);
    return util::matrix4ToArray(m);
}

void fillVioOutput(api::Output& output, double time, const api::Matrix4Array& cameraToOutput) {
    output.pose = {time, {1, 2, 3}, {0, 0, 0, 1}};
    output.velocity = {0.5, 0, 0};
    output.angularVelocity = {0, 0, 0.2};
    output.cameraToOutput = {cameraToOutput};
    output.cameras = {quorvane::Camera::buildPinhole({{{400, 0, 320}, {0, 400, 240}, {0, 0, 1}}}, 640, 480)};
}

TEST(GnssEnuCameraPose, CameraAtItsOffsetFromTheOutputFrame) {
    api::Output vio;
    fillVioOutput(vio, 5, translation(0.1, 0.2, 0.3));
    api::GnssVioOutputImpl g;
    g.copyFromVioOutput(vio);
    g.coordinates = {60.1699, 24.9384, 25.0};

    const quorvane::CameraPose atOrigin = g.getEnuCameraPose(0, g.coordinates);
    EXPECT_EQ(atOrigin.pose.time, 5);
    EXPECT_NEAR(atOrigin.pose.position.x, 0.1, 1e-6);
    EXPECT_NEAR(atOrigin.pose.position.y, 0.2, 1e-6);
    EXPECT_NEAR(atOrigin.pose.position.z, 0.3, 1e-6);
    // v + ω × r with ω = (0, 0, 0.2), r = (0.1, 0.2, 0.3).
    EXPECT_NEAR(atOrigin.velocity.x, 0.5 - 0.2 * 0.2, 1e-6);
    EXPECT_NEAR(atOrigin.velocity.y, 0.2 * 0.1, 1e-6);
    EXPECT_EQ(atOrigin.camera, vio.cameras[0]);

    // An origin 0.001 degrees of latitude to the south puts the camera about
    // 111 m north of it.
    const quorvane::CameraPose south = g.getEnuCameraPose(0, {60.1689, 24.9384, 25.0});
    EXPECT_NEAR(south.pose.position.y, 111.4, 0.5);
    EXPECT_NEAR(south.pose.position.x, 0.1, 1e-3);

    EXPECT_THROW(g.getEnuCameraPose(1, g.coordinates), std::out_of_range);
    EXPECT_THROW(g.getEnuCameraPose(-1, g.coordinates), std::out_of_range);
}

TEST(GnssEnuCameraPose, UnchangedAfterItsVioOutputWasRecycled) {
    // One-object pool, as the front door's "API output store" would hand it out.
    util::Allocator<api::Output> pool([] { return std::make_unique<api::Output>(); }, "API output store", 1);
    std::shared_ptr<api::Output> vio = pool.acquire();
    fillVioOutput(*vio, 5, translation(0.1, 0.2, 0.3));
    auto g = std::make_shared<api::GnssVioOutputImpl>();
    g->copyFromVioOutput(*vio);
    g->coordinates = {60.1699, 24.9384, 25.0};
    vio->globalPose = g;
    const std::shared_ptr<const quorvane::GnssVioOutput> held = vio->globalPose;
    const quorvane::CameraPose before = held->getEnuCameraPose(0, g->coordinates);

    // The user lets the VIO output go; the engine refills the same object.
    const api::Output* address = vio.get();
    vio.reset();
    std::shared_ptr<api::Output> next = pool.acquire();
    ASSERT_EQ(next.get(), address);
    fillVioOutput(*next, 6, translation(-1, -1, -1));
    next->globalPose.reset();

    const quorvane::CameraPose after = held->getEnuCameraPose(0, g->coordinates);
    EXPECT_EQ(after.pose.time, before.pose.time);
    EXPECT_EQ(after.pose.position.x, before.pose.position.x);
    EXPECT_EQ(after.pose.position.y, before.pose.position.y);
    EXPECT_EQ(after.velocity.y, before.velocity.y);
    EXPECT_EQ(after.camera, before.camera);
    ASSERT_NE(after.camera, nullptr);
}

}  // namespace
