// What a tracking variant works with: the per-call input the tracker control
// hands the tracker, the display sink of the tracker's feature lists, and the
// interface of the single-camera variants.
#ifndef QUORVANE_TRACKER_VARIANTS_TRACKER_VARIANT_HPP
#define QUORVANE_TRACKER_VARIANTS_TRACKER_VARIANT_HPP

#include <cstdint>
#include <memory>
#include <vector>

#include "tracker/frames/frame_set_config.hpp"
#include "tracker/records/feature.hpp"
#include "tracker/records/motion_priors.hpp"
#include "tracker/records/tracker_debug.hpp"

namespace tracker {

class Frame;
class FrameSet;

// What the tracker control hands the tracker for one frame set. The
// pointers are not owned and need only live during `process`.
struct TrackerInput {
    std::shared_ptr<FrameSet> frameSet;
    // Overlap rectangles of the frame-set layout.
    const std::vector<OverlapRect>* overlaps = nullptr;
    // Always supplied by the tracker control; the tracker throws
    // std::bad_function_call when it needs a prediction and gets none.
    const FlowPredictor* predictor = nullptr;
    // Null when the filter gives no pose prior.
    const CameraPosePrior* posePrior = nullptr;
    // The frame set's FrameSet::getVioFrames list when the caller has it
    // already; null: the tracker takes it from the frame set.
    const std::vector<Frame*>* vioFrames = nullptr;
};

// Receives the tracker's feature lists for display when
// visualizeTrackerFeatures is set.
class TrackerVisualizer {
public:
    virtual ~TrackerVisualizer() = default;
    // The tracks continued into `frameSet`, before pruning.
    virtual void trackedFeatures(const FrameSet& frameSet, const std::vector<Feature>& features) = 0;
    // The new features proposed in `frameSet` (not all are adopted).
    virtual void newFeatures(const FrameSet& frameSet, const std::vector<Feature>& features) = 0;
    // The descriptor tracker's tracks updated in the current frame set, in
    // ascending id order (it does not see the frame set itself).
    virtual void descriptorTrackFeatures(const std::vector<Feature>&) {}
};

// The shape of the tracking variants. The tracker front keeps the history and
// hands a variant the previous frame set(s) and features; the variant
// continues the previous tracks into the current frame set (`track`) and
// proposes new features (`detect`). The single-camera variants (pre-tracked,
// RGB-D, legacy two-image) get the history of VIO frame index 0; the
// multi-camera variant (tracker_multi.hpp) gets it per VIO frame index.
class SingleCameraTrackerVariant {
public:
    virtual ~SingleCameraTrackerVariant() = default;
    // `features` holds a copy of `previousFeatures` on entry (with
    // `previousToCurrent` 0, 1, ...); the variant updates the entries.
    virtual void track(const TrackerInput& input, const std::shared_ptr<FrameSet>& previousFrameSet,
        const std::vector<Feature>& previousFeatures, std::vector<Feature>& features,
        std::vector<std::uint64_t>& previousToCurrent, TrackerDebug* debug) = 0;
    virtual void detect(const TrackerInput& input, const std::vector<Feature>& currentFeatures,
        std::vector<Feature>& newFeatures, int minDistance, TrackerDebug* debug) = 0;
};

}  // namespace tracker

#endif
