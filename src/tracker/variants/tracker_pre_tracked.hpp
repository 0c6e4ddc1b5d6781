// The tracking variant for caller-given features: the caller tracks its own
// features (with or without a depth image) and gives them with every frame
// set; the variant maps the caller's feature ids onto the tracker's tracks.
// A caller id missing from a frame ends its track; an id not tracked yet
// becomes a new feature (in a shuffled order).
#ifndef QUORVANE_TRACKER_VARIANTS_TRACKER_PRE_TRACKED_HPP
#define QUORVANE_TRACKER_VARIANTS_TRACKER_PRE_TRACKED_HPP

#include <memory>

#include "tracker/frames/frame_set.hpp"
#include "tracker/variants/tracker_variant.hpp"

namespace tracker {

class PreTracked : public SingleCameraTrackerVariant {
public:
    // Made for the first frame set with a feature frame.
    static std::unique_ptr<PreTracked> build(const FrameSet& firstFrameSet);
};

}  // namespace tracker

#endif
