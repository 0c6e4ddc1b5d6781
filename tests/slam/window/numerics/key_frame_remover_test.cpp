// Routing of the key-frame remover, the duplicate test, the factor merger's
// refusal of unsupported links and the first-estimate map's rebuild.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include <Eigen/Geometry>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/window/numerics/factor_merger.hpp"
#include "slam/window/numerics/full_marginalizer.hpp"
#include "slam/window/numerics/key_frame_remover.hpp"

namespace {

using namespace aft::mapCullingHelpers;

// Key frames `ids` chained by links of `kind`; map pose translation (id, 0, 0).
std::unique_ptr<slam::Map> chain(const std::vector<int>& ids, int kind) {
    auto map = slam::Map::build();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        slam::KeyFrame& k = map->createKeyFrame(ids[i]);
        k.time = ids[i];
        k.mapPose.translation = Eigen::Vector3d(ids[i], 0, 0);
        k.odometryPose.translation = Eigen::Vector3d(0, ids[i], 0);
        map->imuStateOrCreate(ids[i]);
        if (i == 0) continue;
        map->linkToPreviousKeyFrame(ids[i], ids[i - 1]);
        map->odometryLinkOrCreate(ids[i - 1], ids[i]).kind = kind;
    }
    return map;
}

TEST(KeyFrameRemover, RoutesPlainRemovalsAndAnchorsTheOldest) {
    odometry::Parameters parameters;
    parameters.slam.visualOnly = true;  // no merger, no marginalisers
    auto remover = KeyFrameRemover::build(true, parameters);
    auto map = chain({1, 2, 3, 4}, slam::KeyFrameLink::RELATIVE_POSE);

    // The newest (no next key frame): removed outright.
    EXPECT_TRUE(remover->remove(*map, map->keyFrame(4, false), -1, -1));
    EXPECT_EQ(map->findKeyFrame(4, false), nullptr);
    // A middle key frame without a merger: removed, its neighbours relinked.
    EXPECT_TRUE(remover->remove(*map, map->keyFrame(2, false), 3, -1));
    EXPECT_EQ(map->keyFrame(3, false).previous->id, 1);
    // The oldest without a simple marginaliser: removed, the new oldest anchored.
    EXPECT_TRUE(remover->remove(*map, map->keyFrame(1, false), 3, -1));
    ASSERT_EQ(map->keyFrameCount(), 1u);
    EXPECT_EQ(map->keyFrame(3, false).odometryPose.translation, Eigen::Vector3d(3, 0, 0));
}

TEST(KeyFrameRemover, FullMarginalisationStopsAtTheBoundary) {
    odometry::Parameters parameters;
    parameters.slam.slamPriorMode = true;
    auto remover = KeyFrameRemover::build(true, parameters);
    // Key frame 11 is past boundary 10: it goes to the merger, which removes
    // it plainly for lack of a link to its next key frame.
    auto map = chain({9, 10, 11}, slam::KeyFrameLink::IMU_FACTOR);
    map->createKeyFrame(12).mapPose.translation = Eigen::Vector3d(12, 0, 0);
    EXPECT_TRUE(remover->remove(*map, map->keyFrame(11, false), 12, 10));
    EXPECT_EQ(map->findKeyFrame(11, false), nullptr);
}

TEST(FactorMerger, RefusesAnUnsupportedFirstLink) {
    odometry::Parameters parameters;
    auto merger = FactorMerger::build(parameters);
    auto map = chain({1, 2, 3}, slam::KeyFrameLink::IMU_FACTOR);
    map->odometryLink(1, 2).kind = slam::KeyFrameLink::RELATIVE_POSE;
    try {
        merger->merge(*map, map->keyFrame(2, false), 3, -1);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Quorvane error: x:97");
    }
    EXPECT_EQ(map->keyFrameCount(), 3u);
}

TEST(KeyFrameIsDistinct, DuplicatesByDistanceAndViewingAngle) {
    struct Case {
        const char* name;
        double distance, angleDegrees;
        bool distinct;
    };
    const Case cases[] = {
        {"close, 29 degrees", 0.1, 29, false},
        {"close, 31 degrees", 0.1, 31, true},
        {"0.2 apart", 0.2, 0, true},
    };
    for (const Case& c : cases) {
        auto map = chain({1, 2}, slam::KeyFrameLink::IMU_FACTOR);
        slam::KeyFrame& k = map->keyFrame(2, false);
        k.mapPose.translation = map->keyFrame(1, false).mapPose.translation + Eigen::Vector3d(0, c.distance, 0);
        k.mapPose.rotation = Eigen::AngleAxisd(c.angleDegrees / 180 * M_PI, Eigen::Vector3d::UnitX());
        EXPECT_EQ(keyFrameIsDistinct(*map, k, 0.15f, 30.0f, -1), c.distinct) << c.name;
    }
    // minId limits the comparison: key frame 3 duplicates 1 only.
    auto map = chain({1, 2, 3}, slam::KeyFrameLink::IMU_FACTOR);
    map->keyFrame(3, false).mapPose.translation = Eigen::Vector3d(1.05, 0, 0);
    EXPECT_FALSE(keyFrameIsDistinct(*map, map->keyFrame(3, false), 0.15f, 30.0f, -1));
    EXPECT_TRUE(keyFrameIsDistinct(*map, map->keyFrame(3, false), 0.15f, 30.0f, 2));
    // A loop-closure edge keeps it.
    map->addLoopClosureEdge(3, 1);
    EXPECT_TRUE(keyFrameIsDistinct(*map, map->keyFrame(3, false), 0.15f, 30.0f, -1));
}

TEST(FullMarginalizer, RebuildsTheFirstEstimateMapFromAPrior) {
    odometry::Parameters parameters;
    auto marginalizer = FullMarginalizer::build(parameters);

    auto map = chain({18, 19, 20, 21, 22, 23, 24, 25}, slam::KeyFrameLink::IMU_FACTOR);
    marginalizer->updateFejMap(*map);  // no prior: nothing happens
    EXPECT_EQ(marginalizer->fejMap().keyFrameCount(), 0u);
    EXPECT_EQ(map->keyFrameCount(), 8u);

    slam::MarginalizationPrior prior;
    prior.matrix = Eigen::MatrixXd::Identity(30, 30);
    prior.vector = Eigen::VectorXd::Zero(30);
    map->setMarginalizationPrior(prior, {{slam::VariableId::KEY_FRAME, 20}, {slam::VariableId::KEY_FRAME, 24}});
    marginalizer->updateFejMap(*map);
    std::vector<int> kept;
    for (const slam::KeyFrame& k : map->keyFrames()) kept.push_back(k.id);
    EXPECT_EQ(kept, (std::vector<int>{20, 24, 25}));
    EXPECT_FALSE(map->hasOdometryLink(19, 20));
    EXPECT_FALSE(map->hasOdometryLink(23, 24));
    EXPECT_TRUE(map->hasOdometryLink(24, 25));
    EXPECT_EQ(marginalizer->fejMap().keyFrameCount(), 2u);
    EXPECT_EQ(marginalizer->fejMap().priorVariables().size(), 2u);
}

}  // namespace
