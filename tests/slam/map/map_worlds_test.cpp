// Which world the parts of a SLAM map are in, through the events that change
// it: a new world after a restart the SLAM gave up relocalising, a
// relocalisation into the world of a recognised key frame, and a loop
// closure that joins the newest key frame's world into another.
#include <gtest/gtest.h>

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
        {"a loop closure joins the newest world and its earlier parts into the map's",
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

}  // namespace
