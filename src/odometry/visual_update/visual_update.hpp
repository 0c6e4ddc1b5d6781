// The visual update of the odometry's filter: feature tracks, VPS samples and
// SLAM results turned into measurement updates of odometry::EKF.
//
// Image measurements are normalised image coordinates; pixel-valued
// parameters are divided by the focal length of the first camera. Deviations
// handed to the filter's isotropic operations are physical (the filter
// applies its noise scale).
//
// One object per EKF session, used only by its processing thread.
#ifndef QUORVANE_ODOMETRY_VISUAL_UPDATE_VISUAL_UPDATE_HPP
#define QUORVANE_ODOMETRY_VISUAL_UPDATE_VISUAL_UPDATE_HPP

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "odometry/debug/visual_update_visualizer.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/input/vps_sample.hpp"
#include "odometry/tracks/frame_visualization.hpp"
#include "odometry/tracks/track_store.hpp"
#include "odometry/visual_update/visual_update_statistics.hpp"
#include "parameters/parameters.hpp"
#include "slam/slam.hpp"
#include "tracker/frames/frame.hpp"
#include "tracker/records/feature.hpp"
#include "util/optional.hpp"

namespace odometry {

// One track as the track update used it.
struct VisualUpdatePoint {
    enum Kind : int { NONE = 0, TRIANGULATED = 1, FILTER_POINT = 2, MAP_POINT = 3, REJECTED = 4 };

    std::int32_t trackId = -1;
    int kind = NONE;
    float pixel[2] = {-1, -1};                           // the feature's first pixel
    Eigen::Vector3d position = Eigen::Vector3d::Zero();  // world point used by the update
};

// A trail frame that has a SLAM key frame (the SLAM handler's matched list).
struct SlamKeyFrameMatch {
    int trackStoreIndex = 0;          // trail index of the track store (0: current frame)
    std::uint64_t keyFrameIndex = 0;  // index into the SLAM result's key frames
    std::int32_t frameId = -1;
};

// The map-point record of the SLAM handler's list (its position is read).
using SlamMapPoint = slam::Slam::Result::MapPoint;

// What a VPS update did.
enum VpsResult : int {
    VPS_APPLIED = 0,            // some point was applied
    VPS_NOTHING_APPLIED = 1,    // none was, or the sample has no points
    VPS_NO_MATCHING_FRAME = 2,  // no trail frame lies within 0.2 s of the sample
    VPS_NO_CAMERA = 3,          // no frame has a camera
};

// "APPLIED", "NOTHING_APPLIED", "NO_MATCHING_FRAME", "NO_CAMERA"; "?" for a
// value without a name.
const char* toString(VpsResult result);

// What one track update is asked to do, for the newest frame set.
struct TrackUpdateRequest {
    // The frame set's odometry frames by camera index (null entries
    // allowed).
    const std::vector<const tracker::Frame*>& frames;
    // The tracker's output and the indices of the features that got an
    // observation in frame 0 of the track store (the initial order).
    const std::vector<tracker::Feature>& features;
    const std::vector<std::uint64_t>& candidates;
    // SLAM map points and the track id to map-point index lookup (used with
    // useSlamInOdometry and slamFeedbackMode 3).
    const std::vector<SlamMapPoint>& mapPoints;
    const std::unordered_map<int, int>& trackToMapPoint;
    // Otherwise only tracks with a known point are measured.
    bool isKeyFrame = true;
    // Tracks may move into free filter point slots.
    bool isTracking = true;
    // The track sampler's reference (method 2).
    util::Optional<double> samplingReference = {};
    // One display record per measured track; may be null.
    FrameVisualization* visualization = nullptr;
};

// What one track update did.
struct VisualUpdateSummary {
    // Tracks that reached the measurement stage (not those whose camera
    // frame is missing).
    int attempted = 0;
    int updated = 0;  // tracks applied or moved into a filter point slot
    // Feature indices of updated tracks that had no known point.
    std::vector<std::uint64_t> newTrackFeatures;
    // Track ids added to the rejected-track set in this call.
    std::vector<std::int32_t> rejectedTrackIds;
    // One report per used track of camera 0.
    std::vector<VisualUpdatePoint> points;

    // Empties the record, keeping the lists' storage.
    void reset() {
        attempted = 0;
        updated = 0;
        newTrackFeatures.clear();
        rejectedTrackIds.clear();
        points.clear();
    }
};

class VisualUpdate {
public:
    virtual ~VisualUpdate();

    // Not owned; may be null (the session passes its debug publisher). Only
    // the SLAM pose-trail feedback draws.
    virtual void setVisualizer(VisualUpdateVisualizer* visualizer) = 0;

    // Applies one VPS sample against the trail frame nearest its time (see
    // VpsResult). Points with a bad camera index, a missing frame, a ray
    // with z <= 0 or a non-finite ray, world position or variance are
    // skipped.
    virtual VpsResult vpsUpdate(EKF& ekf, TrackStore& trackStore, const std::vector<const tracker::Frame*>& frames,
        const VpsSample& sample, FrameVisualization* visualization) = 0;

    // Corrects the filter with the tracks of the newest frame set, after the
    // tracker's output is in frame 0 of the track store and before the frame
    // is pushed into the trail. Each track in the sampler's order is
    // selected (its observations), measured (its point and projection
    // rows), gated and applied (one by one or in batches). `summary` is
    // reset first. "No frames to compute visual scaling factor." when no
    // frame of the request has a camera; index and key look-ups the
    // caller's data guarantees throw when violated.
    virtual void trackUpdate(
        EKF& ekf, TrackStore& trackStore, const TrackUpdateRequest& request, VisualUpdateSummary& summary) = 0;

    // SLAM feedback by slamFeedbackMode: 4 map points into free filter point
    // slots, 1 and 2 map points measured against the trail (when none is
    // applied, the filter moves onto the first matched key frame's
    // position), 5 and 6 the key-frame poses as a pose-trail constraint.
    // Nothing happens for a result that is not localised.
    virtual void auxiliaryUpdate(EKF& ekf, TrackStore& trackStore, const std::vector<const tracker::Frame*>& frames,
        const slam::Slam::Result& result, const std::vector<SlamKeyFrameMatch>& matches) = 0;

    // The outcome counts of the track updates (visualUpdateStatistics).
    virtual const VisualUpdateStatistics& statistics() const = 0;

    // Keeps a reference to `parameters`, which must outlive the object.
    // Throws std::invalid_argument naming the key for values that would
    // fail during an update: maxSlamPointUpdates < 1, trackSamplingMethod
    // outside 0..3, visualObservationSelection outside 0..2,
    // vpsNominalPointCount < 1, a negative or non-finite
    // visualUpdateBatchRatio.
    static std::unique_ptr<VisualUpdate> build(const Parameters& parameters);
    static std::unique_ptr<VisualUpdate> build(const Parameters&&) = delete;
};

// The filter's isotropic chi-squared test for any number of rows. Up to 200
// rows it is EKF::isotropicChiSquaredTest; beyond its quantile table the RMS
// gate runs on all rows and the chi-squared test on consecutive blocks of at
// most 200 rows (whole observations), the first failing block deciding.
// With factors (H's factored form) a test of up to 200 rows is
// EKF::factoredChiSquaredTest.
GateResult isotropicGate(EKF& ekf, const EKF::MatrixRef& H, const EKF::VectorRef& predicted,
    const EKF::VectorRef& measured, double sigma, double maxRms, const FactoredJacobian* factors = nullptr);

}  // namespace odometry

#endif
