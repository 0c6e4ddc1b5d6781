// Take-off initialisation: for a vehicle that stands still and then takes off
// quickly, where the ordinary initialisation would start during the take-off
// itself. The initialiser keeps a short history of frames and takes the
// device to be at rest at the oldest of them: there it takes the direction of
// gravity, the yaw and the accelerometer and gyroscope biases, and from there
// it dead-reckons with the IMU alone, frame by frame, up to the present
// (odometry/init/take_off_dead_reckoning.hpp). Its own tracker control tells
// it which frames show moving features; once enough of the history does, and
// the absolute pose data it needs is there, it is ready, and the initial state
// of the filter is the dead-reckoned current pose and velocity. The VIO
// initialiser owns one in take-off mode and hands it every sample.
//
// Parameters: takeOffHistoryFrames (history length, the oldest frame at rest),
// takeOffImuWindow (IMU samples averaged for gravity and the biases),
// takeOffMovingFraction (ready when at least this fraction of the history
// moved), takeOffAngleThreshold and takeOffStillFraction (the motion test of
// its tracker control), takeOffRequirePosition (with takeOffMode: wait for a
// position) and gravityMagnitude.
//
// Orientations are imu_q_world stored w, x, y, z.
#ifndef QUORVANE_ODOMETRY_INIT_TAKE_OFF_INIT_HPP
#define QUORVANE_ODOMETRY_INIT_TAKE_OFF_INIT_HPP

#include <functional>
#include <memory>

#include <Eigen/Core>

#include "odometry/input/synced_sample.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frames/frame_set.hpp"

namespace odometry {

class DebugPublisher;
class TrackerControl;

class TakeOffInit {
public:
    // The initial state; all zero and not valid until the initialiser is
    // ready.
    struct Result {
        bool valid = false;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
        Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
        bool yawKnown = false;       // a global orientation is known
        bool positionKnown = false;  // a global position is known
        // The biases the dead reckoning removed, from the readings at the
        // oldest history frame (gyroscope: their mean; accelerometer: their
        // mean less gravity in the frame's orientation).
        Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero();
        Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();
    };

    virtual ~TakeOffInit();

    // Set by `process` once, never cleared.
    virtual bool isReady() const = 0;
    // A global orientation (the yaw of a pose sample, heading or magnetometer
    // at the oldest history frame) is known.
    virtual bool hasOrientation() const = 0;
    // A global position (the first position sample, later the one recorded
    // with the oldest history frame) is known.
    virtual bool hasPosition() const = 0;
    // Stores the readings in the IMU windows and, once a frame has come,
    // integrates them, less the biases, when t is after the last integrated
    // time (an older or repeated time is stored only).
    virtual void addImu(double t, const Eigen::Vector3d& accelerometer, const Eigen::Vector3d& gyroscope) = 0;
    // One frame set: its motion test, readiness from the history before it,
    // its history entry, the biases and the trail re-run from the oldest
    // entry. Ignored before any accelerometer sample. Keeps no reference to
    // the set beyond what its tracker control keeps.
    virtual void process(double t, std::shared_ptr<tracker::FrameSet> frameSet) = 0;
    // Absolute samples for the next frame (each replaces an earlier one until
    // then); the first position and orientation ever given also become the
    // global ones.
    virtual void addPose(double t, const Eigen::Vector3d& position, const Eigen::Vector4d& imu_q_world,
        const Eigen::Matrix3d& covariance) = 0;
    virtual void addPosition(double t, const Eigen::Vector3d& position, const Eigen::Matrix3d& covariance) = 0;
    // Yaw sources for the next frame (each replaces an earlier one).
    virtual void addHeading(const HeadingSample& sample) = 0;
    virtual void addMagnetometer(double t, const Eigen::Vector3d& field, double declinationDegrees) = 0;
    // Invalid until ready; then the dead-reckoned state now: the newest trail
    // pose carried on by the IMU integrated since its frame.
    virtual Result result() const = 0;
    // The global position with its covariance and the global orientation, as
    // far as known; true only when both are.
    virtual bool initializingPose(
        Eigen::Vector3d& position, Eigen::Vector4d& orientation, Eigen::Matrix3d& covariance) const = 0;
    // Not owned; handed the trail with every frame (DebugPublisher::publishFrame).
    virtual void setVisualizer(DebugPublisher* visualizer) = 0;

    // Makes the initialiser's own tracker control from the initialiser's
    // copy of the parameters (which outlives it).
    using TrackerControlFactory = std::function<std::unique_ptr<TrackerControl>(const Parameters&)>;

    // globalPoseRequired: readiness also waits for a global position and a
    // global orientation. Throws std::invalid_argument, naming the key, for
    // takeOffHistoryFrames or takeOffImuWindow below 1.
    static std::unique_ptr<TakeOffInit> build(const Parameters& parameters, bool globalPoseRequired);
    // The same with the tracker control made by `trackerControl`.
    static std::unique_ptr<TakeOffInit> buildWith(
        const Parameters& parameters, bool globalPoseRequired, const TrackerControlFactory& trackerControl);
};

}  // namespace odometry

#endif
