// The tracking variant for frame sets of ordinary camera images, one or more
// cameras: each camera is tracked on its own by pyramidal optical flow from
// its previous frame; features seen only in their home camera are then
// searched by optical flow in each overlapping camera of the same frame set,
// which gives them a second observation. New corners are detected per camera,
// away from the existing features and outside the overlap regions of the
// camera's lower-indexed partners (those regions are covered by matching).
#ifndef QUORVANE_TRACKER_VARIANTS_TRACKER_MULTI_HPP
#define QUORVANE_TRACKER_VARIANTS_TRACKER_MULTI_HPP

#include <cstdint>
#include <memory>
#include <vector>

#include "parameters/parameters.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/records/feature.hpp"
#include "tracker/records/tracker_debug.hpp"
#include "tracker/variants/tracker_variant.hpp"

namespace tracker {

class TrackerMulti {
public:
    virtual ~TrackerMulti() = default;

    // Continues the tracks of `previousFeatures[j]` (home camera j, as they
    // stood in `previousFrameSets[j]`) into the current frame set, for every
    // camera j of the current frame set whose previous and current frames
    // exist, then matches mono features into the overlapping cameras.
    // `features` is cleared and filled; `previousToCurrent[j]` receives, per
    // previous feature of camera j, the index of its continuation. Both
    // per-camera lists must have an entry for every current VIO frame index.
    virtual void track(const TrackerInput& input, const std::vector<std::shared_ptr<FrameSet>>& previousFrameSets,
        const std::vector<std::vector<Feature>>& previousFeatures, std::vector<Feature>& features,
        std::vector<std::vector<std::uint64_t>>& previousToCurrent, TrackerDebug* debug) = 0;

    // Detects new corners in every camera, away from the valid positions of
    // `previousFeatures` of that camera (squares of half side `minDistance`),
    // and matches them into the overlapping cameras. `newFeatures` is cleared
    // and filled with unadopted features (id -1).
    virtual void detect(const TrackerInput& input, const std::vector<std::vector<Feature>>& previousFeatures,
        std::vector<Feature>& newFeatures, int minDistance, TrackerDebug* debug) = 0;

    // Made for the first frame set with image frames; `overlaps` (may be
    // null: none) is copied. The parameter record is not owned and must
    // outlive the variant.
    static std::unique_ptr<TrackerMulti> build(const FrameSet& firstFrameSet, const std::vector<OverlapRect>* overlaps,
        const odometry::Parameters& parameters);
    static std::unique_ptr<TrackerMulti> build(
        const FrameSet& firstFrameSet, const std::vector<OverlapRect>* overlaps, const odometry::Parameters&&) = delete;
};

}  // namespace tracker

#endif
