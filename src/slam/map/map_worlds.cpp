/*
 * Keeps an ordered list of parts, each holding the first key frame id it covers and a world
 * number. Every lookup is answered from that list. startNew, enter and join only add, drop or
 * relabel entries and never touch the map. moveCurrentWorldInto pairs one join with the map move
 * it requires.
 */
#include "slam/map/map_worlds.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include "slam/map/map_transform.hpp"

namespace slam {
namespace {

class MapWorldsImpl final : public MapWorlds {
public:
    std::int32_t current() const override { return parts_.empty() ? 0 : parts_.back().world; }

    // For example, with parts {0 → world 0, 10 → world 1}, id 5 lands before the part at 10 and
    // gets world 0, and id 12 gets world 1. An id before the first part, or any id while no part
    // exists, gets world 0.
    std::int32_t worldOf(int keyFrameId) const override {
        // The last part that starts at or before the key frame.
        const auto after = std::upper_bound(parts_.begin(), parts_.end(), keyFrameId,
            [](int id, const Part& part) { return id < part.firstKeyFrameId; });
        return after == parts_.begin() ? 0 : std::prev(after)->world;
    }

    std::int32_t startNew(int firstKeyFrameId) override {
        // largest_ starts at 0, the loaded map's world, so the first new world is 1, the next 2,
        // and so on. Numbers are never reused, even after a join empties a world.
        start(firstKeyFrameId, ++largest_);
        return largest_;
    }

    void enter(int firstKeyFrameId, int recognisedKeyFrameId) override {
        start(firstKeyFrameId, worldOf(recognisedKeyFrameId));
    }

    bool join(int loopKeyFrameId) override {
        const std::int32_t from = current();
        const std::int32_t into = worldOf(loopKeyFrameId);
        if (from == into) return false;
        for (Part& part : parts_) {
            if (part.world == from) part.world = into;
        }
        return true;
    }

private:
    struct Part {
        int firstKeyFrameId;
        std::int32_t world;
    };

    void start(int firstKeyFrameId, std::int32_t world) {
        // A part that has not got past its first key frame is replaced.
        while (!parts_.empty() && parts_.back().firstKeyFrameId >= firstKeyFrameId) parts_.pop_back();
        // When the world being started is already the newest part's world, the existing part
        // simply runs on and no entry is added. The empty-list case still pushes, so world 0 gets
        // an explicit part.
        if (current() == world && !parts_.empty()) return;
        parts_.push_back({firstKeyFrameId, world});
    }

    std::vector<Part> parts_;  // ascending first key frame ids
    std::int32_t largest_ = 0;
};

}  // namespace

std::unique_ptr<MapWorlds> MapWorlds::build() { return std::make_unique<MapWorldsImpl>(); }

// The current world is read before the move, and the map is moved before join. After the join
// every key frame of the old current world reports the other world, so the predicate would select
// nothing.
void moveCurrentWorldInto(Map& map, MapWorlds& worlds, int recognisedKeyFrameId, const util::SE3& T) {
    const std::int32_t current = worlds.current();
    transformMapPart(
        map, [&](int id) { return worlds.worldOf(id) == current; }, T);
    worlds.join(recognisedKeyFrameId);
}

}  // namespace slam
