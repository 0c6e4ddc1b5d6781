// The EKF session's work on the filter for each synced sample before its
// frame set: the external poses, the IMU prediction, the magnetometer and
// heading updates, the velocity, speed and stationarity updates, the
// barometer reference and altitude updates, and the conditioning on the
// oldest trail pose. Owns the models those updates need (heading state,
// accelerometer stationarity, the update noises) and their memory.
//
// Used on the thread that processes synced samples; no locks.
#ifndef QUORVANE_ODOMETRY_SESSION_FILTER_UPDATES_HPP
#define QUORVANE_ODOMETRY_SESSION_FILTER_UPDATES_HPP

#include <memory>

#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_update_uncertainty.hpp"
#include "odometry/input/synced_sample.hpp"
#include "odometry/output/odometry_output.hpp"
#include "odometry/output/vio_adapters.hpp"
#include "odometry/sensors/accelerometer_stationarity.hpp"
#include "odometry/sensors/barometer.hpp"
#include "odometry/sensors/external_pose_state.hpp"
#include "odometry/sensors/heading_state.hpp"
#include "odometry/session/back_end.hpp"
#include "odometry/session/session_context.hpp"
#include "odometry/tracks/trail_keeper.hpp"
#include "parameters/parameters.hpp"
#include "util/gnss_converter.hpp"
#include "util/optional.hpp"

namespace odometry {

class FilterUpdates {
public:
    // Nothing is owned; everything must outlive the updates. The barometer
    // may be null.
    FilterUpdates(const Parameters& parameters, SessionContext& context, EKF& ekf, TrailKeeper& trail,
        EKFVioAdapter& vioAdapter, BarometerCalibration* barometer);
    FilterUpdates(const Parameters&&, SessionContext& context, EKF& ekf, TrailKeeper& trail, EKFVioAdapter& vioAdapter,
        BarometerCalibration* barometer) = delete;

    // The pose inputs released for the sample into the external-pose state
    // (made on the first one when external poses are used) and what it asks
    // of the filter; `out` learns whether an external pose is recent. True
    // when the external-pose state is active.
    bool applyExternalPoses(const SyncedSample& sample, const BackEnd::PoseList& poses, bool initialized, Output& out);
    // The filter brought to the sample's time: prediction, then the updates
    // from the sample's other sensors and the conditioning on the oldest
    // trail pose. `initialized`: the session completed its initialisation.
    void propagate(const SyncedSample& sample, const Optional<util::GnssConverter>& gnss, bool initialized);
    // The initialisation gave a velocity: no start-up zero-velocity updates
    // from now on.
    void endStartupZeroVelocity() { startupZeroVelocity_ = false; }

private:
    // The tests' narrow view inside (tests/odometry/session/session_probe.hpp).
    friend class SessionProbe;

    void predict(const SyncedSample& sample);
    // Magnetometer and heading updates at the trail poses nearest their times.
    void orientationUpdates(const SyncedSample& sample, bool initialized);
    // Velocity and speed updates, stationarity, the start-up zero velocity and
    // the horizontal speed limit.
    void motionUpdates(const SyncedSample& sample, bool initialized);
    // Conditioning on the oldest trail pose, every conditionOnLastPoseInterval.
    void conditionOnOldestPose();
    void applyExternalPoseResult(const ExternalPoseState::Result& result);
    void barometerReference(const SyncedSample& sample, const Optional<util::GnssConverter>& gnss);
    void altitudeUpdate(const AltitudeSample& altitude, const Optional<util::GnssConverter>& gnss, bool initialized);

    const Parameters& parameters_;
    SessionContext& context_;
    EKF& ekf_;
    TrailKeeper& trail_;
    EKFVioAdapter& vioAdapter_;
    BarometerCalibration* barometer_;                          // may be null
    std::unique_ptr<HeadingState> headingState_;               // with useHeading
    std::unique_ptr<AccelerometerStationarity> stationarity_;  // with imuStationarityDetection
    std::unique_ptr<EkfUpdateUncertainty> altitudeNoise_;
    std::unique_ptr<EkfUpdateUncertainty> speedNoise_;
    std::unique_ptr<EkfUpdateUncertainty> velocityNoise_;
    std::unique_ptr<EkfUpdateUncertainty> magnetometerNoise_;
    double lastConditionTime_ = 0;
    // The lowest filter altitude while waiting for the barometer reference.
    bool hasMinAltitude_ = false;
    double minAltitude_ = 0;
    bool startupZeroVelocity_ = true;
};

}  // namespace odometry

#endif
