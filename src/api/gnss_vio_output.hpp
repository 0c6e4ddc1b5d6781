// The engine's GNSS VIO output: the global form of one VIO output, with the
// heading, pitch and roll questions and camera poses in an ENU frame anchored
// anywhere.
//
// It keeps its own copies of what it needs from its VIO output (time, camera
// transforms and the shared, immutable cameras) rather than a reference to
// it: the engine refills a released VIO output for later frames while a user
// may still hold this one.
#ifndef QUORVANE_API_GNSS_VIO_OUTPUT_HPP
#define QUORVANE_API_GNSS_VIO_OUTPUT_HPP

#include <vector>

#include <Eigen/Core>
#include <quorvane/output.hpp>

#include "api/vio_output.hpp"

namespace api {

// Pooled ("GNSS VIO output store"); filled by output delivery, never changed
// after delivery.
class GnssVioOutputImpl : public quorvane::GnssVioOutput {
public:
    // The odometry's orientation for this output (w, x, y, z): it rotates
    // world vectors into the device (IMU) frame.
    Eigen::Vector4d rawOrientation = Eigen::Vector4d::Zero();
    // Forward direction in IMU coordinates from the calibration; zero when not
    // given. Any length: it is normalised where it is read.
    Eigen::Vector3d imuForward = Eigen::Vector3d::Zero();
    double time = 0;  // of the VIO output, seconds
    std::vector<Matrix4Array> cameraToOutput;
    CameraList cameras;

    // Copies of the VIO output: time, orientation, velocities and covariances
    // (the position covariance as `enuPositionCovariance`), camera transforms
    // and cameras. Coordinates, status, rawOrientation and imuForward are the
    // caller's.
    void copyFromVioOutput(const Output& vioOutput);

    double getVelocityHeading() const override;
    double getHeading() const override;
    double getPitch() const override;
    double getRoll() const override;
    // Built as Output::getCameraPose from the ENU pose of `coordinates`
    // relative to `enuOrigin`, `orientation`, `velocity` and
    // `angularVelocity`; std::out_of_range "invalid vector subscript" for an
    // index outside the camera lists.
    quorvane::CameraPose getEnuCameraPose(int cameraIndex, quorvane::WgsCoordinates enuOrigin) const override;

private:
    // The unit forward axis in the ENU world, or false without imuForward.
    bool forwardInWorld(Eigen::Vector3d& forward_world) const;
};

// Compass heading (degrees in [0, 360), 0 north, 90 east) of a horizontal
// east-north direction.
double compassHeading(double east, double north);

}  // namespace api

#endif
