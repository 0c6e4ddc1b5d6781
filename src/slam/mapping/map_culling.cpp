/*
 * Prunes the map in two ways that share one helper. cullKeyFrameMapPoints drops a key frame's
 * descriptor-free points that only it observes, along with its key-point data. cull applies the
 * observer threshold to the key frame a fixed delay back from the newest, then evicts the oldest
 * key frame beyond the cap. Both gather the points to drop before removing them in one call.
 */
#include "slam/mapping/map_culling.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace slam {
namespace {

class MapCullingImpl : public MapCulling {
public:
    explicit MapCullingImpl(const odometry::ParametersSlam& parameters) : parameters_(parameters) {}

    void cullKeyFrameMapPoints(Map& map, const KeyFrame& keyFrame) override {
        removeObservedWhere(
            map, keyFrame.id, [&](int m) { return map.observerCount(m) < 2 && !map.hasDescriptors(m); });
        if (map.hasKeyFrameFeatures(keyFrame.id)) map.removeKeyFrameFeatures(keyFrame.id);
    }

    bool cull(Map& map) override {
        const auto delay = static_cast<std::size_t>(std::max(0, parameters_.mapPointCullingDelay));
        if (map.keyFrameCount() <= delay) return false;
        auto it = map.keyFramesReversed().begin();
        // With delay 2 and key frames 1 to 5, the reversed walk 5, 4, 3 stops at key frame 3; the
        // count check above keeps this advance inside the range.
        std::advance(it, static_cast<std::ptrdiff_t>(delay));
        const auto minObservers = static_cast<std::size_t>(std::max(0, parameters_.minMapPointObservers));
        removeObservedWhere(
            map, it->id, [&](int m) { return map.observerCount(m) < minObservers && map.hasDescriptors(m); });
        if (parameters_.maxKeyFrames <= 0 ||
            map.keyFrameCount() <= static_cast<std::size_t>(parameters_.maxKeyFrames)) {
            return false;
        }
        map.removeKeyFrame(map.keyFrames().begin()->id, false);
        return true;
    }

private:
    // Removes, all at once, the map points the key frame observes that meet
    // `condition`.
    template <typename Condition>
    void removeObservedWhere(Map& map, int keyFrameId, Condition condition) {
        // Points are gathered first so the map is not changed while its observed-point list is
        // being walked; culled_ is reused across calls to keep its storage.
        culled_.clear();
        for (const int m : map.observedMapPoints(keyFrameId)) {
            if (condition(m)) culled_.insert(m);
        }
        if (!culled_.empty()) map.removeMapPoints(culled_);
    }

    const odometry::ParametersSlam& parameters_;
    Map::IdSet culled_;
};

}  // namespace

std::unique_ptr<MapCulling> MapCulling::build(const odometry::ParametersSlam& parameters) {
    return std::make_unique<MapCullingImpl>(parameters);
}

}  // namespace slam
