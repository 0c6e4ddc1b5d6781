// Map search on a hand-built map whose answers are known: covisibility with
// its minimum, second-neighbour map points with and without the key frame's
// own, following and nearest key frames, and the consistency walk with the
// check each corruption trips.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error_text.hpp"
#include "slam/map/map.hpp"
#include "slam/search/map_search.hpp"

namespace {

void observe(slam::Map& map, int keyFrame, int point) {
    if (!map.hasMapPoint(point)) map.createMapPoint(point).position = Eigen::Vector3d(point, 1, 2);
    map.addObservation(keyFrame, point);
}

// Key frames 1..5 in a chain (times 1..5, key frame k at (k, 0, 0)) and their
// map points:
//   1: 1 2 3 4     2: 2 3 4 5     3: 3 4 5 6     4: 10     5: 1 4 7
// so key frame 1 shares 3 points with 2, 2 with 3, 2 with 5, none with 4.
std::unique_ptr<slam::Map> chainMap() {
    auto map = slam::Map::build();
    const std::vector<std::vector<int>> seen = {{1, 2, 3, 4}, {2, 3, 4, 5}, {3, 4, 5, 6}, {10}, {1, 4, 7}};
    for (int k = 1; k <= 5; ++k) {
        slam::KeyFrame& frame = map->createKeyFrame(k);
        frame.time = k;
        frame.mapPose.translation = Eigen::Vector3d(k, 0, 0);
        if (k > 1) map->linkToPreviousKeyFrame(k, k - 1);
        for (int p : seen[k - 1]) observe(*map, k, p);
    }
    return map;
}

class MapSearchTest : public testing::Test {
protected:
    MapSearchTest() : map_(chainMap()), search_(slam::MapSearch::build()) {}

    // The pending key frame 6 after 5, seeing 3 and 8.
    void addPending() {
        slam::KeyFrame& pending = map_->beginKeyFrame(6);
        map_->linkToPreviousKeyFrame(6, 5);
        pending.time = 6;
        observe(*map_, 6, 3);
        observe(*map_, 6, 8);
    }

    std::vector<int> covisible(int keyFrame, int minShared) {
        std::vector<int> out;
        search_->findCovisibleKeyFrames(
            *map_, map_->keyFrame(keyFrame, true), [&](int id) { out.push_back(id); }, minShared);
        return out;
    }

    std::vector<int> secondNeighbors(int keyFrame, bool includeOwn, int minShared = 1) {
        std::vector<int> out;
        search_->findSecondNeighborMapPoints(
            *map_, map_->keyFrame(keyFrame, true), [&](int id) { out.push_back(id); }, includeOwn, minShared);
        return out;
    }

    std::string checkText() {
        return test::errorText([&] { search_->fullConsistencyCheck(*map_); });
    }

