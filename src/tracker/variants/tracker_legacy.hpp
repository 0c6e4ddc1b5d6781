// The tracking variant for the older frame-set layout whose frame sets carry
// up to two ready-made tracker images (image 0, and image 1 of a stereo
// camera) that own their detector, optical flow and pyramid. Features live
// in image 0 (camera index 0); image 1 gives their second observation (camera
// index 1), matched from image 0 of the same frame set or, with
// legacyStereoFromPrevious, tracked from the previous image 1.
#ifndef QUORVANE_TRACKER_VARIANTS_TRACKER_LEGACY_HPP
#define QUORVANE_TRACKER_VARIANTS_TRACKER_LEGACY_HPP

#include <cstddef>
#include <memory>

#include "parameters/parameters.hpp"
#include "tracker/variants/tracker_variant.hpp"

namespace tracker {

class TrackerLegacy : public SingleCameraTrackerVariant {
public:
    // `cameraCount`: the VIO frame count of the first frame set; frame sets
    // with image 1 need at least 2 (else std::out_of_range). The parameters
    // are not owned and must outlive the variant.
    static std::unique_ptr<TrackerLegacy> build(std::size_t cameraCount, const odometry::Parameters& parameters);
    static std::unique_ptr<TrackerLegacy> build(std::size_t cameraCount, const odometry::Parameters&&) = delete;
};

}  // namespace tracker

#endif
