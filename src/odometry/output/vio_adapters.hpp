// The back ends' views of their state (odometry/vio_adapter.hpp): over the EKF
// session's filter and track store, over the optimiser's last output, and a
// predictor that predicts nothing.
//
// Used on the thread that processes synced samples only; no locks.
#ifndef QUORVANE_ODOMETRY_OUTPUT_VIO_ADAPTERS_HPP
#define QUORVANE_ODOMETRY_OUTPUT_VIO_ADAPTERS_HPP

#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "odometry/filter/vio_adapter.hpp"
#include "odometry/output/odometry_output.hpp"

namespace odometry {

class EKF;
class TrackStore;
struct Parameters;

// Reads the filter and the track store as they are at each call. Trail index
// i (−1: the current pose) is filter trail pose i and track-store entry i + 1.
//
// Track points: the newest stored stereo point of the track (track-store
// entries from the newest on), or, when triangulation is allowed, the
// two-view triangulation of the track's newest and oldest observations; in
// the camera of the observation, turned into the world with the camera poses
// prepared by the last prepareFrame. A point is refused when it is nearer
// than the minimum range or farther than the maximum range (a bound of 0 or
// less is off), and a triangulated one also when nearer than the minimum
// distance or not in front of the newer camera. prepareFrame prepares, for
// every camera whose frame is present (not null), its world pose at every
// track-store entry from the filter's trail, for the track points asked until
// the next call.
class EKFVioAdapter : public VioAdapter {
public:
    // Neither is owned; both must outlive the adapter.
    static std::unique_ptr<EKFVioAdapter> build(const EKF& ekf, const TrackStore& trackStore);
};

// Reads a copy of the optimiser's last output (its lists shared, not copied):
// tracking while its status is TRACKING; its pose trail newest first, the output's
// own pose answering for index −1 and for any index while the trail is empty;
// track points from its point cloud. A trail second time is the internal
// check "Quorvane error: x:69" (the optimiser keeps none).
class AftVioAdapter : public VioAdapter {
public:
    static std::unique_ptr<AftVioAdapter> build(const Parameters& parameters);

    // Takes over `output` and indexes its point cloud by track id (entries
    // with a negative id are left out; a repeated id keeps the last entry).
    virtual void setOutput(const Output& output) = 0;
    // The trail becomes the last estimated pose alone, and the current pose
    // the prediction (position, world-to-IMU orientation) at time t: the
    // previous camera pose then answers for the last estimate and the camera
    // pose for the prediction.
    virtual void predict(double t, const Eigen::Vector3d& position, const Eigen::Vector4d& orientation) = 0;
};

// Not tracking: identity camera poses and no track points.
std::unique_ptr<OpticalFlowPredictorCallbacks> buildDisabledOpticalFlowPredictor();

// The adapters' lookupTrackPoint: trackPoint with minimum distance and range
// `minVisualPointDistance`, maximum range `maxVisualPointDistance`, and
// two-view triangulation only without stereo input (`useStereo`) and unless
// `noTriangulation`.
bool lookupTrackPoint(const OpticalFlowPredictorCallbacks& callbacks, int trackId, const Parameters& parameters,
    bool noTriangulation, Eigen::Vector3d& p_world);

// The nearest trail pose by scanning the adapter's trail (indices 0 ..
// trailSize() − 1, the first of equal differences winning): not found (index
// 0) when the nearest is the oldest pose and t lies before it, or when
// maxDifference > 0 and the nearest lies farther than that from t. An empty
// trail gives (true, 0) unless maxDifference rules index 0 out.
std::pair<bool, int> scanNearestTrailPose(const VioAdapter& adapter, double t, double maxDifference);

}  // namespace odometry

#endif