    std::unique_ptr<slam::Map> map_;
    std::unique_ptr<slam::MapSearch> search_;
};

using Ids = std::vector<int>;

TEST_F(MapSearchTest, CovisibleKeyFramesReachTheMinimumExactly) {
    EXPECT_EQ(covisible(1, 1), (Ids{2, 3, 5}));
    EXPECT_EQ(covisible(1, 0), (Ids{2, 3, 5}));
    EXPECT_EQ(covisible(1, 2), (Ids{2, 3, 5}));  // 3 and 5 share exactly two
    EXPECT_EQ(covisible(1, 3), (Ids{2}));
    EXPECT_EQ(covisible(1, 4), (Ids{}));
    EXPECT_EQ(covisible(4, 1), (Ids{}));  // its point has no other observer
    map_->createKeyFrame(9);
    EXPECT_EQ(covisible(9, 1), (Ids{}));  // a key frame without map points
    // The pending key frame takes part in both directions.
    addPending();
    EXPECT_EQ(covisible(1, 1), (Ids{2, 3, 5, 6}));
    EXPECT_EQ(covisible(6, 1), (Ids{1, 2, 3}));
}

// Reported once each, by ascending covisible key frame, then in its list
// order. Map point 4 is seen by key frame 1 and by three covisible key frames.
TEST_F(MapSearchTest, SecondNeighborsAreReportedOnceInKeyFrameOrder) {
    EXPECT_EQ(secondNeighbors(1, false), (Ids{5, 6, 7}));
    EXPECT_EQ(secondNeighbors(1, true), (Ids{2, 3, 4, 5, 6, 1, 7}));
    EXPECT_EQ(secondNeighbors(1, true, 3), (Ids{2, 3, 4, 5}));
    EXPECT_EQ(secondNeighbors(4, true), (Ids{}));
    // The pending key frame is covisible but lends none of its points (8).
    addPending();
    EXPECT_EQ(secondNeighbors(1, false), (Ids{5, 6, 7}));
    EXPECT_EQ(secondNeighbors(6, false), (Ids{1, 2, 4, 5, 6}));
}

TEST_F(MapSearchTest, NextKeyFrames) {
    const auto ids = [&](int keyFrame, std::size_t count) {
        Ids out;
        for (const slam::KeyFrame* k : search_->findNextKeyFrames(*map_, map_->keyFrame(keyFrame, false), count)) {
            out.push_back(k->id);
        }
        return out;
    };
    EXPECT_EQ(ids(1, 2), (Ids{2, 3}));
    EXPECT_EQ(ids(3, 10), (Ids{4, 5}));
    EXPECT_EQ(ids(5, 2), (Ids{}));
    EXPECT_EQ(ids(1, 0), (Ids{}));
}

// Cloud centroids in key-frame coordinates are placed by the map poses
// (key frame k sits at (k, 0, 0)).
TEST_F(MapSearchTest, NearestKeyFrameByCloudCentroid) {
    const auto cloud = [](float x, float y, float z) {
        auto c = std::make_shared<util::PointCloud>();
        c->centroid = Eigen::Vector3f(x, y, z);
        return c;
    };
    map_->keyFrame(1, false).pointCloud = cloud(0, 0, 0);   // at (1, 0, 0)
    map_->keyFrame(2, false).pointCloud = cloud(1, 2, 0);   // at (3, 2, 0): distance sqrt(8)
    map_->keyFrame(3, false).pointCloud = cloud(-2, 0, 0);  // at (1, 0, 0): distance 0 from 1
    map_->keyFrame(4, false).pointCloud = cloud(-3, 0, 2);  // at (1, 0, 2): distance 2 from 1
    // Key frame 5 has no cloud.
    const slam::KeyFrame& one = map_->keyFrame(1, false);
    const auto nearest = [&](const Ids& ids, float maxDistance) {
        const slam::KeyFrame* k = search_->findNearestKeyFrame(*map_, ids, one, maxDistance);
        return k ? k->id : -1;
    };
    EXPECT_EQ(nearest({2, 4, 5}, 3), 4);
    EXPECT_EQ(nearest({5, 2}, 3), 2);
    EXPECT_EQ(nearest({1, 5}, 100), -1);  // itself and cloudless key frames are skipped
    EXPECT_EQ(nearest({4}, 2), -1);       // exactly at the maximum is too far
    EXPECT_EQ(nearest({4}, 2.001f), 4);
    EXPECT_EQ(nearest({3, 4}, 0), -1);
    EXPECT_EQ(nearest({3, 4}, -1), -1);
    EXPECT_EQ(nearest({}, 10), -1);
    // Ties keep the earlier key frame of the list.
    map_->keyFrame(2, false).pointCloud = cloud(-2, 0, 2);  // at (0, 0, 2): distance sqrt(5)
    map_->keyFrame(4, false).pointCloud = cloud(-2, 0, 2);  // at (2, 0, 2): distance sqrt(5)
    EXPECT_EQ(nearest({4, 2}, 3), 4);
    EXPECT_EQ(nearest({2, 4}, 3), 2);
    // A key frame without a cloud has no reference point: nothing is near it.
    EXPECT_EQ(search_->findNearestKeyFrame(*map_, {1, 2}, map_->keyFrame(5, false), 100.0f), nullptr);
    EXPECT_THROW(nearest({42}, 3), std::out_of_range);
}

// Each corruption trips its own check; the sound map (with or without a
// pending key frame) passes.
TEST_F(MapSearchTest, ConsistencyCheckNamesTheFirstBrokenInvariant) {
    EXPECT_EQ(checkText(), "<no error>");
    addPending();
    EXPECT_EQ(checkText(), "<no error>");

    const auto other = slam::Map::build();
    other->createKeyFrame(1);
    other->createKeyFrame(3);
    struct Corruption {
        const char* name;
        std::function<void(slam::Map&)> apply;
        const char* error;
    };
    const std::vector<Corruption> cases = {
        {"id differs from key", [](slam::Map& m) { m.keyFrame(2, false).id = 7; }, "Quorvane error: x:71"},
        {"unknown map point listed", [](slam::Map& m) { m.addObservation(1, 99); }, "Quorvane error: x:73"},
        {"second neighbour unknown", [](slam::Map& m) { m.addObservation(2, 99); }, "Quorvane error: x:78"},
        {"previous has larger id", [](slam::Map& m) { m.keyFrame(2, false).previous = &m.keyFrame(3, false); },
            "Quorvane error: x:82"},
        {"earlier than previous", [](slam::Map& m) { m.keyFrame(2, false).time = 0.5; }, "Quorvane error: x:83"},
        {"NaN time", [](slam::Map& m) { m.keyFrame(3, false).time = NAN; }, "Quorvane error: x:83"},
        {"previous of another map",
            [&other](slam::Map& m) { m.keyFrame(2, false).previous = &other->keyFrame(1, false); },
            "Quorvane error: x:85"},
        {"previous skips a key frame", [](slam::Map& m) { m.keyFrame(3, false).previous = &m.keyFrame(1, false); },
            "Quorvane error: x:90"},
        {"chain broken", [](slam::Map& m) { m.keyFrame(4, false).previous = nullptr; }, "Quorvane error: x:92"},
        {"pending lists unknown point", [](slam::Map& m) { m.addObservation(6, 98); }, "Quorvane error: x:98"},
        {"pending previous of another map",
            [&other](slam::Map& m) { m.pendingKeyFrame()->previous = &other->keyFrame(3, false); },
            "Quorvane error: x:103"},
        {"pending previous not the last", [](slam::Map& m) { m.pendingKeyFrame()->previous = &m.keyFrame(4, false); },
            "Quorvane error: x:104"},
        {"pending without previous", [](slam::Map& m) { m.pendingKeyFrame()->previous = nullptr; },
            "Quorvane error: x:106"},
        {"map point id differs from key", [](slam::Map& m) { m.mapPoint(5).id = 50; }, "Quorvane error: x:111"},
        {"observer is no key frame", [](slam::Map& m) { m.addObservation(77, 7); }, "Quorvane error: x:115"},
        {"listed twice", [](slam::Map& m) { m.addObservation(4, 10); }, "Quorvane error: x:120"},
    };
    for (const Corruption& c : cases) {
        SCOPED_TRACE(c.name);
        map_ = chainMap();
        addPending();
        c.apply(*map_);
        EXPECT_EQ(checkText(), c.error);
    }
}

}  // namespace
