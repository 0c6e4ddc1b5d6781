// Which world the parts of a SLAM map are in, through the events that change
// it: a new world after a restart the SLAM gave up relocalising, a
// relocalisation into the world of a recognised key frame, and a
// recognition of another world that joins the newest key frame's world into
// it, every part of it moved into that world's frame.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "slam/map/map_worlds.hpp"

namespace {

// One event: kind, the key frame it concerns, its argument (the recognised
// or loop key frame); then the expected current world and a few key frames'
// worlds.
struct Event {
    enum Kind { NEW, ENTER, JOIN } kind;
    int keyFrame;
    int other;
    int current;
    std::vector<std::pair<int, int>> worldsOf;  // key frame, world
    bool joined = false;                        // what JOIN returns
};

struct Script {
    const char* name;
    std::vector<Event> events;
};

TEST(MapWorlds, EventsScripts) {
    const Script scripts[] = {
        {"a new world, then a second one, then back into the first",
            {
                {Event::NEW, 10, 0, 1, {{1, 0}, {9, 0}, {10, 1}, {99, 1}}},
                {Event::NEW, 20, 0, 2, {{9, 0}, {15, 1}, {20, 2}}},
                {Event::ENTER, 30, 12, 1, {{9, 0}, {15, 1}, {25, 2}, {30, 1}}},
            }},
        {"a recognition joins the newest world and its earlier parts into the map's",
            {
                {Event::NEW, 10, 0, 1, {}},
                {Event::ENTER, 20, 5, 0, {{15, 1}, {20, 0}}},
                {Event::NEW, 30, 0, 2, {}},
                {Event::ENTER, 40, 12, 1, {{25, 0}, {35, 2}, {40, 1}}},
                {Event::JOIN, 45, 3, 0, {{5, 0}, {12, 0}, {25, 0}, {35, 2}, {45, 0}}, true},
                {Event::JOIN, 46, 8, 0, {{46, 0}}, false},
            }},
        {"numbers are never reused: a joined world's number stays taken",
            {
                {Event::NEW, 10, 0, 1, {}},
                {Event::JOIN, 11, 2, 0, {{10, 0}}, true},
                {Event::NEW, 20, 0, 2, {{10, 0}, {20, 2}}},
            }},
        {"a part replaced before it got past its first key frame",
            {
                {Event::NEW, 10, 0, 1, {}},
                {Event::ENTER, 10, 4, 0, {{9, 0}, {10, 0}, {11, 0}}},
            }},
    };
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.name);
        const auto worlds = slam::MapWorlds::build();
        EXPECT_EQ(worlds->current(), 0);
        EXPECT_EQ(worlds->worldOf(7), 0);
        for (std::size_t i = 0; i < script.events.size(); ++i) {
            SCOPED_TRACE("event " + std::to_string(i));
            const Event& e = script.events[i];
            switch (e.kind) {
                case Event::NEW: EXPECT_EQ(worlds->startNew(e.keyFrame), e.current); break;
                case Event::ENTER: worlds->enter(e.keyFrame, e.other); break;
                case Event::JOIN: EXPECT_EQ(worlds->join(e.other), e.joined); break;
            }
            EXPECT_EQ(worlds->current(), e.current);
            for (const auto& [keyFrame, world] : e.worldsOf) EXPECT_EQ(worlds->worldOf(keyFrame), world) << keyFrame;
        }
    }
}

// World 0 holds key frames 1 to 3, world 1 those from 4 to 6 and (entered
// again after world 2's 7 to 9) from 10 on, with 13 pending. Moving world 1
// into world 0 moves both its parts and its pending key frame (map and
// odometry poses), and the points only world 1 sees: 21 (seen by 5 and 11)
// and 22 (by 12), not 20 (by 2 and 5) nor 23 (by 8). All of world 1 is then
// world 0; world 2 stays.
TEST(MapWorlds, MovingTheCurrentWorldMovesEveryPartOfItIntoTheOther) {
    auto map = slam::Map::build();
    map->cameraOrCreate(0);
    for (int id = 1; id <= 12; ++id) map->createKeyFrame(id).mapPose.translation = Eigen::Vector3d(id, 0, 0);
    map->beginKeyFrame(13).mapPose.translation = Eigen::Vector3d(13, 0, 0);
    for (slam::KeyFrame& k : map->keyFrames()) k.odometryPose = k.mapPose;
    map->pendingKeyFrame()->odometryPose = map->pendingKeyFrame()->mapPose;
    const std::map<int, std::vector<int>> observers = {{20, {2, 5}}, {21, {5, 11}}, {22, {12}}, {23, {8}}};
    for (const auto& [point, keyFrames] : observers) {
        map->createMapPoint(point).position = Eigen::Vector3d(point, 1, 0);
        for (const int k : keyFrames) map->addObservation(k, point);
    }
    const auto worlds = slam::MapWorlds::build();
    worlds->startNew(4);
    worlds->startNew(7);
    worlds->enter(10, 5);
    ASSERT_EQ(worlds->current(), 1);

    const util::SE3 T(Eigen::Vector3d(0, 10, 0), Eigen::Quaterniond(Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ())));
    slam::moveCurrentWorldInto(*map, *worlds, 2, T);

    EXPECT_EQ(worlds->current(), 0);
    for (int id = 1; id <= 13; ++id) {
        const bool moved = (id >= 4 && id <= 6) || id >= 10;
        const Eigen::Vector3d before(id, 0, 0);
        const Eigen::Vector3d expected = moved ? T.transformPoint(before) : before;
        const slam::KeyFrame& k = map->keyFrame(id, true);
        EXPECT_LT((k.mapPose.translation - expected).norm(), 1e-12) << id;
        EXPECT_LT((k.odometryPose.translation - expected).norm(), 1e-12) << id;
        EXPECT_EQ(worlds->worldOf(id), id >= 7 && id <= 9 ? 2 : 0) << id;
    }
    for (const auto& [point, keyFrames] : observers) {
        const Eigen::Vector3d before(point, 1, 0);
        const Eigen::Vector3d expected = point == 21 || point == 22 ? T.transformPoint(before) : before;
        EXPECT_LT((map->mapPoint(point).position - expected).norm(), 1e-12) << point;
    }
}

}  // namespace
