// SLAM map culling: the spaced chain with its rebuilt VIO factor (going on
// before a last kept key frame that left), the stored features, the size rule
// (short detour, else the oldest unless shared) and the map-point rule.
#include "slam/window/slam_link/slam_map_culling.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error_text.hpp"
#include "common/imu_window.hpp"

namespace {

std::vector<int> cullingIds(const slam::Map& map) {
    std::vector<int> ids;
    for (const slam::KeyFrame& k : map.keyFrames()) ids.push_back(k.id);
    return ids;
}

std::vector<int> range(int first, int last, int step = 1) {
    std::vector<int> ids;
    for (int id = first; id <= last; id += step) ids.push_back(id);
    return ids;
}

// Key frame `id` of frame `id`, `spacing` metres after the previous along x, chained.
void appendKeyFrame(slam::Map& map, int id, double spacing = 1.0) {
    slam::KeyFrame& k = map.createKeyFrame(id);
    k.frameIndex = id;
    k.mapPose.translation = Eigen::Vector3d(spacing * id, 0, 0);
    k.odometryPose = k.mapPose;
    if (id > 1) map.linkToPreviousKeyFrame(id, id - 1);
}

struct PlainCulling : ::testing::Test {
    odometry::Parameters parameters;
    absl::flat_hash_set<slam::VariableId> shared;
    std::unique_ptr<slam::Map> map = slam::Map::build();

