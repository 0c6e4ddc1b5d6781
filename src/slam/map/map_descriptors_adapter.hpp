// The SLAM map seen through slam::MapDescriptors, the interface the
// descriptor matching (slam::DescriptorUtils) reads map points and key-frame
// features through.
#ifndef QUORVANE_SLAM_MAP_MAP_DESCRIPTORS_ADAPTER_HPP
#define QUORVANE_SLAM_MAP_MAP_DESCRIPTORS_ADAPTER_HPP

#include <cstdint>
#include <vector>

#include "slam/descriptors/map_descriptors.hpp"
#include "slam/map/map.hpp"

namespace slam {

class MapDescriptorsAdapter : public MapDescriptors {
public:
    // Does not take ownership; the map must outlive the adapter.
    explicit MapDescriptorsAdapter(Map& map) : map_(map) {}

    std::vector<std::int32_t> observedMapPoints(std::uint32_t keyFrameId) const override {
        return map_.observedMapPoints(static_cast<int>(keyFrameId));
    }
    // False for an id without a map point.
    bool hasDescriptors(std::int32_t mapPointId) const override {
        return map_.hasMapPoint(mapPointId) && map_.hasDescriptors(mapPointId);
    }
    std::vector<DescriptorObservationView> descriptorObservations(std::int32_t mapPointId) const override {
        std::vector<DescriptorObservationView> views;
        for (const DescriptorObservationView view : map_.descriptorObservations(mapPointId)) views.push_back(view);
        return views;
    }
    std::uint64_t descriptorBytes() const override { return map_.descriptorBytes(); }
    const FrameDescriptors& keyFrameFeatures(std::uint32_t keyFrameId) const override {
        return map_.keyFrameFeatures(static_cast<int>(keyFrameId));
    }
    FrameDescriptors& keyFrameFeaturesOrCreate(std::uint32_t keyFrameId) override {
        return map_.keyFrameFeaturesOrCreate(static_cast<int>(keyFrameId));
    }

private:
    Map& map_;
};

}  // namespace slam

#endif
