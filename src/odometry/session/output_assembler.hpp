// The EKF session's outputs: the filter's state at a time (in SLAM
// coordinates with SLAM), the past frames' poses, the motion between them,
// the tracking status, and a frame output's point cloud. Owns the pose-trail
// pool and the work buffers of the move into SLAM coordinates.
//
// Used on the thread that processes synced samples; no locks.
#ifndef QUORVANE_ODOMETRY_SESSION_OUTPUT_ASSEMBLER_HPP
#define QUORVANE_ODOMETRY_SESSION_OUTPUT_ASSEMBLER_HPP

#include <memory>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "odometry/filter/ekf.hpp"
#include "odometry/output/coordinate_transformer.hpp"
#include "odometry/output/odometry_output.hpp"
#include "odometry/session/session_context.hpp"
#include "odometry/slam_handoff/slam_handler.hpp"
#include "odometry/tracks/track_store.hpp"
#include "parameters/parameters.hpp"
#include "util/allocator.hpp"

namespace odometry {

// The SLAM hand-off's map points in odometry coordinates (the visual
// update's record), and the track id to map-point index lookup.
using SlamMapPoints = std::vector<SlamMapPoint>;
using TrackToMapPoint = std::unordered_map<int, int>;

// Fills `cloud` with the points of a frame output. Without SLAM map points
// (`slam` false): the visual update's points. With them: every map point in
// order, except those whose track the two newest track-store entries hold
// with a non-zero tag (kind 3; id the track id, or minus the map point id for
// a map point without a track; the track's pixel in those entries, else
// (−1, −1)), then the visual update's points of tracks without a map point;
// all written in SLAM coordinates by slamFromOdometry.
void fillOutputPointCloud(Output::PointList& cloud, const Output::PointList& pointList, bool slam,
    const SlamMapPoints& mapPoints, const TrackToMapPoint& trackToMapPoint, const TrackStore& trackStore,
    const Eigen::Matrix4d& slamFromOdometry);

class OutputAssembler {
public:
    // Nothing is owned; everything must outlive the assembler. The
    // transformer and the SLAM handler are null without SLAM.
    OutputAssembler(const Parameters& parameters, SessionContext& context, const EKF& ekf, const TrackStore& trackStore,
        CoordinateTransformer* transformer, const SlamHandler* slamHandler);
    OutputAssembler(const Parameters&&, SessionContext& context, const EKF& ekf, const TrackStore& trackStore,
        CoordinateTransformer* transformer, const SlamHandler* slamHandler) = delete;

    // Fills `out` for time t from the filter's current state; with
    // `interpolate` and t before the filter's time, the pose between the
    // trail poses around t. `initialized`: the session completed a global
    // initialisation.
    void outputAtTime(double t, Output& out, bool interpolate, bool initialized);
    // The pooled point cloud of a frame output (see fillOutputPointCloud).
    std::shared_ptr<Output::PointList> pointCloud(
        const Output::PointList& pointList, const SlamMapPoints& mapPoints, const TrackToMapPoint& trackToMapPoint);

private:
    // The filter the output reads: the session's, or its state moved into
    // SLAM coordinates in the transformer's filter.
    const EKF& sourceFilter();
    util::Allocator<Output::PoseTrail>& poseTrailPool();
    // The past frames' poses, newest first.
    void addPoseTrail(Output& out);
    // The angular velocity, and with `interpolate` the pose at t.
    void addMotion(double t, Output& out, bool interpolate);
    // Between the newest trail pose older than t and the pose after it
    // (`now`: the filter's time).
    void interpolatePose(double t, double now, Output& out);
    // The tracking status, stationarity and readiness of the global output.
    void addStatus(Output& out, bool initialized);

    const Parameters& parameters_;
    SessionContext& context_;
    const EKF& ekf_;
    const TrackStore& trackStore_;
    CoordinateTransformer* transformer_;  // with useSlam
    const SlamHandler* slamHandler_;      // with useSlam
    util::Allocator<Output::PoseTrail> poseTrailPool_;
    // Work buffers of the move into SLAM coordinates.
    Eigen::VectorXd inertialMean_;
    Eigen::MatrixXd inertialCovariance_;
};

}  // namespace odometry

#endif
