// An ORB keypoint with its binary descriptor, as a frame carries it for
// descriptor-based tracking. Plain value record, copied by value.
#ifndef QUORVANE_TRACKER_RECORDS_ORB_DESCRIPTOR_FEATURE_HPP
#define QUORVANE_TRACKER_RECORDS_ORB_DESCRIPTOR_FEATURE_HPP

#include <cstdint>

namespace tracker {

struct OrbDescriptorFeature {
    float x = 0;  // pixel
    float y = 0;
    std::uint8_t descriptor[32] = {};
    std::int32_t octave = 0;  // pyramid level
    float angle = 0;          // degrees
};

static_assert(sizeof(OrbDescriptorFeature) == 48, "OrbDescriptorFeature layout is fixed");

}  // namespace tracker

#endif
