// Inside the EKF session: its context, its private members and the steps of
// its work, shared by the session's source files; tests see inside through
// SessionProbe.
#ifndef QUORVANE_ODOMETRY_SESSION_SESSION_IMPLEMENTATION_HPP
#define QUORVANE_ODOMETRY_SESSION_SESSION_IMPLEMENTATION_HPP

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <unordered_map>

#include <Eigen/Core>

#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_update_uncertainty.hpp"
#include "odometry/init/ekf_init.hpp"
#include "odometry/init/vio_init.hpp"
#include "odometry/output/coordinate_transformer.hpp"
#include "odometry/output/output.hpp"
#include "odometry/output/tracking_quality.hpp"
#include "odometry/output/vio_adapters.hpp"
#include "odometry/sensors/accelerometer_stationarity.hpp"
#include "odometry/sensors/barometer.hpp"
#include "odometry/sensors/external_pose_state.hpp"
#include "odometry/sensors/heading_state.hpp"
#include "odometry/sensors/velocity_generator.hpp"
#include "odometry/session/session.hpp"
#include "odometry/slam_handoff/slam_handler.hpp"
#include "odometry/tracking/duplicate_frame_check.hpp"
#include "odometry/tracking/point_cloud_handler.hpp"
#include "odometry/tracking/tracker_control.hpp"
#include "odometry/tracks/track_store.hpp"
#include "odometry/tracks/tracker_output.hpp"
#include "odometry/tracks/trail_keeper.hpp"
#include "odometry/visual_update/visual_update.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/allocator.hpp"
#include "util/fps_estimator.hpp"

namespace odometry {

// What a session hands to the session that replaces it.
struct SessionContext {
    explicit SessionContext(const Parameters& parameters, api::OutputProcessor* outputProcessor)
        : parameters(&parameters), outputProcessor(outputProcessor), pointCloudPool("session point cloud") {}

    const Parameters* parameters;
    api::OutputProcessor* outputProcessor;  // for the SLAM's mapping outputs; not owned
    std::unique_ptr<VioInit> vioInit;
    std::unique_ptr<ExternalPoseState> externalPoseState;  // made on the first pose input
    std::unique_ptr<VelocityGenerator> velocityGenerator;
    std::unique_ptr<TrackingQualityEstimator> trackingQuality;
    DebugAPI* debugApi = nullptr;  // not owned
    util::Allocator<Output::PointList> pointCloudPool;

    DebugPublisher* debugPublisher() const { return debugApi ? debugApi->publisher : nullptr; }
};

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

// How a session makes its filter; tests substitute a recording one.
using FilterFactory = std::function<std::unique_ptr<EKF>(const Parameters&)>;

class SessionImplementation : public Session {
public:
    SessionImplementation(std::unique_ptr<SessionContext> context, BarometerCalibration* barometer,
        const FilterFactory& buildFilter = EKF::build);
    ~SessionImplementation() override;

    // BackEndBase, BackEnd and EkfBackEnd.
    void connectDebugAPI(DebugAPI& debugApi) final;
    std::string statusText() final;
    ProcessResult process(const SyncedSample& sample, const PoseList& poses, const Optional<util::GnssConverter>& gnss,
        Output& out) final;
    bool isInitializing() final;
    void setInitialPose(const InitialPose& pose) final;
    void outputAtTime(double t, Output& out, bool interpolate) final;
    void restartInitialization(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation, bool global) final;
    double timeShift() final;
    TrackingLevel trackingLevel() final;
    bool isInitialized() final;
    bool hasExternalPose() final;
    Eigen::Vector3d lastTrackedPosition() final;
    Eigen::Vector4d orientation() final;

    // Where the initialisation step leaves the sample.
    enum InitializationStep : int {
        NO_INITIALIZATION_OUTPUT = 0,  // not initialised: no output
        INITIALIZATION_OUTPUT = 1,     // not initialised: `out` holds an initialisation output
        INITIALIZED = 2,               // go on with the sample
    };

private:
    // Session::rebuild hands the old session's context and pose over.
    friend class Session;
    // The tests' narrow view inside (tests/odometry/session/session_probe.hpp).
    friend class SessionProbe;

    // The steps of process.
    // The private copy of the sample, the rates, the velocity from poses.
    void beginSample(const SyncedSample& input, const PoseList& poses);
    // IMU prediction to the sample's time.
    void predict();
    // Magnetometer and heading updates at the trail poses nearest their times.
    void orientationUpdates();
    // Velocity and speed updates, stationarity, the start-up zero velocity and
    // the horizontal speed limit.
    void motionUpdates();
    // Conditioning on the oldest trail pose, every conditionOnLastPoseInterval.
    void conditionOnOldestPose();
    InitializationStep initializationStep(
        const PoseList& poses, const Optional<util::GnssConverter>& gnss, Output& out);
    void applyExternalPoses(const PoseList& poses, Output& out);
    void applyExternalPoseResult(const ExternalPoseState::Result& result);
    void barometerReference(const Optional<util::GnssConverter>& gnss);
    void altitudeUpdate(const AltitudeSample& altitude, const Optional<util::GnssConverter>& gnss);