    PlainCulling() {
        parameters.slam.visualOnly = true;  // no odometry to rebuild: the choice alone is tested
        parameters.slam.maxKeyFrames = 0;
    }
};

TEST_F(PlainCulling, KeepsEveryFourthKeyFrameWhenCulledEachFrameAndEveryEighthEveryEighthFrame) {
    for (int period : {1, 8}) {
        SCOPED_TRACE(period);
        map = slam::Map::build();
        auto culling = aft::SlamMapCulling::build(parameters, &shared);
        for (int id = 1; id <= 40; ++id) {
            appendKeyFrame(*map, id);
            if (id % period == 0) {
                ASSERT_TRUE(culling->cullKeyFrames(*map));
            }
        }
        // The newest kept key frame lies delayFrames (8) behind the newest frame;
        // the first step keeps frame 4 (3 after the oldest), later ones every S = 4.
        std::vector<int> expected =
            period == 1 ? std::vector<int>{1, 4, 8, 12, 16, 20, 24, 28, 32} : std::vector<int>{1, 8, 16, 24, 32};
        for (int id = 33; id <= 40; ++id) expected.push_back(id);
        EXPECT_EQ(cullingIds(*map), expected);
    }
}

// A last kept key frame (12) that leaves the map with the key frames after it
// (the window culled them after sending them and the SLAM dropped its
// copies) gives way to the newest key frame before it (8): the chain goes on
// from there (21 follows 8) and keeps what it kept before. From the oldest it
// would thin 4 and 8 away again.
TEST_F(PlainCulling, AChainWhoseLastKeptKeyFrameLeftGoesOnFromTheOneBeforeIt) {
    auto culling = aft::SlamMapCulling::build(parameters, &shared);
    for (int id = 1; id <= 20; ++id) {
        appendKeyFrame(*map, id);
        ASSERT_TRUE(culling->cullKeyFrames(*map));
    }
    std::vector<int> expected = {1, 4, 8, 12};
    for (int id = 13; id <= 20; ++id) expected.push_back(id);
    ASSERT_EQ(cullingIds(*map), expected);
    for (int id = 20; id >= 12; --id) map->removeKeyFrame(id, false);
    for (int id = 21; id <= 33; ++id) {
        slam::KeyFrame& k = map->createKeyFrame(id);
        k.frameIndex = id;
        k.mapPose.translation = Eigen::Vector3d(id, 0, 0);
        map->linkToPreviousKeyFrame(id, id == 21 ? 8 : id - 1);
        ASSERT_TRUE(culling->cullKeyFrames(*map));
    }
    expected = {1, 4, 8, 21};
    for (int id = 25; id <= 33; ++id) expected.push_back(id);
    EXPECT_EQ(cullingIds(*map), expected);
}

TEST_F(PlainCulling, NoSharedSetMeansNoThinning) {
    auto culling = aft::SlamMapCulling::build(parameters, nullptr);
    for (int id = 1; id <= 20; ++id) appendKeyFrame(*map, id);
    EXPECT_TRUE(culling->cullKeyFrames(*map));
    EXPECT_EQ(cullingIds(*map), range(1, 20));
}

TEST_F(PlainCulling, OnlyTheNewestKeyFrameKeepsItsStoredFeatures) {
    auto culling = aft::SlamMapCulling::build(parameters, nullptr);
    for (int id = 1; id <= 5; ++id) {
        appendKeyFrame(*map, id);
        map->keyFrameFeaturesOrCreate(id);
    }
    culling->cullKeyFrames(*map);
    for (int id = 1; id <= 4; ++id) EXPECT_FALSE(map->hasKeyFrameFeatures(id)) << id;
    EXPECT_TRUE(map->hasKeyFrameFeatures(5));
}

TEST_F(PlainCulling, SizeRuleRemovesTheOldestUntilTheLimitOrASharedKeyFrameAndReanchors) {
    parameters.slam.maxKeyFrames = 5;
    for (const auto& [sharedId, expected] :
        std::vector<std::pair<int, std::vector<int>>>{{-1, range(6, 10)}, {3, range(3, 10)}}) {
        SCOPED_TRACE(sharedId);
        map = slam::Map::build();
        shared.clear();
        if (sharedId > 0) shared.insert({slam::VariableId::KEY_FRAME, sharedId});
        auto culling = aft::SlamMapCulling::build(parameters, &shared);
        for (int id = 1; id <= 10; ++id) {
            appendKeyFrame(*map, id);  // 1 m apart: every detour (2 m) is over 0.6 m
            map->keyFrame(id, false).odometryPose.translation = Eigen::Vector3d(0, 7, 0);
        }
        EXPECT_TRUE(culling->cullKeyFrames(*map));
        EXPECT_EQ(cullingIds(*map), expected);
        const slam::KeyFrame& oldest = *map->keyFrames().begin();
        EXPECT_EQ(oldest.odometryPose.translation, oldest.mapPose.translation);
        EXPECT_EQ(map->keyFrame(10, false).odometryPose.translation, Eigen::Vector3d(0, 7, 0));
    }
}

TEST_F(PlainCulling, SizeRuleRemovesOneKeyFrameOfAShortDetourPerCall) {
    // 0.1 m apart: every detour is 0.2 m; the score d / sqrt(i + 2) favours the
    // oldest candidate (key frame 2; key frame 1 has no previous one).
    parameters.slam.maxKeyFrames = 5;
    auto culling = aft::SlamMapCulling::build(parameters, nullptr);
    for (int id = 1; id <= 10; ++id) appendKeyFrame(*map, id, 0.1);
    EXPECT_TRUE(culling->cullKeyFrames(*map));
    EXPECT_EQ(cullingIds(*map), std::vector<int>({1, 3, 4, 5, 6, 7, 8, 9, 10}));
    // A shared candidate is skipped: the next older one goes.
    shared.insert({slam::VariableId::KEY_FRAME, 3});
    auto sharedCulling = aft::SlamMapCulling::build(parameters, &shared);
    // (its chain thinning starts at the oldest and finds no target 8 frames back yet)
    EXPECT_TRUE(sharedCulling->cullKeyFrames(*map));
    EXPECT_EQ(cullingIds(*map), std::vector<int>({1, 3, 5, 6, 7, 8, 9, 10}));
}

TEST_F(PlainCulling, RedundancyRuleTestsOneOldKeyFramePerCallAndRemovesDuplicatesUnlessShared) {
    parameters.slam.removeRedundantKeyFrames = true;
    for (bool shareDuplicate : {false, true}) {
        SCOPED_TRACE(shareDuplicate);
        map = slam::Map::build();
        for (int id = 1; id <= 10; ++id) appendKeyFrame(*map, id);
        map->keyFrame(3, false).mapPose.translation.x() = 2.05;  // 5 cm from 2, same heading
        shared.clear();
        if (shareDuplicate) shared.insert({slam::VariableId::KEY_FRAME, 3});
        auto culling = aft::SlamMapCulling::build(parameters, shareDuplicate ? &shared : nullptr);
        // Call 1 tests key frame 1 (no previous: kept), call 2 tests 2 (distinct),
        // call 3 tests 3, a duplicate of 2 (removed unless shared), then 4 (distinct).
        for (int call = 1; call <= 2; ++call) {
            ASSERT_TRUE(culling->cullKeyFrames(*map));
            EXPECT_EQ(map->keyFrameCount(), 10u) << call;
        }
        ASSERT_TRUE(culling->cullKeyFrames(*map));
        EXPECT_EQ(map->findKeyFrame(3, false) != nullptr, shareDuplicate);
        if (!shareDuplicate) {
            EXPECT_EQ(map->keyFrame(4, false).previous, &map->keyFrame(2, false));
        }
    }
}

TEST(SlamMapCulling, RebuildsOneVioFactorOverTheThinnedStretch) {
    odometry::Parameters parameters;
    parameters.slam.maxKeyFrames = 0;
    absl::flat_hash_set<slam::VariableId> shared;
    auto map = test::imuWindow(16);
    for (slam::KeyFrame& k : map->keyFrames()) k.frameIndex = k.id;
    const Eigen::Vector3d truth8 = map->keyFrame(8, false).mapPose.translation;
    map->keyFrame(8, false).odometryPose.translation += Eigen::Vector3d(1, 0, 0);
    auto culling = aft::SlamMapCulling::build(parameters, &shared);
    ASSERT_TRUE(culling->cullKeyFrames(*map));
    // Newest frame 16: frame 8 is kept (at least 3 after frame 1), 2 to 7 go.
    EXPECT_EQ(cullingIds(*map), std::vector<int>({1, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    ASSERT_TRUE(map->hasOdometryLink(1, 8));
    EXPECT_EQ(map->odometryLink(1, 8).kind, slam::KeyFrameLink::VIO_FACTOR);
    EXPECT_FALSE(map->hasOdometryLink(1, 2));
    EXPECT_EQ(map->odometryLink(8, 9).kind, slam::KeyFrameLink::IMU_FACTOR);
    EXPECT_EQ(map->keyFrame(8, false).previous, &map->keyFrame(1, false));
    // The kept key frame's odometry pose is where the re-optimised stretch puts
    // it: on the noise-free trajectory, its true place.
    EXPECT_LT((map->keyFrame(8, false).odometryPose.translation - truth8).norm(), 1e-3);
    ASSERT_NE(culling->lastRecoveryMap(), nullptr);
}

// A restarted window's key frames follow the newest stored one with no
// odometry link (16 → 17 here): nothing is merged or removed across that
// gap; the old chain is thinned up to its end, which stays, and the new one
// on its own from its first key frame.
TEST(SlamMapCulling, AChainBegunByARestartIsThinnedOnItsOwn) {
    odometry::Parameters parameters;
    parameters.slam.maxKeyFrames = 0;
    parameters.slam.removeRedundantKeyFrames = true;
    absl::flat_hash_set<slam::VariableId> shared;
    auto map = test::imuWindow(32);
    for (slam::KeyFrame& k : map->keyFrames()) k.frameIndex = k.id;
    map->removeOdometryLink(16, 17);
    // The new window begins where the last tracked output was: on the old chain's end.
    map->keyFrame(17, false).mapPose = map->keyFrame(16, false).mapPose;
    auto culling = aft::SlamMapCulling::build(parameters, &shared);
    ASSERT_TRUE(culling->cullKeyFrames(*map));
    // Frame 24 is the first to keep (delayFrames 8 behind the newest): the
    // old chain gives one factor 1 → 16, the new one 17 → 24.
    EXPECT_EQ(cullingIds(*map), std::vector<int>({1, 16, 17, 24, 25, 26, 27, 28, 29, 30, 31, 32}));
    EXPECT_EQ(map->keyFrame(17, false).previous, &map->keyFrame(16, false));
    EXPECT_FALSE(map->hasOdometryLink(16, 17));
    EXPECT_EQ(map->odometryLink(1, 16).kind, slam::KeyFrameLink::VIO_FACTOR);
    EXPECT_EQ(map->odometryLink(17, 24).kind, slam::KeyFrameLink::VIO_FACTOR);
    for (int call = 0; call < 12; ++call) ASSERT_TRUE(culling->cullKeyFrames(*map)) << call;
    EXPECT_TRUE(map->findKeyFrame(16, false) && map->findKeyFrame(17, false)) << "a duplicate across the gap stays";
}

TEST(SlamMapCulling, RemovesWeakDescriptorMapPointsOfTheNewestAndOfTheOldKeyFrame) {
    odometry::Parameters parameters;
    auto map = slam::Map::build();
    const std::array<std::uint8_t, 32> bytes{};
    // Map point 100 + id: seen by key frame id alone, with descriptors; 200 + id:
    // alone, without; 300 + id: by id and id − 1, with descriptors.
    auto addKeyFrameWithPoints = [&](int id) {
        appendKeyFrame(*map, id);
        for (int kind : {100, 200, 300}) {
            map->createMapPoint(kind + id);
            map->addObservation(id, kind + id);
            if (kind != 200) map->addDescriptor(kind + id, {}, bytes.data(), bytes.size());
        }
        if (id > 1) map->addObservation(id - 1, 300 + id);
    };
    for (int id = 1; id <= 12; ++id) addKeyFrameWithPoints(id);
    auto culling = aft::SlamMapCulling::build(parameters, nullptr);
    const std::size_t before = map->mapPointCount();
    culling->cullMapPoints(*map, false);  // the 13th newest does not exist
    EXPECT_EQ(map->mapPointCount(), before);

    addKeyFrameWithPoints(13);
    culling->cullMapPoints(*map, true);
    // Key frame 1 is the 13th newest (8 + 4 places behind 13).
    EXPECT_FALSE(map->hasMapPoint(101));
    EXPECT_TRUE(map->hasMapPoint(201));
    EXPECT_FALSE(map->hasMapPoint(301));  // the oldest key frame has no key frame before it
    EXPECT_TRUE(map->hasMapPoint(302));
    EXPECT_FALSE(map->hasMapPoint(113));
    EXPECT_TRUE(map->hasMapPoint(213));
    EXPECT_TRUE(map->hasMapPoint(313));
    EXPECT_TRUE(map->hasMapPoint(112));  // neither the newest nor the old key frame's
    EXPECT_EQ(map->mapPointCount(), before + 3 - 3);
}

TEST(SlamMapCulling, RefusesNegativeCounts) {
    for (const char* key :
        {"keyFrameSpacing", "delayFrames", "maxKeyFrames", "localWindowSize", "minMapPointObservers"}) {
        odometry::Parameters p;
        const std::string k = key;
        if (k == "keyFrameSpacing") p.slam.keyFrameSpacing = -1;
        if (k == "delayFrames") p.slam.delayFrames = -1;
        if (k == "maxKeyFrames") p.slam.maxKeyFrames = -1;
        if (k == "localWindowSize") p.slam.localWindowSize = -1;
        if (k == "minMapPointObservers") p.slam.minMapPointObservers = -1;
        const std::string text = test::errorText([&] { aft::SlamMapCulling::build(p, nullptr); });
        EXPECT_EQ(text.rfind("Quorvane error: `" + k + "` = -1", 0), 0u) << text;
    }
}

}  // namespace
