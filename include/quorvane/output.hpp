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

// The odometry output of one processed frame (or of a trigger, or of an IMU
// sample in low-latency mode). Immutable once delivered; every operation may
// run on any thread.
//
// Frames. `pose` is the pose of the output frame in the world: its position
// is the output frame's origin in world coordinates (metres) and its
// orientation rotates output-frame vectors into world vectors (Hamilton).
// The output frame is the IMU frame moved by calibration.json's
// `imuToOutput`; without one it is the IMU frame itself, and `pose` is the
// IMU's pose. The world is the odometry's own: z up (gravity along −z), its
// origin where the IMU was when the odometry initialised, and its yaw fixed
// at initialisation (arbitrary without a heading source; with GNSS input,
// x east and y north). Velocity and acceleration are those of the output
// frame's origin, in world coordinates; the covariances are in world
// coordinates too.
//
// With the SLAM on (Vio::Builder::setMapperCallback, or `useSlam`), the
// world is the SLAM map's: each output is the odometry's pose moved by the
// odometry-to-map alignment of the newest SLAM result, which the engine
// takes whenever it moves the key frame by more than
// `alignmentUpdateThreshold` (metres). So the outputs follow the map: they
// move when the map corrects itself (a loop closure) or when the SLAM
// relocalises the odometry, and in a map loaded at start (`mapLoadPath`)
// they are in that map's world. The map's points in `featurePoints` and the
// mapper's key frames (Vio::Builder::MapperCallback) are in the same world.
// The odometry alone, without the map's corrections, is what the engine
// gives with the SLAM off.
//
// Which outputs are delivered (configuration keys in docs/configuration.md):
// by default only TRACKING outputs, one per processed frame, and, when
// tracking is lost, the last of them once more marked LOST_TRACKING.
// Tracking also counts as lost when the frames stop giving outputs while
// the IMU data goes on (no frames come, they are discarded for their times,
// the IMU input ran ahead of them): once `maxFrameOutputGapSeconds` (1.5 s)
// of IMU data has come after the last frame output, with a warning, whether
// the IMU samples were processed or wait for frames (and however many the
// IMU buffer holds); outputs at IMU samples (`lowLatencyOutput`) stop being
// TRACKING there too. The odometry starts again as after any lost tracking
// (`resetWhenLost`), its outputs TRACKING again once frames come that can
// be processed. The
// first frame set never gives an output (there is no motion to compare it
// with yet); the INIT outputs of the frames while the odometry initialises
// are delivered only with `deliverInitOutputs` or `deliverAllOutputs` (then
// the second frame set gives the first output, INIT, and TRACKING follows
// once the visual tracking has started, typically from the third).
// With the SLAM on, outputs are INIT also while the odometry tracks but the
// SLAM has not yet placed it in its map (`relocalizing`): in a loaded map
// until the SLAM recognises a place of it, and after a reset of the odometry
// (lost tracking, `resetWhenLost`) until the SLAM finds its map again; a
// placement counts once the next SLAM result agrees with it (within 5 cm).
// A map that is not held fixed stops looking after
// `relocalizationAttemptsAfterRestart` key frames and goes on from the
// odometry's new world: the outputs turn TRACKING with a new `worldIndex`,
// and when the SLAM later recognises a place of the map's world they jump
// back into it with that world's number again. The sliding window
// (`aftBackEndEnabled`) with the SLAM goes on in a new world at once after a
// reset, the same way, and jumps back once two recognitions of the map's
// places agree. A world's number is only ever given to poses moved into its
// frame. So a TRACKING output without `relocalizing` and with
// the `worldIndex` of the outputs before it is in the world those were in;
// the first TRACKING output after `relocalizing` ones is the first in the
// map's world (of its `worldIndex`). The SLAM's feedback into the odometry
// (`enableSlamFeedback`) changes the estimate, never the status.
//
// The engine hands outputs out as std::shared_ptr<const VioOutput> from a
// pool of 100: while a program holds 100 of them the engine drops its new
// outputs ("Out of output objects" on standard error). Copy what you keep
// (a Pose is a value); the Python module's callbacks get copies already.
class VioOutput {
public:
    TrackingStatus status = TrackingStatus::INIT;
    // INIT because the SLAM has not yet placed the tracking odometry in its
    // map (see above); false without the SLAM.
    bool relocalizing = false;
    // Which world the pose is in. 0 is the first world (the map's with a map
    // loaded at start). When the engine gives up relocalising after a reset
    // and goes on in the odometry's new world, the outputs get a new number
    // (the largest so far plus one); when a later recognition brings them
    // back into an earlier world (the map's), they get that world's number
    // again. Poses of outputs with different numbers are not comparable; a
    // change of the number is the jump. Always 0 without the SLAM.
    std::int32_t worldIndex = 0;
    Pose pose{};                 // output frame to world (see above); time in seconds
    Vector3d velocity{};         // world, m/s
    Vector3d angularVelocity{};  // rad/s
    Vector3d acceleration{};     // world, m/s²
    // World coordinates: m² and (m/s)², rows of three.
    std::array<std::array<double, 3>, 3> positionCovariance{};
    std::array<std::array<double, 3>, 3> velocityCovariance{};
    std::vector<Pose> poseTrail;  // smoothed historical poses, in the odometry's trail order
    std::vector<FeaturePoint> featurePoints;
    // A frame's output carries the tag given with the frame (`tag` of the
    // frame inputs; the replay gives each frame its frame line's "number"),
    // a trigger's output the tag given to addTrigger.
    std::int32_t tag = 0;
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
