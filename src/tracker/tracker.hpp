// The optical-flow feature tracker as the odometry calls it once per frame
// set, and the records that pass between them: the flow predictor, the pose
// prior and the per-call input.
//
// Overlap rectangles (`tracker::OverlapRect`, frame_set_config.hpp) name two
// VIO frame indices: `from` is the first index, `to` the second, and the
// region lies in frame `to`'s image. The tracker control makes one from each
// record of `tracker::findFrameOverlaps` (viewer position -> `from`, other
// position -> `to`).
#ifndef QUORVANE_TRACKER_TRACKER_HPP
#define QUORVANE_TRACKER_TRACKER_HPP

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame_set_config.hpp"
#include "tracker/tracker_debug.hpp"

namespace tracker {

class Frame;
class FrameSet;

// Predicts where `points` (pixels of frame `from`, one track id each) lie in
// frame `to`, from the filter's motion, writing one point per input point to
// `predicted`. The two ints name the kind of step: (1, 0) from the previous
// frame set of the same camera, (0, 0) from another camera of the same frame
// set. A point the predictor cannot place is predicted where it is.
using FlowPredictor =
    std::function<void(const std::vector<Feature::Point>& points, const std::vector<std::int32_t>& trackIds,
        const Frame* from, const Frame* to, int fromPrevious, int toPrevious, std::vector<Feature::Point>& predicted)>;

// The filter's poses of the primary camera (camera-to-world, 4x4) at the
// previous and at the current frame set.
struct CameraPosePrior {
    Eigen::Matrix4d previousCameraToWorld = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d currentCameraToWorld = Eigen::Matrix4d::Identity();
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

class Tracker {
public:
    // What the tracker control hands the tracker for one frame set. The
    // pointers are not owned and need only live during `process`.
    struct Input {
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

    virtual ~Tracker() = default;

    // Tracks one frame set: `output` is cleared and receives the tracks that
    // survived it, with their ages. The first call after construction or
    // reset only records history and leaves `output` untouched, as does a
    // frame set that fits no tracking variant.
    virtual void process(const Input& input, std::vector<Feature>& output) = 0;
    // Flags a track; it is dropped at the start of the next `process`.
    virtual void removeTrack(std::int32_t id) = 0;
    // Not owned; null detaches.
    virtual void setVisualizer(TrackerVisualizer* visualizer) = 0;
    // Forgets everything tracked; track ids start again at 1. The random
    // generator is not reseeded.
    virtual void reset() = 0;

    // The parameter record is not owned and must outlive the tracker.
    static std::unique_ptr<Tracker> build(const odometry::Parameters& parameters);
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
    virtual void track(const Tracker::Input& input, const std::shared_ptr<FrameSet>& previousFrameSet,
        const std::vector<Feature>& previousFeatures, std::vector<Feature>& features,
        std::vector<std::uint64_t>& previousToCurrent, TrackerDebug* debug) = 0;
    virtual void detect(const Tracker::Input& input, const std::vector<Feature>& currentFeatures,
        std::vector<Feature>& newFeatures, int minDistance, TrackerDebug* debug) = 0;
};

}  // namespace tracker

#endif
