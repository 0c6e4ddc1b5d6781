// Inside the EKF session: its private members and the steps of its work,
// shared by the session's source files; the frame processing, the filter
// updates and the output assembly are its collaborators. Tests see inside
// through SessionProbe.
#ifndef QUORVANE_ODOMETRY_SESSION_SESSION_IMPL_HPP
#define QUORVANE_ODOMETRY_SESSION_SESSION_IMPL_HPP

#include <functional>
#include <memory>

#include <Eigen/Core>

#include "odometry/filter/ekf.hpp"
#include "odometry/init/vio_init.hpp"
#include "odometry/output/coordinate_transformer.hpp"
#include "odometry/output/odometry_output.hpp"
#include "odometry/output/vio_adapters.hpp"
#include "odometry/sensors/barometer.hpp"
#include "odometry/session/filter_updates.hpp"
#include "odometry/session/frame_processor.hpp"
#include "odometry/session/output_assembler.hpp"
#include "odometry/session/session.hpp"
#include "odometry/session/session_context.hpp"
#include "odometry/slam_handoff/slam_handler.hpp"
#include "odometry/tracking/point_cloud_handler.hpp"
#include "odometry/tracks/track_store.hpp"
#include "odometry/tracks/trail_keeper.hpp"
#include "util/fps_estimator.hpp"

namespace odometry {

// How a session makes its filter; tests substitute a recording one.
using FilterFactory = std::function<std::unique_ptr<EKF>(const Parameters&)>;

class SessionImpl : public Session {
public:
    SessionImpl(
        std::unique_ptr<SessionContext> context, BarometerCalibration* barometer,
        const FilterFactory& buildFilter = [](const Parameters& p) { return EKF::build(p); });
    ~SessionImpl() override;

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

    // The private copy of the sample, the rates, the velocity from poses.
    void beginSample(const SyncedSample& input, const PoseList& poses);
    InitializationStep initializationStep(
        const PoseList& poses, const Optional<util::GnssConverter>& gnss, Output& out);
    // A valid result of the VIO initialiser: the filter initialised from it;
    // a given initial pose also resets the barometer's reference.
    void applyInitializationResult(const VioInit::Result& result, const Optional<util::GnssConverter>& gnss);
    // While initialising: the initialising pose as an output, when outputs
    // during initialisation are wanted and the sample has a frame set.
    InitializationStep initializationOutput(const Optional<util::GnssConverter>& gnss, Output& out);
    // The filter initialised from the VIO initialiser's result.
    void initializeFilter(const VioInit::Result& result);
    // The frame processing on the sample's frame set, then the frame's
    // output.
    ProcessResult processFrame(const Optional<util::GnssConverter>& gnss, Output& out);
    void frameOutput(const Optional<util::GnssConverter>& gnss, Output& out);
    // The filter's state and covariance diagonal are finite numbers.
    bool filterIsFinite() const;
    // Connects the components that publish debug data.
    void handDebugPublisher(DebugPublisher* publisher);

    const Parameters& parameters;
    std::unique_ptr<SessionContext> context;
    BarometerCalibration* barometer;  // not owned; may be null
    // What the collaborators share.
    std::unique_ptr<EKF> ekf;
    std::unique_ptr<TrackStore> trackStore;
    // Every change of the pose trail goes through it.
    std::unique_ptr<TrailKeeper> trail;
    std::unique_ptr<util::FpsEstimator> frameRate;
    std::unique_ptr<util::FpsEstimator> imuRate;
    std::unique_ptr<EKFVioAdapter> vioAdapter;
    CoordinateTransformer* transformer = nullptr;  // the context's, with useSlam
    std::unique_ptr<PointCloudHandler> pointCloudHandler;
    SlamHandler* slamHandler = nullptr;  // the context's, with useSlam
    // The collaborators; released before what they share.
    std::unique_ptr<FilterUpdates> filterUpdates;
    std::unique_ptr<FrameProcessor> frameProcessor;
    std::unique_ptr<OutputAssembler> outputAssembler;

    Eigen::Vector3d lastTrackedPosition_ = Eigen::Vector3d::Zero();
    bool initialized = false;
    // The private copy of the sample being processed (process may give it a
    // velocity); kept to reuse its storage.
    SyncedSample sample;
};

// "NO_INITIALIZATION_OUTPUT", "INITIALIZATION_OUTPUT", "INITIALIZED"; "?" for
// a value without a name.
const char* toString(SessionImpl::InitializationStep step);

}  // namespace odometry

#endif
