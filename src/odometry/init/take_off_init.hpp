// Take-off initialisation: for a vehicle that stands still and then takes off
// quickly, the initial state is dead-reckoned with the IMU from the oldest of
// a short history of frames, where the vehicle is assumed at rest, once
// enough frames of the history show motion. The VIO initialiser owns one in
// take-off mode and hands it every sample.
//
// Orientations are imu_q_world stored w, x, y, z.
#ifndef QUORVANE_ODOMETRY_INIT_TAKE_OFF_INIT_HPP
#define QUORVANE_ODOMETRY_INIT_TAKE_OFF_INIT_HPP

#include <memory>

#include <Eigen/Core>

#include "odometry/input/synced_sample.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frame_set.hpp"

namespace odometry {

class DebugPublisher;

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
    };

    virtual ~TakeOffInit();

    virtual bool isReady() const = 0;
    virtual bool hasOrientation() const = 0;
    virtual bool hasPosition() const = 0;
    virtual void addImu(double t, const Eigen::Vector3d& accelerometer, const Eigen::Vector3d& gyroscope) = 0;
    virtual void process(double t, std::shared_ptr<tracker::FrameSet> frameSet) = 0;
    virtual void addPose(double t, const Eigen::Vector3d& position, const Eigen::Vector4d& imu_q_world,
        const Eigen::Matrix3d& covariance) = 0;
    virtual void addPosition(double t, const Eigen::Vector3d& position, const Eigen::Matrix3d& covariance) = 0;
    virtual void addHeading(const HeadingSample& sample) = 0;
    virtual void addMagnetometer(double t, const Eigen::Vector3d& field, double declinationDegrees) = 0;
    virtual Result result() const = 0;
    // The global position with its covariance and the global orientation, as
    // far as known; true only when both are.
    virtual bool initializingPose(
        Eigen::Vector3d& position, Eigen::Vector4d& orientation, Eigen::Matrix3d& covariance) const = 0;
    // Not owned.
    virtual void setVisualizer(DebugPublisher* visualizer) = 0;

    // globalPoseRequired: the initialisation waits for absolute pose data.
    // The take-off initialiser is not part of this build yet: this throws
    // "Quorvane error: take-off initialisation is not available yet".
    static std::unique_ptr<TakeOffInit> build(const Parameters& parameters, bool globalPoseRequired);
};

}  // namespace odometry

#endif
