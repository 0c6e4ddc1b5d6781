// Tracking of features that arrive with binary descriptors attached to each
// camera frame (ORB: 32 bytes, FREAK: 64 bytes), instead of following image
// patches by optical flow.
//
// Per frame set: each camera's new features are matched against the same
// camera's features of the previous frame set (temporal matching), unmatched
// features start new tracks, features are matched between overlapping cameras
// (stereo matching), tracks are rejected by the tracker masks and the
// geometric outlier check, the number of tracks is capped (culling), and one
// Feature per live track is output with the descriptors of its observations.
// Matching searches an image grid around the position the motion predictor
// expects, scores candidates by normalised Hamming distance with optional
// pixel-distance and scale penalties, and resolves them one-to-one, best
// first.
#ifndef QUORVANE_TRACKER_VARIANTS_DESCRIPTOR_TRACKER_HPP
#define QUORVANE_TRACKER_VARIANTS_DESCRIPTOR_TRACKER_HPP

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "parameters/parameters.hpp"
#include "tracker/frames/frame_set_config.hpp"
#include "tracker/records/descriptor_store.hpp"
#include "tracker/records/feature.hpp"
#include "tracker/records/tracker_debug.hpp"
#include "tracker/variants/tracker_variant.hpp"

namespace tracker {

class Frame;

class DescriptorTracker {
public:
    struct Output {
        std::vector<Feature> features;
        // Entry k holds the observations of features[k].
        TrackDescriptorStore descriptors;
    };

    // Geometric outlier rejection of the tracks continued into the current
    // frame set: previous[i] is the record of the previous frame set whose
    // continuation is current[previousToCurrent[i]]; outliers get status 4 in
    // `current`. The frame lists are indexed by camera; only the two frame
    // indices of each overlap are used. This is the shape of the tracker's
    // RANSAC pipeline run without a pose prior.
    using OutlierRejection = std::function<void(const std::vector<Feature>& previous, std::vector<Feature>& current,
        const std::vector<std::uint64_t>& previousToCurrent, const std::vector<const Frame*>& previousFrames,
        const std::vector<const Frame*>& currentFrames, const std::vector<OverlapRect>& overlaps)>;
    // Makes the rejection on the first frame set that has continued tracks.
    using OutlierRejectionFactory = std::function<OutlierRejection(const odometry::Parameters& parameters)>;

    virtual ~DescriptorTracker() = default;

    // Processes one frame set. `frames` are its VIO frames (the position is
    // the camera index used in the output; a null entry contributes no
    // features), `frameNumber` its running number, `debug` its debug record
    // or null. Features outside their frame's image or not unprojectable by
    // its camera are dropped. Calling an empty predictor throws
    // std::bad_function_call; a predictor that returns another number of
    // points than it was given throws. A descriptorTrackedCameraCount above
    // the number of frames throws std::out_of_range.
    virtual void track(const std::vector<const Frame*>& frames, const FlowPredictor& predictor,
        std::int32_t frameNumber, Output& output, TrackerDebug* debug) = 0;
    // Stores the sink (not owned; null: none). With visualizeTrackerFeatures
    // set it receives the tracks of every frame set through
    // descriptorTrackFeatures.
    virtual void setVisualizer(TrackerVisualizer* visualizer) = 0;

    // Kind 1 gives the ORB tracker, kind 2 the FREAK tracker; any other kind
    // throws "Quorvane error: Unknown FrameDescriptorKind.". The odometry
    // passes bucketedCulling = true (track budget descriptorMaxTracks), SLAM
    // map-point creation false (slamDescriptorMaxTracks). Without an outlier
    // rejection factory the tracker's RANSAC pipeline (no pose prior) checks
    // the continued tracks. The parameter record must outlive the tracker.
    static std::unique_ptr<DescriptorTracker> build(FrameDescriptorKind kind, bool bucketedCulling,
        const std::vector<OverlapRect>& overlaps, const odometry::Parameters& parameters,
        OutlierRejectionFactory makeOutlierRejection = nullptr);
    static std::unique_ptr<DescriptorTracker> build(FrameDescriptorKind kind, bool bucketedCulling,
        const std::vector<OverlapRect>& overlaps, const odometry::Parameters&&,
        OutlierRejectionFactory makeOutlierRejection = nullptr) = delete;

    // The home and second observation of a store entry as views into the
    // store; absent sides are empty. Throws std::out_of_range for an entry or
    // record beyond the store.
    static std::pair<std::optional<DescriptorObservationView>, std::optional<DescriptorObservationView>>
    observationPairAt(const TrackDescriptorStore& store, std::uint64_t entry) {
        return store.observationPairAt(entry);
    }
};

}  // namespace tracker

#endif
