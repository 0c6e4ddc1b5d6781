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

#include "odometry/geometry/projection_rows.hpp"
#include "odometry/geometry/track_geometry.hpp"
#include "odometry/visual_update/track_sampler.hpp"
#include "odometry/visual_update/visual_update.hpp"
#include "tracker/dynamic_threshold.hpp"
#include "tracker/frame.hpp"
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
    explicit VisualUpdateImplementation(const Parameters& parameters);

    void setVisualizer(VisualUpdateVisualizer* visualizer) override { visualizer_ = visualizer; }
    int vpsUpdate(EKF& ekf, TrackStore& trackStore, const std::vector<const tracker::Frame*>& frames,
        const VpsSample& sample, FrameVisualization* visualization) override;
    void trackUpdate(EKF& ekf, TrackStore& trackStore, const std::vector<const tracker::Frame*>& frames,
        const std::vector<tracker::Feature>& features, const std::vector<SlamMapPoint>& mapPoints,
        const std::unordered_map<int, int>& trackToMapPoint, std::vector<VisualUpdatePoint>& points, bool isKeyFrame,
        bool isTracking, const util::Optional<double>& samplingReference, const std::vector<std::uint64_t>& candidates,
        VisualUpdateSummary& summary, FrameVisualization* visualization) override;
    void auxiliaryUpdate(EKF& ekf, TrackStore& trackStore, const std::vector<const tracker::Frame*>& frames,
        const slam::Slam::Result& result, const std::vector<SlamKeyFrameMatch>& matches) override;
    const VisualUpdateStatistics& statistics() const override { return statistics_; }

private:
    // Track update helpers.
    bool isFarStereo(
        const EKF& ekf, TrackStore& trackStore, const std::vector<const tracker::Frame*>& frames, std::int32_t trackId);
    void applyBatch(EKF& ekf, double deviation);
    void refreshInverseDepth(const EKF& ekf, TrackStore& trackStore, const std::vector<const tracker::Frame*>& frames,
        std::int32_t trackId, const Eigen::Vector3d& point);

    // SLAM feedback helpers.
    int mapPointUpdate(EKF& ekf, const std::vector<const tracker::Frame*>& frames, const slam::Slam::Result& result,
        const std::vector<SlamKeyFrameMatch>& matches, int mode);
    void moveOntoKeyFrame(EKF& ekf, const std::vector<const tracker::Frame*>& frames, const slam::Slam::Result& result,
        const std::vector<SlamKeyFrameMatch>& matches);
    void poseTrailUpdate(EKF& ekf, const std::vector<const tracker::Frame*>& frames, const slam::Slam::Result& result,
        const std::vector<SlamKeyFrameMatch>& matches, int mode);

    // Rows of a known point (no derivatives of the point) against the
    // workspace observations and camera poses; 0 on success.
    int knownPointRows(const EKF& ekf, const Eigen::Vector3d& point);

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
    Eigen::VectorXd predicted_;
    Eigen::VectorXd measured_;
    Eigen::MatrixXd batchJacobian_;
    Eigen::VectorXd batchPredicted_;
    Eigen::VectorXd batchMeasured_;
    Eigen::Index batchRows_ = 0;
    Eigen::VectorXd stateBeforeFlush_;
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