    // The work on a sample's frame set, after the filter was brought to the
    // sample's time: duplicate check, tracking, visual stationarity, the
    // key-frame rule, the stereo initialiser or the visual update, the
    // tracking status, trail growth, the SLAM hand-off (with useSlam) and the
    // frame's output.
    ProcessResult processFrame(const Optional<util::GnssConverter>& gnss, Output& out);
    // The filter's state and covariance diagonal are finite numbers.
    bool filterIsFinite() const;
    // The stages of processFrame. Tracking: the frame set into the track
    // store's newest entry, the duplicate check, the frame set's VIO frames
    // (taken once here), the frame-gap rule and the tracker control; false
    // when the frame set gives no output.
    bool trackFrameSet();
    // Zero-velocity and gyroscope-bias updates while the tracker reports
    // visual stationarity.
    void visualStationarityUpdate();
    // The keep-previous rule, the visual branch, the track points and the
    // tracking status, then the frame joins the trail (not while resting
    // with a full trail); true when it joined.
    bool extendTrail(bool keyFrame);
    // The frame to the SLAM hand-off; true when it applied a SLAM result.
    bool slamHandOff(bool pushedToTrail);
    // The frame's output.
    void frameOutput(const Optional<util::GnssConverter>& gnss, Output& out);
    // The visual branch of extendTrail: the tracker output into the track
    // store, then the stereo initialiser or the visual update.
    void visualBranch(bool keyFrame);
    // The filter initialised from the VIO initialiser's result.
    void initializeFilter(const VioInit::Result& result);

    // Connects the components that publish debug data.
    void handDebugPublisher(DebugPublisher* publisher);

    // The pooled point list of a frame output.
    std::shared_ptr<Output::PointList> outputPointCloud();

    const Parameters& parameters;
    std::unique_ptr<SessionContext> context;
    BarometerCalibration* barometer;  // not owned; may be null
    std::unique_ptr<EKF> ekf;
    std::unique_ptr<TrackStore> trackStore;
    // Every change of the pose trail goes through it.
    std::unique_ptr<TrailKeeper> trail;
    std::unique_ptr<util::FpsEstimator> frameRate;
    std::unique_ptr<util::FpsEstimator> imuRate;
    std::unique_ptr<VisualUpdate> visualUpdate;
    std::unique_ptr<EkfInit> ekfInit;
    std::unique_ptr<HeadingState> headingState;
    std::unique_ptr<TrackerControl> trackerControl;
    std::unique_ptr<EKFVioAdapter> vioAdapter;
    std::unique_ptr<DuplicateFrameCheck> duplicateFrameCheck;
    std::unique_ptr<AccelerometerStationarity> stationarity;  // when imuStationarityDetection
    std::unique_ptr<CoordinateTransformer> transformer;       // with useSlam
    std::unique_ptr<PointCloudHandler> pointCloudHandler;
    std::unique_ptr<SlamHandler> slamHandler;  // with useSlam
    util::Allocator<Output::PoseTrail> poseTrailPool;
    std::unique_ptr<EkfUpdateUncertainty> altitudeNoise;
    std::unique_ptr<EkfUpdateUncertainty> speedNoise;
    std::unique_ptr<EkfUpdateUncertainty> velocityNoise;
    std::unique_ptr<EkfUpdateUncertainty> magnetometerNoise;

    Eigen::Vector3d lastTrackedPosition_ = Eigen::Vector3d::Zero();
    double lastConditionTime = 0;
    int lastKeyFrameResult = 0;
    bool hasMinAltitude = false;
    double minAltitude = 0;
    bool hasLastFrameTime = false;
    double lastFrameTime = 0;
    Output::PointList pointList;  // the visual update's points of the current frame
    bool slamInputCreated = false;
    bool initialized = false;
    bool startupZeroVelocity = true;
    TrackerControl::Input trackerInput;
    TrackerControl::Output trackerOutput;
    // The visual update's work lists of the current frame: the features that
    // got an observation and the summary with the per-track reports.
    std::vector<std::uint64_t> updateCandidates;
    VisualUpdateSummary updateSummary;
    // Tracks offered to and used by the frame's visual update (or stereo
    // initialisation).
    int updateOffered = 0;
    int updateUsed = 0;
    // Focal length (pixels) of the first camera, as the tracker output into
    // the track store last found it; −1 before.
    float focalLength = -1.0f;
    std::function<void(int)> forgetCamera;
    // The frame set's processed frames.
    tracker::FrameSet::FrameList vioFrames;
    std::vector<const tracker::Frame*> preparedFrames;
    // Empty lists for the visual update and the point cloud without SLAM.
    SlamMapPoints ownMapPoints;
    TrackToMapPoint ownTrackToMapPoint;
    const SlamMapPoints& mapPoints() const { return slamHandler ? slamHandler->mapPoints() : ownMapPoints; }
    const TrackToMapPoint& trackToMapPoint() const {
        return slamHandler ? slamHandler->trackToMapPoint() : ownTrackToMapPoint;
    }

    // The private copy of the sample being processed (process may give it a
    // velocity); kept to reuse its storage.
    SyncedSample sample;
    // Work buffers of outputAtTime.
    Eigen::VectorXd inertialMean;
    Eigen::MatrixXd inertialCovariance;
};

// "NO_INITIALIZATION_OUTPUT", "INITIALIZATION_OUTPUT", "INITIALIZED"; "?" for
// a value without a name.
const char* toString(SessionImplementation::InitializationStep step);

}  // namespace odometry

#endif
