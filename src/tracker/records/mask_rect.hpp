// One tracker mask rectangle (tracker_masks.hpp computes them from the
// configuration), a record of its own so that the debug output can carry the
// rectangles without the code that computes them.
#ifndef QUORVANE_TRACKER_RECORDS_MASK_RECT_HPP
#define QUORVANE_TRACKER_RECORDS_MASK_RECT_HPP

#include <cstdint>

namespace tracker {

// Pixel rectangle with inclusive bounds, for the VIO frame `cameraIndex`.
struct MaskRect {
    std::int32_t x0;
    std::int32_t y0;
    std::int32_t x1;
    std::int32_t y1;
    std::uint64_t cameraIndex;
};

}  // namespace tracker

#endif
