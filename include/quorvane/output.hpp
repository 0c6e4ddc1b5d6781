// The odometry outputs of the exported interface.
#ifndef QUORVANE_OUTPUT_HPP
#define QUORVANE_OUTPUT_HPP

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <quorvane/types.hpp>

namespace quorvane {

// The odometry state expressed globally: WGS-84 position and an east-north-up
// (ENU) world. Immutable once delivered; every operation may run on any
// thread.
class GnssVioOutput {
public:
    WgsCoordinates coordinates{};  // global position of the output frame
    Quaternion orientation{};      // output frame to ENU world
    Vector3d velocity{};           // ENU, m/s
    Vector3d angularVelocity{};    // ENU, rad/s
    std::array<std::array<double, 3>, 3> enuPositionCovariance{};
    std::array<std::array<double, 3>, 3> velocityCovariance{};
    GnssVioOutputStatus status = GnssVioOutputStatus::VIO;

    // Compass heading of the horizontal velocity (0 north, 90 east), degrees
    // in [0, 360); 0 when the device moves (almost) vertically or not at all.
    virtual double getVelocityHeading() const = 0;
    // Compass heading of the device's forward axis, degrees in [0, 360); −1
    // when the calibration gives no forward axis, 0 when it points vertically.
    virtual double getHeading() const = 0;
    // Elevation of the forward axis above the horizontal, degrees in
    // [−90, 90]; −1 when the calibration gives no forward axis.
    virtual double getPitch() const = 0;
    // Rotation of the device about its x axis, degrees in [−180, 180].
    virtual double getRoll() const = 0;
    // The pose of camera `cameraIndex` in the ENU frame whose origin is
    // `enuOrigin`. Throws std::out_of_range for an unknown camera index.
    virtual CameraPose getEnuCameraPose(int cameraIndex, WgsCoordinates enuOrigin) const = 0;

    virtual ~GnssVioOutput();
};

// The odometry output of one processed frame (or IMU sample in low-latency
// mode). The engine hands it out as std::shared_ptr<const VioOutput> from a
// bounded pool: holding many outputs starves the engine. Immutable once
// delivered; every operation may run on any thread.
class VioOutput {
public:
    TrackingStatus status = TrackingStatus::INIT;
    Pose pose{};                 // output frame to world
    Vector3d velocity{};         // world, m/s
    Vector3d angularVelocity{};  // rad/s
    Vector3d acceleration{};     // world, m/s²
    std::array<std::array<double, 3>, 3> positionCovariance{};
    std::array<std::array<double, 3>, 3> velocityCovariance{};
    std::vector<Pose> poseTrail;  // smoothed historical poses, in the odometry's trail order
    std::vector<FeaturePoint> featurePoints;
    std::int32_t tag = 0;                             // tag given to addTrigger; 0 for other outputs
    std::shared_ptr<const GnssVioOutput> globalPose;  // null without a global pose

    // The pose of camera `cameraIndex` (0 primary, 1 secondary) at the
    // output's time. Throws std::out_of_range for an unknown camera index.
    virtual CameraPose getCameraPose(int cameraIndex) const = 0;
    // The output as one compact JSON object. The engine's outputs give their
    // JSON; this base version returns an empty string.
    virtual std::string asJson() const;

    virtual ~VioOutput();
};

}  // namespace quorvane

#endif
