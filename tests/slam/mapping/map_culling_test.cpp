// Culling on a hand-built map: which map points and key frames survive the
// key frame's own culling and the delayed culling, with and without a key
// frame limit.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/mapping/map_culling.hpp"

namespace {

std::vector<int> mapPointIds(const slam::Map& map) {
    std::vector<int> ids;
    for (const slam::MapPoint& p : map.mapPoints()) ids.push_back(p.id);
    return ids;
}

std::vector<int> keyFrameIds(const slam::Map& map) {
    std::vector<int> ids;
    for (const slam::KeyFrame& k : map.keyFrames()) ids.push_back(k.id);
    return ids;
}

// A chain of key frames 1..n. Map point 10k + j belongs to key frame k:
// j = 1 seen by k alone without descriptor, j = 2 seen by k alone with a
// descriptor, j = 3 seen by k and k + 1 with a descriptor (when k < n),
// j = 4 seen by k and k + 1 without descriptor (when k < n).
class Culling : public ::testing::Test {
protected:
    void makeChain(int n) {
        map = slam::Map::build();
        for (int k = 1; k <= n; ++k) {
            map->createKeyFrame(k);
            if (k > 1) map->linkToPreviousKeyFrame(k, k - 1);
        }
        const std::uint8_t bytes[32] = {};
        for (int k = 1; k <= n; ++k) {
            for (int j = 1; j <= 4; ++j) {
                if (j >= 3 && k == n) continue;
                const int m = 10 * k + j;
                map->createMapPoint(m);
                map->addObservation(k, m);
                if (j >= 3) map->addObservation(k + 1, m);
                if (j == 2 || j == 3) map->addDescriptor(m, slam::DescriptorObservation(), bytes, 32);
            }
            map->keyFrameFeaturesOrCreate(k);
        }
        culling = slam::MapCulling::build(parameters.slam);
    }

    odometry::Parameters parameters;
    std::unique_ptr<slam::Map> map;
    std::unique_ptr<slam::MapCulling> culling;
};

TEST_F(Culling, KeyFrameMapPointsWithoutDescriptorOrSecondObserver) {
    makeChain(3);
    culling->cullKeyFrameMapPoints(*map, map->keyFrame(2, false));
    EXPECT_EQ(mapPointIds(*map), (std::vector<int>{11, 12, 13, 14, 22, 23, 24, 31, 32}));
    EXPECT_FALSE(map->hasKeyFrameFeatures(2));
    EXPECT_TRUE(map->hasKeyFrameFeatures(1));
}

TEST_F(Culling, DelayedCullingRemovesUnconfirmedDescribedPoints) {
    makeChain(5);
    // Default delay 3: key frame 2 is the one culled.
    EXPECT_FALSE(culling->cull(*map));
    EXPECT_EQ(
        mapPointIds(*map), (std::vector<int>{11, 12, 13, 14, 21, 23, 24, 31, 32, 33, 34, 41, 42, 43, 44, 51, 52}));
    EXPECT_EQ(keyFrameIds(*map), (std::vector<int>{1, 2, 3, 4, 5}));

    // A point with a descriptor, seen only there, survives the key frame's
    // own culling but not the delayed one.
    culling->cullKeyFrameMapPoints(*map, map->keyFrame(5, false));
    EXPECT_TRUE(map->hasMapPoint(52));
    EXPECT_FALSE(map->hasMapPoint(51));
    map->createKeyFrame(6);
    map->createKeyFrame(7);
    map->createKeyFrame(8);
    EXPECT_FALSE(culling->cull(*map));
    EXPECT_FALSE(map->hasMapPoint(52));
    EXPECT_TRUE(map->hasMapPoint(43));
}

TEST_F(Culling, NotEnoughKeyFramesChangesNothing) {
    makeChain(3);
    parameters.slam.maxKeyFrames = 1;
    EXPECT_FALSE(culling->cull(*map));
    EXPECT_EQ(mapPointIds(*map).size(), 10u);
    EXPECT_EQ(map->keyFrameCount(), 3u);
}

TEST_F(Culling, OldestKeyFrameBeyondTheLimit) {
    struct Case {
        int maxKeyFrames;
        int keyFrames;
        bool removed;
    };
    for (const Case c : {Case{200, 201, true}, Case{200, 200, false}, Case{0, 250, false}, Case{4, 6, true}}) {
        makeChain(c.keyFrames);
        parameters.slam.maxKeyFrames = c.maxKeyFrames;
        EXPECT_EQ(culling->cull(*map), c.removed) << c.maxKeyFrames << " " << c.keyFrames;
        EXPECT_EQ(map->keyFrameCount(), static_cast<std::size_t>(c.keyFrames - (c.removed ? 1 : 0)));
        EXPECT_EQ(map->findKeyFrame(1, false) == nullptr, c.removed);
        if (c.removed) {
            EXPECT_EQ(map->keyFrame(2, false).previous, nullptr);
        }
    }
}

}  // namespace
