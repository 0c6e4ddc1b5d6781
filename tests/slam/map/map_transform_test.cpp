// Moving a whole map and levelling it with gravity, against closed forms:
// a map tilted about a horizontal axis is turned back exactly, a heading
// difference is left alone, the minimum angle gates the rotation, and a
// rigid move takes positions, poses and velocities along.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include <Eigen/Geometry>

#include "slam/map/map.hpp"
#include "slam/map/map_transform.hpp"

namespace {

constexpr double kDegree = M_PI / 180;

util::SE3 pose(const Eigen::Vector3d& t, const Eigen::Quaterniond& q) { return util::SE3(t, q); }

Eigen::Quaterniond about(double degrees, const Eigen::Vector3d& axis) {
    return Eigen::Quaterniond(Eigen::AngleAxisd(degrees * kDegree, axis.normalized()));
}

// Three key frames whose odometry poses are level-ish and whose map poses
// are `map_R_odometry` applied to them, with one map point and an IMU state.
std::unique_ptr<slam::Map> rotatedMap(const Eigen::Quaterniond& map_R_odometry) {
    auto map = slam::Map::build();
    const util::SE3 R(Eigen::Vector3d::Zero(), map_R_odometry);
    const util::SE3 odometry[3] = {pose({0, 0, 1}, about(20, {0, 0, 1})), pose({1, 0.5, 1.2}, about(5, {1, 1, 0})),
        pose({2, -1, 0.8}, about(-40, {0.2, 0.1, 1}))};
    for (int i = 0; i < 3; ++i) {
        slam::KeyFrame& k = map->createKeyFrame(i + 1);
        k.odometryPose = odometry[i];
        k.mapPose = R * odometry[i];
    }
    map->createMapPoint(7).position = R.transformPoint(Eigen::Vector3d(3, 2, 1));
    map->imuStateOrCreate(2).velocity = R.transformPoint(Eigen::Vector3d(0.5, 0, 0));
    return map;
}

void expectMapPosesEqualOdometry(const slam::Map& map, double tolerance) {
    for (const slam::KeyFrame& k : map.keyFrames()) {
        EXPECT_LE((k.mapPose.translation - k.odometryPose.translation).norm(), tolerance) << k.id;
        EXPECT_LE(k.mapPose.rotation.angularDistance(k.odometryPose.rotation), tolerance) << k.id;
    }
}

TEST(GravityAlignment, EmptyMapIsLeftAndReportsNoRotation) {
    auto map = slam::Map::build();
    EXPECT_FALSE(slam::alignMapToGravity(*map, true, 0));
    EXPECT_FALSE(slam::alignMapToGravity(*map, false, 0));
}

TEST(GravityAlignment, TiltAboutAHorizontalAxisIsTurnedBackInBothModes) {
    for (const bool newest : {true, false}) {
        for (const Eigen::Vector3d& axis : {Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0.6, -0.8, 0)}) {
            auto map = rotatedMap(about(10, axis));
            EXPECT_TRUE(slam::alignMapToGravity(*map, newest, 5)) << newest;
            expectMapPosesEqualOdometry(*map, 1e-9);
            EXPECT_LT((map->mapPoint(7).position - Eigen::Vector3d(3, 2, 1)).norm(), 1e-9);
            EXPECT_LT((map->imuState(2).velocity - Eigen::Vector3d(0.5, 0, 0)).norm(), 1e-9);
        }
    }
}

TEST(GravityAlignment, MinimumAngleAboveTheTiltLeavesTheMap) {
    for (const bool newest : {true, false}) {
        auto map = rotatedMap(about(10, {1, 0, 0}));
        const util::SE3 before = map->keyFrame(3, false).mapPose;
        EXPECT_FALSE(slam::alignMapToGravity(*map, newest, 15));
        EXPECT_EQ(map->keyFrame(3, false).mapPose.translation, before.translation);
        EXPECT_EQ(map->keyFrame(3, false).mapPose.rotation.coeffs(), before.rotation.coeffs());
    }
}

