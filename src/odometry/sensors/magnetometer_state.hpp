// Magnetometer samples prepared for the EKF magnetometer update.
#ifndef QUORVANE_ODOMETRY_SENSORS_MAGNETOMETER_STATE_HPP
#define QUORVANE_ODOMETRY_SENSORS_MAGNETOMETER_STATE_HPP

#include <memory>

#include <Eigen/Core>

#include "odometry/input/synced_sample.hpp"
#include "parameters/parameters.hpp"

namespace odometry {

class DebugPublisher;

// Rotates each reading into the IMU frame with the transpose of
// `imuToMagnetometer` (copied at construction) and attaches the magnetic
// declination (degrees east of north): from the sample's world field (east,
// north, up) when one was set, else `magneticDeclinationDegrees`. A
// declination of exactly 0 prints a one-time warning.
//
// Used on the thread that processes synced samples only; no locking.
class MagnetometerState {
public:
    // Keeps a reference to `parameters`, which must outlive the state.
    static std::unique_ptr<MagnetometerState> build(const Parameters& parameters);
    static std::unique_ptr<MagnetometerState> build(const Parameters&&) = delete;
    virtual ~MagnetometerState();

    virtual CalibratedMagnetometerSample calibrate(const MagnetometerSample& sample) = 0;
};

// Hands the measured field direction (the reading minus the bias, rotated
// into the world by the world-to-IMU `orientation`, normalised) and the
// expected direction (the world field, or the horizontal direction of the
// declination) to the publisher; nothing when `publisher` is null.
void publishMagnetometerDebug(const Parameters& parameters, const CalibratedMagnetometerSample& sample,
    const Eigen::Vector3d& magnetometerBias, const Eigen::Vector4d& orientation, DebugPublisher* publisher);

}  // namespace odometry

#endif
