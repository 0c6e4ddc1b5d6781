// A FREAK keypoint with its binary descriptor, as a frame carries it for
// descriptor-based tracking. Plain value record, copied by value. Named in
// the odometry namespace, where the replay produces it; kept here because
// frames carry it.
#ifndef QUORVANE_TRACKER_RECORDS_FREAK_DESCRIPTOR_FEATURE_HPP
#define QUORVANE_TRACKER_RECORDS_FREAK_DESCRIPTOR_FEATURE_HPP

#include <cstdint>

namespace odometry {

struct FreakDescriptorFeature {
    std::uint8_t descriptor[64] = {};
    float x = 0;  // pixel
    float y = 0;
    // Keypoint attributes; their meaning belongs to the producer and the
    // descriptor tracker.
    float a3 = 0;
    float a4 = 0;
    float a5 = 0;
};

static_assert(sizeof(FreakDescriptorFeature) == 84, "FreakDescriptorFeature layout is fixed");

}  // namespace odometry

#endif
