// The records on the odometry's input side: the paired IMU sample, every
// auxiliary sample the sample synchroniser queues, and the synced sample it
// hands to the back end, one per IMU sample. Plain values; times are seconds
// on the caller's clock.
#ifndef QUORVANE_ODOMETRY_INPUT_SYNCED_SAMPLE_HPP
#define QUORVANE_ODOMETRY_INPUT_SYNCED_SAMPLE_HPP

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "odometry/input/vps_sample.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/lidar_sample.hpp"
#include "util/optional.hpp"

namespace odometry {

template <typename T>
using Optional = util::Optional<T>;

// One gyroscope sample with the accelerometer sample paired to it.
struct ImuSample {
    double time = 0;                                          // of the gyroscope sample, and of the whole record
    double accelerometerTime = 0;                             // of the paired accelerometer sample
    Eigen::Vector3d gyroscope = Eigen::Vector3d::Zero();      // rad/s
    Eigen::Vector3d accelerometer = Eigen::Vector3d::Zero();  // specific force, m/s²
};

struct BarometerSample {
    double time = 0;
    double pressureHectopascals = 0;
    Optional<double> temperatureKelvins;
};

struct MagnetometerSample {
    double time = 0;
    Eigen::Vector3d magneticField = Eigen::Vector3d::Zero();  // the reading, unchanged
    // The world field the synchroniser held when the sample was queued (zero
    // before the first one was set).
    Eigen::Vector3d worldMagneticField = Eigen::Vector3d::Zero();
};

struct AltitudeSample {
    double time = 0;
    float altitude = 0;  // metres
    // m²; 0 for input altitudes, filled by the barometer processing for the
    // altitudes it derives.
    double variance = 0;
};

struct HeadingSample {
    double time = 0;
    float heading = 0;  // degrees clockwise from north
};

struct VelocitySample {
    double time = 0;
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();            // m/s
    Eigen::Matrix3d velocityCovariance = Eigen::Matrix3d::Zero();  // (m/s)²
    // Only the back end's velocity generator sets it, on its own copy of a
    // synced sample; input velocities are never pseudo-measurements.
    bool pseudoMeasurement = false;
};

struct SpeedSample {
    double time = 0;
    double speed = 0;          // m/s
    double speedVariance = 0;  // (m/s)², as given to addSpeed; 0 or less: none given
};

// A magnetometer reading rotated into the IMU frame, with the field it is
// compared with.
struct CalibratedMagnetometerSample {
    double time = 0;
    Eigen::Vector3d magneticField = Eigen::Vector3d::Zero();  // IMU frame
    double declinationDegrees = 0;
    Eigen::Vector3d worldMagneticField = Eigen::Vector3d::Zero();
};

// Everything that belongs to one IMU sample. What the synchroniser
// guarantees (W = sampleSyncWindowSeconds):
// 1. successive samples follow the order of the IMU times queued at each step;
// 2. `frameSet`, when set, has `time` = received time − frame time shift and
//    its frameNumber; a frame set reaches one synced sample unless dropped;
// 3. `lidar` is non-empty only with `frameSet`; its samples lie in
//    [imu.time − 3 s, imu.time];
// 4. barometer, altitude, heading, velocity and speed lie in [imu.time − W, imu.time];
// 5. `magnetometer` lies less than W from imu.time and not nearer to the next
//    queued IMU sample;
// 6. vps, calibratedAltitude, filteredAltitude and calibratedMagnetometer are
//    empty when the callback receives the sample (its receiver fills the last
//    three before the back end reads it).
// Copies share the frame set and the lidar samples.
struct SyncedSample {
    ImuSample imu;
    std::shared_ptr<tracker::FrameSet> frameSet;
    Optional<BarometerSample> barometer;
    Optional<MagnetometerSample> magnetometer;
    Optional<AltitudeSample> altitude;
    Optional<HeadingSample> heading;
    Optional<VpsSample> vps;  // no input queues VPS samples; passed on unchanged
    Optional<VelocitySample> velocity;
    Optional<SpeedSample> speed;
    std::vector<std::shared_ptr<util::LidarSample>> lidar;
    Optional<AltitudeSample> calibratedAltitude;
    Optional<AltitudeSample> filteredAltitude;
    Optional<CalibratedMagnetometerSample> calibratedMagnetometer;
};

}  // namespace odometry

#endif
