// Absolute pose samples (GNSS-derived or external poses) turned into
// instructions for the EKF: place the pose, turn it about the vertical, or
// measure.
#ifndef QUORVANE_ODOMETRY_SENSORS_EXTERNAL_POSE_STATE_HPP
#define QUORVANE_ODOMETRY_SENSORS_EXTERNAL_POSE_STATE_HPP

#include <memory>

#include <Eigen/Core>

#include "odometry/filter/vio_adapter.hpp"
#include "odometry/input/synced_sample.hpp"
#include "parameters/parameters.hpp"
#include "slam/records/pose_sample.hpp"

namespace odometry {

// The first sample places the filter's pose (with orientation: position and
// yaw; position only: position). Once active (placed by a full pose, enabled
// by the back end, or yaw-aligned), each sample gives measurements whose
// noise grows when samples come faster than one per second. With
// `alignYawFromExternalPositions`, position-only samples give altitude
// measurements until the external track has covered
// `yawAlignmentMinDistance` from its anchor; then one result carries the yaw
// correction (VIO track angle minus external track angle), a new placement
// and the first position measurement. The 30 newest samples are kept for
// popUntil.
//
// A sample kind other than 0 (GNSS) or 1 (external pose) is refused with
// std::invalid_argument before anything changes.
// A sample whose time, position or position covariance (for addPose also
// orientation) is not finite gives an empty result and is not kept; a
// negative z variance gives no altitude measurement.
//
// Used on the thread that runs the back end only; no locking.
class ExternalPoseState {
public:
    struct PositionMeasurement {
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
        bool horizontalOnly = false;
    };
    struct AltitudeMeasurement {
        double altitude = 0;
        double std = 0;
    };
    struct OrientationMeasurement {
        Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);  // world-to-IMU (w, x, y, z)
        double variance = 0;
    };

    // What to do with the filter; each part is present only when wanted, and
    // they apply in declaration order at the trail pose nearest to `time`.
    struct Result {
        double time = -1.0;
        Optional<Eigen::Vector3d> resetPosition;
        Optional<Eigen::Vector2d> resetHorizontalPosition;  // the height stays the filter's
        Optional<Eigen::Vector4d> resetOrientation;         // world-to-IMU (w, x, y, z)
        Optional<double> yawCorrection;                     // radians: orientation matrix R becomes R · Rz(angle)
        Optional<PositionMeasurement> positionMeasurement;
        Optional<AltitudeMeasurement> altitudeMeasurement;
        Optional<OrientationMeasurement> orientationMeasurement;
    };

    // `active` true: samples give measurements at once (the back end is
    // already initialised). The record must outlive the state.
    static std::unique_ptr<ExternalPoseState> build(const Parameters& parameters, bool active);
    static std::unique_ptr<ExternalPoseState> build(const Parameters&&, bool active) = delete;
    virtual ~ExternalPoseState();

    // A sample with an orientation.
    virtual Result addPose(const slam::PoseSample& sample, const VioAdapter& adapter) = 0;
    // A position-only sample.
    virtual Result addPosition(const slam::PoseSample& sample, const VioAdapter& adapter) = 0;
    virtual bool isActive() const = 0;
    virtual void enable() = 0;
    // Back to a fresh state built inactive; the update-rate memory stays.
    virtual void reset() = 0;
    // Removes the kept samples up to time t and returns the newest of them.
    virtual Optional<slam::PoseSample> popUntil(double t) = 0;
    // A position measurement was produced less than 5 s before t.
    virtual bool isRecent(double t) const = 0;
};

}  // namespace odometry

#endif
