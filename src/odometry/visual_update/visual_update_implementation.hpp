// The one implementation of odometry::VisualUpdate, shared by its source
// files (track update, VPS update, SLAM feedback). Not part of the interface.
#ifndef QUORVANE_ODOMETRY_VISUAL_UPDATE_VISUAL_UPDATE_IMPLEMENTATION_HPP
#define QUORVANE_ODOMETRY_VISUAL_UPDATE_VISUAL_UPDATE_IMPLEMENTATION_HPP

#include <map>
#include <memory>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "odometry/filter/factored_jacobian.hpp"
#include "odometry/geometry/projection_rows.hpp"
#include "odometry/geometry/track_geometry.hpp"
#include "odometry/visual_update/track_sampler.hpp"
#include "odometry/visual_update/update_batch.hpp"
#include "odometry/visual_update/visual_update.hpp"
#include "tracker/detection/dynamic_threshold.hpp"
#include "tracker/frames/frame.hpp"
#include "util/error.hpp"

namespace odometry {

// The first frame that has a camera; its focal length scales the pixel
// parameters.
inline const tracker::Frame* firstFrameWithCamera(const std::vector<const tracker::Frame*>& frames) {
    for (const tracker::Frame* frame : frames) {
        if (frame && frame->camera) return frame;
    }
    return nullptr;
}

class VisualUpdateImplementation : public VisualUpdate {
public:
    // Keeps a reference to `parameters`, which must outlive the update.
    explicit VisualUpdateImplementation(const Parameters& parameters);
    explicit VisualUpdateImplementation(const Parameters&&) = delete;

    void setVisualizer(VisualUpdateVisualizer* visualizer) override { visualizer_ = visualizer; }
    VpsResult vpsUpdate(EKF& ekf, TrackStore& trackStore, const std::vector<const tracker::Frame*>& frames,
        const VpsSample& sample, FrameVisualization* visualization) override;
    void trackUpdate(
        EKF& ekf, TrackStore& trackStore, const TrackUpdateRequest& request, VisualUpdateSummary& summary) override;
    void auxiliaryUpdate(EKF& ekf, TrackStore& trackStore, const std::vector<const tracker::Frame*>& frames,
        const slam::Slam::Result& result, const std::vector<SlamKeyFrameMatch>& matches) override;
    const VisualUpdateStatistics& statistics() const override { return statistics_; }

private:
    // What the track update keeps for the frame set: the request, the
    // deviations and gates (in normalised units; the test deviation and the
    // RMS gate grow with every rejection) and the counts the stop rule
    // reads.
    struct TrackUpdateFrame {
        const TrackUpdateRequest* request = nullptr;
        double rmsGate = 0;
        double testDeviation = 0;
        double updateDeviation = 0;
        int stateSize = 0;
        bool batching = false;
        bool useMapPoints = false;
        int triangulated = 0;
    };
    // One track on its way through the stages.
    struct TrackWork {
        std::uint64_t featureIndex = 0;
        const tracker::Feature* feature = nullptr;
        std::int32_t id = -1;
        // Selection: the track's filter point slot (-1: none), its map point
        // (-1: none), the observation-selection result and the selected
        // frame count.
        int slot = -1;
        int mapIndex = -1;
        bool knownPoint = false;
        bool stereo = false;
        ObservationSelection selection = SELECTION_STEREO_PAIRS;
        int selectedFrames = 0;
        // Measurement: the geometry and row results.
        std::uint8_t geometryStatus = GEOMETRY_SUCCESS;
        ProjectionRowsResult rowsResult = ROWS_NOT_FINITE;
        // Gate: the test result; accepted or failed.
        GateResult testResult = GATE_NOT_TESTED;
        bool accepted = false;
        bool failed = false;
        VisualUpdatePoint report;
    };

