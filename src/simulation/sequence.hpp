// Synthetic stereo-inertial sequences: a textured room, a camera rig carried
// along an analytic trajectory, IMU samples with noise, ground truth, and a
// writer for the sequence folder.
//
// Folder format (written by SequenceGenerator::write):
//   calibration.json    the rig, as the engine's calibration reader takes it
//   imu.txt             one sample per line: t gx gy gz ax ay az
//                       (s, rad/s, m/s^2, IMU frame; specific force, so at rest
//                       a level IMU reads (0, 0, +g))
//   ground_truth.txt    one pose per IMU sample in the TUM order: t x y z qx qy qz qw
//                       (world_T_imu: IMU position in the world and the
//                       rotation of IMU vectors into the world, Hamilton)
//   imu_bias.txt        the biases inside each IMU sample: t bgx bgy bgz bax bay baz
//   frames.txt          one frame set per line: index t
//   cam0/NNNNNN.png, cam1/NNNNNN.png
//                       8-bit grey images of frame set NNNNNN (six digits)
//   depth/NNNNNN.png    only with SequenceParameters::depth: the depth image
//                       of camera 0 (its size and pixels), 16-bit grey, the
//                       distance along the optical axis in millimetres
//                       (kDepthScale metres per unit), 0 where no surface is
//                       seen. Taken at the frame time like a global shutter,
//                       also when camera 0 has a rolling shutter.
// Lines starting with '#' are comments (each file has one header line). The
// world is z-up with gravity (0, 0, -g); every camera and the IMU share one
// clock and all cameras take a frame set at once. A camera time offset d
// (SequenceParameters::cameraTimeOffset, default 0) makes the frame set
// stamped t in frames.txt show the scene at IMU time t + d; calibration.json
// then carries imuToCameraShiftSeconds = -d for every camera.
//
// By default the cameras are ideal: a global shutter and an instantaneous
// exposure at the frame time, constant brightness. Options bring what real
// cameras add (CameraEffects and each camera's calibration):
//  - Rolling shutter: a camera with readout time T (its calibration's
//    shutterRollTimeSeconds, written to calibration.json) takes line r of L
//    (rows top to bottom, or columns left to right with
//    rollingShutterLeftToRight) at t + T ((r + 0.5) / L - 0.5): the frame
//    time t is the middle of the readout.
//  - Motion blur: each line is the mean of blurSamples renders spread evenly
//    over an exposure of exposureSeconds centred on the line's time.
//  - Brightness: a slow exposure/gain change and a per-frame gain jitter
//    scale the light before the pixel noise is added and the value rounded
//    and clipped to 0..255.
#ifndef QUORVANE_SIMULATION_SEQUENCE_HPP
#define QUORVANE_SIMULATION_SEQUENCE_HPP

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "parameters/camera_calibration.hpp"
#include "simulation/camera_rig.hpp"
#include "simulation/imu_simulator.hpp"
#include "simulation/room.hpp"
#include "simulation/trajectory.hpp"
#include "util/rigid_transform.hpp"

namespace simulation {

// Metres per unit of the depth images.
constexpr double kDepthScale = 0.001;

// What real cameras add to the ideal image (see the top of this file); the
// defaults add nothing.
struct CameraEffects {
    // Motion blur: exposure time (s) and renders per exposure. 0: none.
    double exposureSeconds = 0;
    int blurSamples = 5;
    // Image brightness is scaled by
    //   (1 + brightnessAmplitude sin(2 pi t / brightnessPeriod + brightnessPhase)) (1 + gainNoiseStd n)
    // at frame time t, with n a standard normal number drawn per frame and
    // camera from the seed (not from the pixel noise).
    double brightnessAmplitude = 0;  // below 1
    double brightnessPeriod = 8;     // s
    double brightnessPhase = 0;      // radians
    double gainNoiseStd = 0;         // relative, below 0.5

    bool none() const { return exposureSeconds == 0 && brightnessAmplitude == 0 && gainNoiseStd == 0; }
};

struct SequenceParameters {
    double duration = 20;    // seconds
    double frameRate = 20;   // Hz; frame set k is taken at k / frameRate
    double imuRate = 200;    // Hz; sample i at i / imuRate, up to the duration
    double gravity = 9.819;  // m/s^2, the engine's default gravityMagnitude
    uint64_t seed = 1;       // IMU and image noise
    // Seconds: the frame set stamped t is taken at IMU time t + cameraTimeOffset
    // (finite, shorter than the frame interval in size). The generator sets
    // every camera's imuToCameraShiftSeconds to its negative.
    double cameraTimeOffset = 0;
    ImuNoise imuNoise;
    // Standard deviation (grey levels) of white noise added to every pixel; 0 for none.
    double imageNoiseStd = 0;
    CameraEffects effects;
    TrajectoryParameters trajectory;
    RoomParameters room;
    std::string photoDirectory = kDefaultPhotoDirectory;
    // Also a depth image of camera 0 per frame set (renderDepth; depth/ in
    // the folder).
    bool depth = false;
    // The rig; each camera's shutterRollTimeSeconds and
    // rollingShutterLeftToRight give its rolling shutter (0: global shutter).
    std::vector<api::CameraCalibration> cameras = defaultStereoRig();
};

class SequenceGenerator {
public:
    virtual ~SequenceGenerator() = default;

    virtual const SequenceParameters& parameters() const = 0;
    virtual const Trajectory& trajectory() const = 0;
    virtual const std::vector<ImuSample>& imu() const = 0;
    // Times of the frame sets: k / frameRate for k = 0, 1, ... while below the duration.
    virtual const std::vector<double>& frameTimes() const = 0;

    // world_T_camera of a camera at time t.
    virtual util::SE3 cameraPose(int camera, double t) const = 0;

    // The image of `camera` in frame set `frame`, with the camera effects and
    // the image noise (drawn from the seed, the frame and the camera only, so
    // any order of calls gives the same images). Const; callable from
    // several threads at once.
    virtual void render(int frame, int camera, cv::Mat& image) const = 0;

    // The depth image of camera 0 in frame set `frame` (16-bit, its size; see
    // depth/ at the top of this file): the optical-axis distance in units of
    // kDepthScale, rounded, 65535 at most, 0 without a surface. Noise-free,
    // whatever the parameters' depth flag. Const; callable from several
    // threads at once.
    virtual void renderDepth(int frame, cv::Mat& depth) const = 0;

    // Length (metres) of the IMU's path over the sequence, summed over the IMU samples.
    virtual double pathLength() const = 0;

    // Writes the sequence folder (created when missing; existing files of the
    // same names are replaced), rendering frames on `threads` workers
    // (at least 1). Throws std::runtime_error when a file cannot be written.
    virtual void write(const std::string& folder, int threads) const = 0;

    // Checks the parameters (std::invalid_argument naming the field; a
    // readout or exposure time must be shorter than the frame interval),
    // builds the trajectory and the IMU samples and prepares one renderer per
    // camera. The room comes from buildPhotoRoom unless one is given.
    static std::unique_ptr<SequenceGenerator> build(
        const SequenceParameters& parameters, std::shared_ptr<const Room> room = nullptr);
};

}  // namespace simulation

#endif
