// The tracking variant for a colour camera with a depth image (aligned to
// the colour image or from a separate depth camera): features are detected
// and tracked by optical flow in the colour frame (camera index 0); their
// second observation (camera index 1) is computed, not tracked: the depth
// gives the 3-D point behind the colour pixel, which is moved into the depth
// camera and projected with its model, so that the pair counts as a stereo
// observation.
#ifndef QUORVANE_TRACKER_VARIANTS_TRACKER_RGBD_HPP
#define QUORVANE_TRACKER_VARIANTS_TRACKER_RGBD_HPP

#include <memory>

#include "parameters/parameters.hpp"
#include "tracker/variants/tracker_variant.hpp"

namespace tracker {

class TrackerRgbd : public SingleCameraTrackerVariant {
public:
    // `aligned` selects the frame sets' aligned depth pair, else the
    // unaligned one. The parameters are not owned and must outlive the
    // variant.
    static std::unique_ptr<TrackerRgbd> build(const odometry::Parameters& parameters, bool aligned);
    static std::unique_ptr<TrackerRgbd> build(const odometry::Parameters&&, bool aligned) = delete;
};

}  // namespace tracker

#endif