    // The stages of trackUpdate.
    // The frame's track order, deviations and batch.
    void beginTrackUpdate(EKF& ekf, TrackStore& trackStore, const TrackUpdateRequest& request);
    // The track's kind of point and its observations; false when the track
    // is skipped.
    bool selectTrack(EKF& ekf, TrackStore& trackStore, TrackWork& work);
    // The track's point (triangulated or known) and its projection rows.
    void measureTrack(EKF& ekf, TrackStore& trackStore, TrackWork& work, VisualUpdateSummary& summary);
    // The chi-squared and RMS gate; true when the track is accepted. A
    // rejection grows the test deviation and the RMS gate.
    bool gateTrack(EKF& ekf, TrackWork& work);
    // An accepted track into a free filter point slot, the batch or the
    // filter; its observations are marked used.
    void applyTrack(EKF& ekf, TrackStore& trackStore, TrackWork& work, VisualUpdateSummary& summary);
    // The rejected-track set, the display record and the statistics.
    void recordTrack(const TrackWork& work, VisualUpdateSummary& summary);
    // The stop rule: enough tracks updated or triangulated.
    bool trackLimitReached(const VisualUpdateSummary& summary) const;
    // The last batch, the dynamic threshold and the covariance's symmetry.
    void endTrackUpdate(EKF& ekf, const VisualUpdateSummary& summary);

    // Track update helpers.
    bool isFarStereo(
        const EKF& ekf, TrackStore& trackStore, const std::vector<const tracker::Frame*>& frames, std::int32_t trackId);
    void refreshInverseDepth(const EKF& ekf, TrackStore& trackStore, const std::vector<const tracker::Frame*>& frames,
        std::int32_t trackId, const Eigen::Vector3d& point);

    // VPS update stages: the display records of the sample's usable points
    // (in the shuffled order) with their predictions before the update; the
    // points measured, gated and applied (the applied count); the
    // predictions after the update.
    void recordVpsPoints(const EKF& ekf, const std::vector<const tracker::Frame*>& frames, const VpsSample& sample,
        int frameIndex, FrameVisualization& visualization) const;
    int applyVpsPoints(EKF& ekf, const std::vector<const tracker::Frame*>& frames, const VpsSample& sample,
        int frameIndex, double focalLength, FrameVisualization* visualization, std::size_t firstRecord);
    void recordVpsPredictionsAfter(const EKF& ekf, const std::vector<const tracker::Frame*>& frames,
        const VpsSample& sample, int frameIndex, FrameVisualization& visualization, std::size_t firstRecord) const;

    // SLAM feedback helpers.
    int mapPointUpdate(EKF& ekf, const std::vector<const tracker::Frame*>& frames, const slam::Slam::Result& result,
        const std::vector<SlamKeyFrameMatch>& matches, int mode);
    void moveOntoKeyFrame(EKF& ekf, const std::vector<const tracker::Frame*>& frames, const slam::Slam::Result& result,
        const std::vector<SlamKeyFrameMatch>& matches);
    void poseTrailUpdate(EKF& ekf, const std::vector<const tracker::Frame*>& frames, const slam::Slam::Result& result,
        const std::vector<SlamKeyFrameMatch>& matches, int mode);

    // Rows of a known point (no derivatives of the point) against the
    // workspace observations and camera poses.
    ProjectionRowsResult knownPointRows(const EKF& ekf, const Eigen::Vector3d& point);

    const Parameters& parameters_;
    TrackGeometry geometry_;
    std::unique_ptr<TrackSampler> sampler_;
    std::unique_ptr<tracker::DynamicThreshold> dynamicThreshold_;
    std::mt19937 generator_;
    VisualUpdateStatistics statistics_;
    VisualUpdateVisualizer* visualizer_ = nullptr;
    std::set<std::int32_t> rejectedTracks_;

    // Workspace, reused from call to call.
    std::map<int, int> pointSlotMap_;
    std::vector<std::uint64_t> order_;
    ObservationList observations_;
    std::vector<Eigen::Vector2d> coordinates_;
    std::vector<Eigen::Vector2d> velocities_;
    std::vector<ObservationCameraPose> cameraPoses_;
    VisualTrack track_;
    TrackGeometryResult geometryResult_;
    Eigen::MatrixXd jacobian_;
    // jacobian_ in factored form (the track update's rows).
    FactoredJacobian factors_;
    Eigen::VectorXd predicted_;
    Eigen::VectorXd measured_;
    TrackUpdateFrame frame_;
    UpdateBatch batch_;
    std::vector<std::size_t> pointOrder_;
    std::unordered_map<std::uint64_t, std::size_t> keyFrameToMatch_;
    std::vector<EKF::TrailPoseMeasurement> poseConstraints_;
    std::vector<std::pair<const slam::Slam::Result::KeyFrame*, int>> poseKeyFrames_;

    util::WarningThrottle noPointsThrottle_;
    util::WarningThrottle tooOldThrottle_;
    util::WarningThrottle cameraIndexThrottle_;
    util::WarningThrottle depthThrottle_;
};

}  // namespace odometry

#endif
