// Merging duplicate map points: observations move to the kept point except
// where the key frame observes it already, the removed point goes with its
// descriptors, a point removed twice feeds both kept points, equal ids are
// skipped, and a missing kept id changes nothing.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include <opencv2/core/types.hpp>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/mapping/deduplicator.hpp"

namespace {

// Key frames 1..4; map point 10 seen by 1, 2, 3; map point 20 by 3 (depth
// 7); map point 30 by 4; point 10 has a descriptor.
class Duplicates : public ::testing::Test {
protected:
    Duplicates() : map(slam::Map::build()), deduplicator(slam::Deduplicator::build(parameters.slam)) {
        for (int k = 1; k <= 4; ++k) map->createKeyFrame(k);
        for (const int m : {10, 20, 30}) map->createMapPoint(m);
        for (const int k : {1, 2, 3}) observe(k, 10, static_cast<float>(k));
        observe(3, 20, 7);
        observe(4, 30, 4);
        const std::uint8_t bytes[32] = {1};
        map->addDescriptor(10, slam::DescriptorObservation(), bytes, 32);
    }

    void observe(int k, int m, float depth) {
        slam::MapPointObservation& o = map->addObservation(k, m);
        o.depth = depth;
        o.flag = true;
        o.pixels = {{0, 0.1f * static_cast<float>(k), 0.2f}};
    }

    static cv::DMatch record(int kept, int removed) { return cv::DMatch(kept, removed, 0.0f); }

    odometry::Parameters parameters;
    std::unique_ptr<slam::Map> map;
    std::unique_ptr<slam::Deduplicator> deduplicator;
};

TEST_F(Duplicates, EmptyListChangesNothing) {
    deduplicator->deduplicate(*map, {});
    EXPECT_EQ(map->mapPointCount(), 3u);
    EXPECT_EQ(map->observerCount(10), 3u);
}

TEST_F(Duplicates, ObservationsMoveToTheKeptPoint) {
    deduplicator->deduplicate(*map, {record(20, 10)});
    EXPECT_FALSE(map->hasMapPoint(10));
    EXPECT_FALSE(map->hasDescriptors(20));  // descriptors are not carried over
    EXPECT_EQ(map->sortedObservers(20), (std::vector<int>{1, 2, 3}));
    for (const int k : {1, 2}) {
        const slam::MapPointObservation& o = map->observation(k, 20);
        EXPECT_EQ(o.mapPointId, 20);
        EXPECT_EQ(o.depth, static_cast<float>(k));
        EXPECT_TRUE(o.flag);
        ASSERT_EQ(o.pixels.size(), 1u);
        EXPECT_FLOAT_EQ(o.pixels[0].x, 0.1f * static_cast<float>(k));
    }
    EXPECT_EQ(map->observation(3, 20).depth, 7.0f);  // key frame 3 kept its own observation
}

TEST_F(Duplicates, PointRemovedTwiceFeedsBothKeptPoints) {
    deduplicator->deduplicate(*map, {record(20, 10), record(30, 10)});
    EXPECT_FALSE(map->hasMapPoint(10));
    EXPECT_EQ(map->sortedObservers(20), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(map->sortedObservers(30), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(Duplicates, EqualIdsAreSkipped) {
    deduplicator->deduplicate(*map, {record(10, 10), record(20, 30)});
    EXPECT_TRUE(map->hasMapPoint(10));
    EXPECT_TRUE(map->hasDescriptors(10));
    EXPECT_EQ(map->observerCount(10), 3u);
    EXPECT_FALSE(map->hasMapPoint(30));
    EXPECT_EQ(map->sortedObservers(20), (std::vector<int>{3, 4}));
}

TEST_F(Duplicates, MissingKeptPointChangesNothing) {
    EXPECT_THROW(deduplicator->deduplicate(*map, {record(20, 10), record(99, 30)}), std::out_of_range);
    EXPECT_EQ(map->mapPointCount(), 3u);
    EXPECT_EQ(map->sortedObservers(20), std::vector<int>{3});
    // A removed point that is gone already is no error.
    deduplicator->deduplicate(*map, {record(20, 77)});
    EXPECT_EQ(map->mapPointCount(), 3u);
}

}  // namespace
