// The interfaces of the odometry's back ends.
#ifndef QUORVANE_ODOMETRY_SESSION_BACK_END_HPP
#define QUORVANE_ODOMETRY_SESSION_BACK_END_HPP

#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "odometry/debug/debug_api.hpp"
#include "odometry/input/synced_sample.hpp"
#include "odometry/output/tracking_status.hpp"
#include "slam/records/pose_sample.hpp"
#include "util/gnss_converter.hpp"
#include "util/optional.hpp"

namespace odometry {

class Output;

// What the odometry control and every back end offer alike.
class BackEndBase {
public:
    virtual ~BackEndBase();
    // The record must outlive the receiver.
    virtual void connectDebugAPI(DebugAPI& debugApi) = 0;
    // One line on the state of the odometry, for people.
    virtual std::string statusText() = 0;
};

// A back end: turns synced samples into outputs. Used on the thread that
// processes synced samples, one call at a time.
class BackEnd : public BackEndBase {
public:
    // 0: no output; 1: `out` filled; 2: `out` filled and the SLAM hand-off
    // applied a result for this frame. Callers treat 1 and 2 alike.
    enum ProcessResult : int { NO_OUTPUT = 0, OUTPUT = 1, OUTPUT_WITH_SLAM_RESULT = 2 };

    using PoseList = std::vector<slam::PoseSample, Eigen::aligned_allocator<slam::PoseSample>>;

    // A prior pose for the initialisation.
    struct InitialPose {
        double time = 0;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);  // world-to-IMU (w, x, y, z)
        Eigen::Vector3d velocity = Eigen::Vector3d::Zero();

        EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    };

    // One synced sample with the pose inputs released for it (local frame)
    // and the local frame's WGS-84 anchor, when there is one.
    virtual ProcessResult process(
        const SyncedSample& sample, const PoseList& poses, const Optional<util::GnssConverter>& gnss, Output& out) = 0;
    // The visual-inertial initialisation has not finished.
    virtual bool isInitializing() = 0;
    virtual void setInitialPose(const InitialPose& pose) = 0;
    // Fills `out` for time t from the current state (trigger outputs).
    virtual void outputAtTime(double t, Output& out, bool interpolate) = 0;
    // Restarts the initialisation from a pose (world-to-IMU orientation);
    // `global`: the pose is in the global frame.
    virtual void restartInitialization(
        const Eigen::Vector3d& position, const Eigen::Vector4d& orientation, bool global) = 0;
};

// The EKF back end's further queries.
class EkfBackEnd : public BackEnd {
public:
    // The filter's camera-to-IMU time shift estimate (s).
    virtual double timeShift() = 0;
    virtual TrackingLevel trackingLevel() = 0;
    // A global initialisation was completed.
    virtual bool isInitialized() = 0;
    // External-pose fusion is on and active.
    virtual bool hasExternalPose() = 0;
    // The position at the last frame with good tracking.
    virtual Eigen::Vector3d lastTrackedPosition() = 0;
    // The filter's current world-to-IMU orientation (w, x, y, z).
    virtual Eigen::Vector4d orientation() = 0;
};

}  // namespace odometry

#endif
