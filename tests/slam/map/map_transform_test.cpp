// Moving a whole map and levelling it with gravity, against closed forms:
// a map tilted about a horizontal axis is turned back exactly, a heading
// difference is left alone, the minimum angle gates the rotation, and a
// rigid move takes positions, poses and velocities along, of a part of the
// map only its key frames and the points that only they see; a move of the
// odometry's world takes the odometry poses too, and the marginalisation
// prior along with it keeps its cost; the level move between two estimates
// of one pose turns about the vertical only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>
#include <vector>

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

void expectPose(const util::SE3& actual, const util::SE3& expected, int id) {
    EXPECT_LT((actual.translation - expected.translation).norm(), 1e-12) << id;
    EXPECT_LT(actual.rotation.angularDistance(expected.rotation), 1e-12) << id;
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

// Key frames 1 to 3 stored, 4 pending; point 7 seen by 1 and 2, 8 by 2 and 3,
// 9 by 3 and 4, 10 by none: moving the part from 3 on moves key frames 3 and
// 4, key frame 3's velocity and point 9 only.
TEST(TransformMap, APartMovesWithThePointsOnlyItSees) {
    auto map = rotatedMap(Eigen::Quaterniond::Identity());
    map->imuStateOrCreate(3).velocity = Eigen::Vector3d(0, 0.5, 0);
    map->beginKeyFrame(4).mapPose = pose({3, 0, 1}, Eigen::Quaterniond::Identity());
    const std::pair<int, Eigen::Vector3d> points[] = {{8, {1, 1, 1}}, {9, {2, 2, 2}}, {10, {3, 3, 3}}};
    for (const auto& [id, position] : points) map->createMapPoint(id).position = position;
    const std::pair<int, int> observations[] = {{1, 7}, {2, 7}, {2, 8}, {3, 8}, {3, 9}, {4, 9}};
    for (const auto& [keyFrame, point] : observations) map->addObservation(keyFrame, point);

    std::map<int, util::SE3> before, odometryBefore;
    for (const slam::KeyFrame& k : map->keyFrames()) {
        before[k.id] = k.mapPose;
        odometryBefore[k.id] = k.odometryPose;
    }
    before[4] = map->pendingKeyFrame()->mapPose;
    std::map<int, Eigen::Vector3d> positions;
    for (const slam::MapPoint& p : map->mapPoints()) positions[p.id] = p.position;
    const util::SE3 T(Eigen::Vector3d(1, -2, 0.5), about(90, {0, 0, 1}));
    slam::transformMapPart(*map, 3, T);

    for (int id = 1; id <= 4; ++id) {
        const util::SE3 expected = id >= 3 ? T * before[id] : before[id];
        const util::SE3& moved = map->keyFrame(id, true).mapPose;
        EXPECT_LT((moved.translation - expected.translation).norm(), 1e-12) << id;
        EXPECT_LT(moved.rotation.angularDistance(expected.rotation), 1e-12) << id;
    }
    for (const auto& [id, position] : positions) {
        const Eigen::Vector3d expected = id == 9 ? T.transformPoint(position) : position;
        EXPECT_LT((map->mapPoint(id).position - expected).norm(), 1e-12) << id;
    }
    EXPECT_LT((map->imuState(3).velocity - Eigen::Vector3d(-0.5, 0, 0)).norm(), 1e-12);
    EXPECT_EQ(map->imuState(2).velocity, Eigen::Vector3d(0.5, 0, 0));
    // The moved key frames' odometry poses (their pose priors' references)
    // go with them; the others stay.
    for (int id = 1; id <= 3; ++id) {
        const util::SE3 expected = id == 3 ? T * odometryBefore[id] : odometryBefore[id];
        expectPose(map->keyFrame(id, false).odometryPose, expected, id);
    }
}

// The whole world moved: map and odometry poses alike, so that the map
// poses still equal the odometry's where they did.
TEST(TransformMap, MovingTheWorldTakesTheOdometryPosesAlong) {
    auto map = rotatedMap(Eigen::Quaterniond::Identity());
    const util::SE3 T(Eigen::Vector3d(4, 0, -1), about(-30, {0, 0, 1}));
    std::map<int, util::SE3> before;
    for (const slam::KeyFrame& k : map->keyFrames()) before[k.id] = k.odometryPose;
    const Eigen::Vector3d point = map->mapPoint(7).position;
    slam::moveWorld(*map, T);
    for (const slam::KeyFrame& k : map->keyFrames()) expectPose(k.odometryPose, T * before[k.id], k.id);
    expectMapPosesEqualOdometry(*map, 1e-12);
    EXPECT_LT((map->mapPoint(7).position - T.transformPoint(point)).norm(), 1e-12);
}

// The prior's cost by its definition: δ per block (position and IMU state
// differences, orientation ½·Log(conj(q0)·q)), information form
// δᵀHδ − 2bᵀδ or square-root form |Mδ + r|².
double priorCost(const slam::Map& map) {
    const slam::MarginalizationPrior& prior = map.marginalizationPrior();
    std::vector<double> delta;
    int a = 0;
    const Eigen::VectorXd& x0 = prior.linearizationPoint;
    for (const slam::VariableId& v : map.priorVariables()) {
        const slam::KeyFrame& k = map.keyFrame(v.id, false);
        for (int i = 0; i < 3; ++i) delta.push_back(k.mapPose.translation[i] - x0[a + i]);
        const Eigen::Quaterniond q0(x0[a + 6], x0[a + 3], x0[a + 4], x0[a + 5]);
        const Eigen::AngleAxisd turn(q0.conjugate() * k.mapPose.rotation);
        for (int i = 0; i < 3; ++i) delta.push_back(0.5 * turn.angle() * turn.axis()[i]);
        a += 7;
        if (!map.hasImuState(v.id)) continue;
        const slam::KeyFrameImuState& s = map.imuState(v.id);
        for (const Eigen::Vector3d* part : {&s.velocity, &s.gyroscopeBias, &s.accelerometerBias}) {
            for (int i = 0; i < 3; ++i) delta.push_back((*part)[i] - x0[a + i]);
            a += 3;
        }
    }
    const Eigen::VectorXd d = Eigen::Map<const Eigen::VectorXd>(delta.data(), static_cast<Eigen::Index>(delta.size()));
    if (prior.status == slam::MarginalizationPrior::SQUARE_ROOT) return (prior.matrix * d + prior.vector).squaredNorm();
    return d.dot(prior.matrix * d) - 2 * prior.vector.dot(d);
}

// Moving the world with its prior: at the moved states the moved prior's
// cost is the old one's at the old states, in either form, with key frames
// with and without IMU state, for a shift alone and a general move.
TEST(TransformMap, MovingThePriorKeepsItsCost) {
    const util::SE3 moves[] = {util::SE3(Eigen::Vector3d(0.3, -0.2, 0.05), Eigen::Quaterniond::Identity()),
        util::SE3(Eigen::Vector3d(4, 0, -1), about(-30, {0.1, 0.2, 1}))};
    for (const bool squareRoot : {false, true}) {
        for (const util::SE3& T : moves) {
            SCOPED_TRACE(squareRoot ? "square-root form" : "information form");
            auto map = rotatedMap(about(12, {0.3, 0.1, 1}));
            map->imuStateOrCreate(2).gyroscopeBias = Eigen::Vector3d(0.01, 0.02, -0.01);
            const std::vector<slam::VariableId> variables = {
                {slam::VariableId::KEY_FRAME, 1}, {slam::VariableId::KEY_FRAME, 2}};
            slam::MarginalizationPrior prior;
            const int n = 6 + 15;
            std::srand(5);
            const Eigen::MatrixXd A = Eigen::MatrixXd::Random(n, n);
            prior.matrix = A * A.transpose() + Eigen::MatrixXd::Identity(n, n);
            prior.vector = Eigen::VectorXd::Random(n);
            // A linearisation point near the states: key frame 1, then 2 with its IMU state.
            prior.linearizationPoint.resize(7 + 16);
            int a = 0;
            for (const int id : {1, 2}) {
                const slam::KeyFrame& k = map->keyFrame(id, false);
                prior.linearizationPoint.segment<3>(a) = k.mapPose.translation + Eigen::Vector3d(0.1, -0.05, 0.02);
                prior.linearizationPoint.segment<4>(a + 3) = (k.mapPose.rotation * about(4, {1, 2, 3})).coeffs();
                a += 7;
            }
            prior.linearizationPoint.segment<9>(a) = Eigen::VectorXd::Random(9);
            if (squareRoot) ASSERT_TRUE(prior.factorize());
            map->setMarginalizationPrior(prior, variables);
            const double before = priorCost(*map);
            slam::moveWorld(*map, T);
            ASSERT_TRUE(slam::movePrior(*map, T));
            ASSERT_EQ(map->priorVariables(), variables);
            EXPECT_NEAR(priorCost(*map), before, 1e-9 * std::max(1.0, std::abs(before)));
        }
    }
}

// A prior whose size does not match its key frames' blocks is dropped.
TEST(TransformMap, AMismatchedPriorIsDroppedByTheMove) {
    auto map = rotatedMap(Eigen::Quaterniond::Identity());
    slam::MarginalizationPrior prior;
    prior.matrix = Eigen::MatrixXd::Identity(6, 6);
    prior.vector = Eigen::VectorXd::Zero(6);
    prior.linearizationPoint = Eigen::VectorXd::Zero(7);
    map->setMarginalizationPrior(prior, {{slam::VariableId::KEY_FRAME, 2}});  // key frame 2 has an IMU state
    EXPECT_FALSE(slam::movePrior(*map, util::SE3(Eigen::Vector3d(1, 0, 0), Eigen::Quaterniond::Identity())));
    EXPECT_FALSE(map->hasMarginalizationPrior());
}

// Two estimates of one pose in two gravity-levelled worlds: the move between
// them is a turn about the vertical and a shift. A tilt between them is the
// estimates' error and is left out; the move still puts the one position on
// the other.
TEST(LevelMove, TurnsAboutTheVerticalOnlyAndMatchesThePositions) {
    const util::SE3 from(Eigen::Vector3d(2, -1, 0.8), about(-40, {0.2, 0.1, 1}));
    const util::SE3 level(Eigen::Vector3d(-3, 5, 0.25), about(70, {0, 0, 1}));
    struct Case {
        const char* name;
        Eigen::Quaterniond tilt;  // the second estimate's error
    };
    const Case cases[] = {
        {"level worlds", Eigen::Quaterniond::Identity()},
        {"a tilt of 3 degrees", about(3, {1, -0.4, 0})},
        {"a tilt of 10 degrees", about(10, {0.3, 1, 0.2})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        util::SE3 to = level * from;
        to.rotation = c.tilt * to.rotation;
        const util::SE3 move = slam::levelMove(from, to);
        const Eigen::Vector3d up(0, 0, 1);
        EXPECT_LT((move.rotationMatrix() * up - up).norm(), 1e-12);
        EXPECT_LT((move.transformPoint(from.translation) - to.translation).norm(), 1e-12);
        // The heading is the level move's, exactly without a tilt and to
        // within the tilt's angle with one.
        const double tilt = c.tilt.angularDistance(Eigen::Quaterniond::Identity());
        EXPECT_LE(move.rotation.angularDistance(level.rotation), std::max(1e-12, tilt));
        if (tilt == 0) EXPECT_LT((move.translation - level.translation).norm(), 1e-12);
    }
}

}  // namespace
