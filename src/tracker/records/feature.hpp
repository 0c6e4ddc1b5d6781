// The tracker's record of one tracked feature with up to two observations:
// observation 0 in its home camera and observation 1 in a second, overlapping
// camera. A plain value record copied freely between the tracker, the track
// store and the visual update; its field order and widths are fixed.
#ifndef QUORVANE_TRACKER_RECORDS_FEATURE_HPP
#define QUORVANE_TRACKER_RECORDS_FEATURE_HPP

#include <cstdint>

namespace tracker {

struct Feature {
    // Pixel coordinates in the frame's image.
    struct Point {
        float x;
        float y;
    };

    // State of one observation. "Valid" means TRACKED or NEW_MATCH.
    enum Status : std::int32_t {
        NONE = 0,             // no observation
        TRACKED = 1,          // observed / tracked in this frame
        NEW_MATCH = 2,        // a mono track's new second-camera match was accepted
        LOST = 3,             // flow failed, pre-tracked id absent or second-camera match refused
        OUTLIER = 4,          // geometric outlier
        FLOWED_OUTSIDE = 5,   // flowed outside the image
        OUTSIDE_AREA = 6,     // outside the usable area, unprojectable or outside the overlap
        EPIPOLAR_FAILED = 7,  // failed the stereo epipolar check
        REMOVED = 8,          // removed by deduplication or by the mono-track cap
        MASKED = 9,           // inside a configured mask rectangle
    };

    static bool isValid(std::int32_t status) { return status == TRACKED || status == NEW_MATCH; }

    std::int32_t id = -1;          // track id (1, 2, ... per tracker); -1 until adopted
    std::int32_t externalId = -1;  // the caller's id for pre-tracked input, else -1
    // Index within the frame set's VIO frames of the frame of observation 0 and 1.
    std::int32_t cameraIndex[2] = {-1, -1};
    std::int32_t status[2] = {NONE, NONE};
    Point pixel[2] = {{-1, -1}, {-1, -1}};  // (-1, -1) when unset
    float depth = -1;                       // metric distance of observation 0; -1 when unknown
    float reserved0 = 0;                    // carried unchanged
    std::int64_t age = 0;                   // frames output so far, capped at the trail length
    std::int32_t frameNumber = -1;          // frame number of the latest observation
    std::int32_t pointIndex[2] = {-1, -1};  // descriptor tracker's point-list indices
    float reserved1 = 0;                    // carried unchanged
};

static_assert(sizeof(Feature::Point) == 8, "Feature::Point is two floats");
static_assert(sizeof(Feature) == 72, "Feature layout is fixed");

}  // namespace tracker

#endif
