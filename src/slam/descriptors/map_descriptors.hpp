// What descriptor matching reads of the SLAM map: the map points a key frame
// observes and the descriptors stored for each map point. The SLAM map
// implements this interface; the descriptor matching utilities depend only on
// it.
#ifndef QUORVANE_SLAM_DESCRIPTORS_MAP_DESCRIPTORS_HPP
#define QUORVANE_SLAM_DESCRIPTORS_MAP_DESCRIPTORS_HPP

#include <cstdint>
#include <vector>

#include "slam/descriptors/keypoint_descriptors.hpp"
#include "tracker/records/descriptor_store.hpp"

namespace slam {

// The map's descriptor records are the tracker's (the map sits above it).
using DescriptorObservation = tracker::DescriptorObservation;
using DescriptorObservationView = tracker::DescriptorObservationView;
using DescriptorList = tracker::DescriptorList;

class MapDescriptors {
public:
    virtual ~MapDescriptors() = default;

    // Ids of the map points the key frame observes, in the map's order.
    virtual std::vector<std::int32_t> observedMapPoints(std::uint32_t keyFrameId) const = 0;
    virtual bool hasDescriptors(std::int32_t mapPointId) const = 0;
    // The map point's stored descriptors, in storage order.
    virtual std::vector<DescriptorObservationView> descriptorObservations(std::int32_t mapPointId) const = 0;
    // Length in bytes of one stored descriptor.
    virtual std::uint64_t descriptorBytes() const = 0;
    // The key frame's descriptors; throws std::out_of_range "invalid map<K, T>
    // key" when it has none.
    virtual const FrameDescriptors& keyFrameFeatures(std::uint32_t keyFrameId) const = 0;
    // The key frame's descriptors, created empty when absent.
    virtual FrameDescriptors& keyFrameFeaturesOrCreate(std::uint32_t keyFrameId) = 0;
};

}  // namespace slam

#endif