TEST(GravityAlignment, HeadingDifferenceAloneLeavesTheMap) {
    for (const bool newest : {true, false}) {
        auto map = rotatedMap(about(35, {0, 0, 1}));
        const util::SE3 before = map->keyFrame(2, false).mapPose;
        // The correction keeps no tilt: a rotation by 0 degrees.
        EXPECT_FALSE(slam::alignMapToGravity(*map, newest, 1e-6));
        slam::alignMapToGravity(*map, newest, 0);
        EXPECT_LT((map->keyFrame(2, false).mapPose.translation - before.translation).norm(), 1e-12);
        EXPECT_LT(map->keyFrame(2, false).mapPose.rotation.angularDistance(before.rotation), 1e-12);
    }
}

TEST(GravityAlignment, LevelMapNeedsNoRotation) {
    auto map = rotatedMap(Eigen::Quaterniond::Identity());
    EXPECT_FALSE(slam::alignMapToGravity(*map, true, 0.01));
    EXPECT_FALSE(slam::alignMapToGravity(*map, false, 0.01));
    expectMapPosesEqualOdometry(*map, 0);
}

TEST(GravityAlignment, TiltCombinedWithHeadingLevelsTheDownDirection) {
    // The mean-direction mode turns the odometry's down direction, seen in
    // the map, onto -z, whatever the heading.
    auto map = rotatedMap(about(30, {0, 0, 1}) * about(12, {1, 0, 0}));
    ASSERT_TRUE(slam::alignMapToGravity(*map, false, 1));
    for (const slam::KeyFrame& k : map->keyFrames()) {
        const Eigen::Vector3d down =
            k.mapPose.rotationMatrix() * k.odometryPose.rotationMatrix().transpose() * Eigen::Vector3d(0, 0, -1);
        EXPECT_LT((down - Eigen::Vector3d(0, 0, -1)).norm(), 1e-9) << k.id;
    }
}

TEST(TransformMap, MovesPosesPointsAndVelocitiesButNotOdometry) {
    const util::SE3 identity;
    auto map = rotatedMap(about(10, {1, 0, 0}));
    const util::SE3 before = map->keyFrame(1, false).mapPose;
    slam::transformMap(*map, identity);
    EXPECT_EQ(map->keyFrame(1, false).mapPose.translation, before.translation);
    EXPECT_EQ(map->keyFrame(1, false).mapPose.rotation.coeffs(), before.rotation.coeffs());

    const Eigen::Vector3d shift(1, -2, 0.5);
    const Eigen::Vector3d velocity = map->imuState(2).velocity;
    const Eigen::Vector3d point = map->mapPoint(7).position;
    slam::transformMap(*map, util::SE3(shift, Eigen::Quaterniond::Identity()));
    EXPECT_LT((map->keyFrame(1, false).mapPose.translation - (before.translation + shift)).norm(), 1e-12);
    EXPECT_LT((map->mapPoint(7).position - (point + shift)).norm(), 1e-12);
    EXPECT_EQ(map->imuState(2).velocity, velocity);

    const util::SE3 T(shift, about(90, {0, 0, 1}));
    const util::SE3 odometry = map->keyFrame(3, false).odometryPose;
    const util::SE3 mapPose = map->keyFrame(3, false).mapPose;
    slam::transformMap(*map, T);
    const util::SE3 expected = T * mapPose;
    EXPECT_LT((map->keyFrame(3, false).mapPose.translation - expected.translation).norm(), 1e-12);
    EXPECT_LT(map->keyFrame(3, false).mapPose.rotation.angularDistance(expected.rotation), 1e-12);
    EXPECT_LT((map->mapPoint(7).position - T.transformPoint(point + shift)).norm(), 1e-12);
    EXPECT_LT((map->imuState(2).velocity - Eigen::Vector3d(-velocity.y(), velocity.x(), velocity.z())).norm(), 1e-12);
    EXPECT_EQ(map->keyFrame(3, false).odometryPose.translation, odometry.translation);
}

}  // namespace
