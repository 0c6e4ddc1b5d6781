// VIO initialisation: decides when the EKF back end may start and with which
// initial state.
//
// Conventions: the world frame is z-up, x east, y north. Orientations are
// imu_q_world stored w, x, y, z (R(q) maps world vectors into IMU
// coordinates), the conjugate of the world_q_imu a slam::PoseSample carries.
// Headings are compass degrees clockwise from north; their world yaw is
// util::headingToYaw(heading).
//
// Sources, by priority:
//  - gravity: the sum of the accelerometer readings of the last
//    initSmootherWindowSeconds, or initPoseAcceleration when it holds three
//    values;
//  - yaw: a pose sample with an orientation; else a prior orientation handed
//    over at a reset; else the velocity direction (headingFromVelocity), the
//    magnetometer, a heading sample or initialYawOffsetDegrees, the first
//    that applies;
//  - position: a pose sample, a prior position, then initialPosition
//    (also named initialPositionOverride) when it holds three values;
//  - velocity: a velocity sample, else initialVelocity (only with a known
//    yaw).
// Global-initialisation levels: 0 starts as soon as gravity is known; 1 also
// waits for a position (positionRequiredForInitialization) and a yaw source;
// 2 with velocity input also waits for a velocity sample.
//
// Single-threaded: runs on the thread that processes synchronised samples.
#ifndef QUORVANE_ODOMETRY_INIT_VIO_INIT_HPP
#define QUORVANE_ODOMETRY_INIT_VIO_INIT_HPP

#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include <Eigen/Core>

#include "odometry/init/take_off_init.hpp"
#include "odometry/input/synced_sample.hpp"
#include "parameters/parameters.hpp"
#include "slam/records/pose_sample.hpp"
#include "util/error.hpp"

namespace odometry {

class DebugPublisher;

// What one step of the VIO initialiser reached.
enum VioInitStep : int {
    VIO_INIT_WAITING = 0,        // no result yet
    VIO_INIT_PARTIAL = 1,        // a result whose yaw or position has no real source
    VIO_INIT_COMPLETE = 2,       // yaw and position from real sources, no velocity
    VIO_INIT_WITH_VELOCITY = 3,  // complete, with a velocity as well
};

// "WAITING", "PARTIAL", "COMPLETE", "WITH_VELOCITY"; "?" for a value without
// a name.
const char* toString(VioInitStep step);

// Direction of gravity from the recent accelerometer readings.
class AccelerometerSmoother {
public:
    // Window and minimum data span in seconds; a fixed acceleration replaces
    // the readings when smoothedAcceleration allows it.
    AccelerometerSmoother(
        double windowSeconds, double minSpanSeconds, const std::optional<Eigen::Vector3d>& fixedAcceleration);

    void reset();
    // Some data and t − the oldest buffered time >= the minimum span.
    bool isReady(double t) const;
    // Appends a reading. Beyond 2000 buffered readings, those older than the
    // window before t are dropped.
    void add(double t, const Eigen::Vector3d& accelerometer);
    // The fixed acceleration when set and allowed (with a rate-limited
    // warning); otherwise the sum of the readings within the window before t
    // (all of them when none is): only its direction is meaningful.
    Eigen::Vector3d smoothedAcceleration(double t, bool fixedAllowed);
    std::size_t size() const { return buffer_.size(); }

private:
    struct Entry {
        double time;
        Eigen::Vector3d accelerometer;
    };
    std::size_t firstWithinWindow(double t) const;

    double window_;
    double minSpan_;
    std::optional<Eigen::Vector3d> fixed_;
    std::deque<Entry> buffer_;
    util::WarningThrottle fixedWarning_;
};

class VioInit {
public:
    struct Result {
        bool valid = false;  // a result was produced in this step
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);  // imu_q_world
        bool hasVelocity = false;
        Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
        double positionStd = -1;  // -1 keeps the filter's default position covariance
        bool yawKnown = false;    // the yaw came from a real source
        bool initialPoseGiven = false;
    };

    // Makes the take-off initialiser (parameters, global pose required).
    using TakeOffFactory = std::function<std::unique_ptr<TakeOffInit>(const Parameters&, bool)>;

    virtual ~VioInit();

    // Back to collecting, without the take-off initialiser and the velocity
    // sample; the pose, magnetometer and heading samples and the prior pose
    // stay.
    virtual void reset() = 0;
    virtual bool isInitialized() const = 0;
    // A sample with an orientation is ignored unless initAcceptPoseOrientation.
    virtual void addPoseSample(const slam::PoseSample& sample) = 0;
    // Ignored unless useMagnetometer and useMagnetometerForInitialHeading.
    virtual void addMagnetometer(const CalibratedMagnetometerSample& sample) = 0;
    // Ignored unless useHeading.
    virtual void addHeading(const HeadingSample& sample) = 0;
    // Ignored unless useVelocity.
    virtual void addVelocity(const VelocitySample& sample) = 0;
    virtual void setInitialPoseGiven(bool given) = 0;
    // One step; `result` is valid from PARTIAL on.
    virtual VioInitStep process(const SyncedSample& sample, Result& result) = 0;
    // The take-off initialiser's provisional global pose; false without one.
    virtual bool initializingPose(
        Eigen::Vector3d& position, Eigen::Vector4d& orientation, Eigen::Matrix3d& covariance) const = 0;
    // Not owned; passed on to the take-off initialiser.
    virtual void setVisualizer(DebugPublisher* visualizer) = 0;

    // The prior pose (imu_q_world for the orientation) is used only when both
    // parts are given. The take-off initialiser is made by `takeOff` in
    // take-off mode when takeOffAllowed. Keeps a reference to `parameters`,
    // which must outlive it. Throws std::runtime_error for headingFromVelocity
    // without imuForward, and std::invalid_argument, naming the key, for an
    // initPoseAcceleration of three values that gives no direction.
    static std::unique_ptr<VioInit> build(const Parameters& parameters,
        const std::optional<Eigen::Vector3d>& priorPosition, const std::optional<Eigen::Vector4d>& priorOrientation,
        bool takeOffAllowed, bool priorPoseIsGlobal, const TakeOffFactory& takeOff = TakeOffInit::build);
    static std::unique_ptr<VioInit> build(const Parameters&&, const std::optional<Eigen::Vector3d>& priorPosition,
        const std::optional<Eigen::Vector4d>& priorOrientation, bool takeOffAllowed, bool priorPoseIsGlobal,
        const TakeOffFactory& takeOff = TakeOffInit::build) = delete;
};

}  // namespace odometry

#endif
