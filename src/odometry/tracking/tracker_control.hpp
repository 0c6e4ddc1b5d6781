// Between a back end and the feature tracker: once per frame set the tracker
// control picks and lazily builds the tracker that suits the frame set (the
// optical-flow tracker, or the descriptor tracker for frames that carry ORB
// or FREAK descriptors), hands it a predictor that asks the filter where each
// feature should appear, returns the tracker's features and decides visual
// stationarity from how far the tracked bearings moved since a reference
// frame.
#ifndef QUORVANE_ODOMETRY_TRACKING_TRACKER_CONTROL_HPP
#define QUORVANE_ODOMETRY_TRACKING_TRACKER_CONTROL_HPP

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "odometry/debug/debug_publisher.hpp"
#include "odometry/filter/vio_adapter.hpp"
#include "odometry/tracks/frame_visualization.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/records/descriptor_store.hpp"
#include "tracker/records/feature.hpp"
#include "tracker/tracker.hpp"
#include "tracker/variants/descriptor_tracker.hpp"

namespace odometry {

class TrackerControl {
public:
    struct Input {
        // When present, the predictor puts points below the camera on a
        // horizontal plane this far below it.
        std::optional<double> groundDistance;
        // The frame set's visualisation record; null when visualisation is
        // off. Receives the overlap list and the output features.
        FrameVisualization* visualization = nullptr;
    };

    struct Output {
        std::vector<tracker::Feature> features;
        // The descriptor tracker's observations of `features` (entry k of
        // feature k); empty after the optical-flow tracker.
        tracker::TrackDescriptorStore descriptorObservations;
        // 0 stationary, 1 undecided, 2 moving.
        std::int32_t visualStationarity = 1;
        // At least visualStationarySeconds since the last frame whose verdict
        // was not 0.
        bool stationary = false;
        // Input time of this frame set minus that of the previous call's; 0
        // on the first call.
        double frameTimeDelta = 0;
    };

    // How the control makes its trackers; empty factories give the engine's
    // own: tracker::Tracker::build and tracker::DescriptorTracker::build with
    // bucketed culling.
    struct TrackerFactories {
        std::function<std::unique_ptr<tracker::Tracker>(const Parameters&)> opticalFlow;
        std::function<std::unique_ptr<tracker::DescriptorTracker>(
            tracker::FrameDescriptorKind, const std::vector<tracker::OverlapRect>&, const Parameters&)>
            descriptor;
    };

    virtual ~TrackerControl() = default;

    // Tracks one frame set; `vioFrames` is its FrameSet::getVioFrames list,
    // which the trackers use too. The predictor handed to the tracker reads
    // `callbacks` and is valid only during this call. Errors: a feature
    // camera index past the VIO frames, an empty VIO frame list with
    // useStereoUpright2p, a predictor call with fewer ids than points
    // (std::out_of_range).
    virtual void apply(const OpticalFlowPredictorCallbacks& callbacks, std::shared_ptr<tracker::FrameSet> frameSet,
        const tracker::FrameSet::FrameList& vioFrames, const Input& input, Output& output) = 0;
    // Forwards to the optical-flow tracker when it exists.
    virtual void removeTrack(int trackId) = 0;
    // Forgets the reference bearings: the next `apply` is undecided (1) and
    // its frame becomes the reference.
    virtual void resetStationarity() = 0;
    // Drops the per-track cache kept between frames (the reference
    // bearings), after the track store forgot a frozen camera's tracks.
    virtual void clearCache() = 0;
    // Not owned; handed to every tracker, now and when built later.
    virtual void setDebugPublisher(DebugPublisher* publisher) = 0;

    // The parameter record is not owned and must outlive the control. The
    // descriptor kind the parameters configure (computeOrbDescriptors,
    // computeFreakDescriptors, recordedFreakDescriptors) is checked here, so
    // an unknown kind never reaches the processing thread.
    static std::unique_ptr<TrackerControl> build(const Parameters& parameters, TrackerFactories factories = {});
    static std::unique_ptr<TrackerControl> build(const Parameters&&, TrackerFactories factories = {}) = delete;
};

// The descriptor kind the frame-set layouts get from the parameters.
tracker::FrameDescriptorKind configuredDescriptorKind(const Parameters& parameters);

}  // namespace odometry

#endif
