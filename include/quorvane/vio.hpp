// The engine's entry point. quorvane::Vio, built by Vio::Builder from a
// calibration (calibration.json) and a configuration (docs/configuration.md),
// takes IMU samples, auxiliary sensor samples and camera frames and gives one
// VioOutput per processed frame (output.hpp); with the SLAM on it also keeps
// a map (mapping.hpp). The rules for each input, callback and setting stand
// beside it below; which thread runs what and which files the engine writes,
// and when, are in the project's docs/threads-and-files.md.
#ifndef QUORVANE_VIO_HPP
#define QUORVANE_VIO_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <quorvane/auto_exposure.hpp>
#include <quorvane/frontend.hpp>
#include <quorvane/mapping.hpp>
#include <quorvane/output.hpp>
#include <quorvane/types.hpp>

namespace quorvane {

// A visualisation made by the engine. None is supported in this build.
class Visualization {
public:
    virtual ~Visualization();
};

// The engine. Made by Vio::Builder::build.
class Vio {
public:
    class Builder;
    using OutputCallback = std::function<void(std::shared_ptr<const VioOutput>)>;
    using Covariance = std::array<std::array<double, 3>, 3>;

    // Shuts the engine down: the odometry finishes the processing step in
    // progress (input still queued for the odometry worker, `vioThread:
    // true`, is not processed), then every output already produced is
    // delivered to the callbacks before it returns; nothing produced is lost.
    // Polled outputs not taken by then are released. A failure close() would
    // throw (a recording, an output file) can only be printed here.
    virtual ~Vio();

    // Only before the first output; throws "Output callback must be set
    // before any processing." afterwards. Which outputs are delivered, and in
    // which frames they are, is said at VioOutput; the thread the callback
    // runs on depends on `asyncOutputs` and `vioThread`
    // (docs/threads-and-files.md). Outputs are pooled: a program that holds
    // on to 100 of them starves the engine. An exception thrown by the output
    // callback (or the mapper callback) does not stop the engine, in any
    // delivery mode: the first one is raised once, with its own type and
    // text, from the next addAcc, addGyro, addTrigger or frame input, after
    // that input was processed; later outputs are delivered as usual.
    virtual void setOutputCallback(const OutputCallback& callback) = 0;

    // The inputs run on the caller's thread and must be called from one
    // thread at a time. Each checks its numbers first: a non-finite or
    // absurdly large value or an invalid covariance throws std::runtime_error
    // "Quorvane error: ..." and the input is dropped unrecorded (IMU samples
    // excepted, below). Times are seconds on the device's clock, shared by
    // all sensors (any origin); give each sensor's samples in increasing time
    // order.

    // IMU samples: accelerometer (m/s²) and gyroscope (rad/s) in the IMU's
    // own axes (calibration.json's imuToCamera starts from them); the
    // accelerometer gives specific force (about +9.81 m/s² up at rest).
    //
    // The two are streams of their own: call addGyro and addAcc for every IMU
    // reading, gyroscope first, or at their own rates. Each gyroscope sample
    // is paired with the accelerometer sample nearest in time, and the pairs
    // are processed in time order. Times that go backwards or repeat draw
    // warnings ("IMU timestamps should increase monotonically", "Duplicate
    // IMU timestamps"). One bad reading never ends a session: a sample whose
    // time is not usable is dropped unrecorded, one whose reading is not
    // usable is recorded and then dropped before processing, each with a
    // rate-limited "Quorvane WARN: Dropped ..." line, and the engine goes on.
    //
    // Each stream's clock is checked: samples sent again and lone samples
    // stamped more than 0.1 s off are dropped, and a clock that jumps by more
    // (back, or ahead of the frames' clock) and stays is moved back onto the
    // frames' clock once 0.2 s of its samples show it, with a warning; the
    // samples of those 0.2 s are held meanwhile.
    //
    // Give the IMU samples up to a frame's time before or soon after the
    // frame, and keep them coming after the last frame. IMU samples given
    // more than `sampleQueueSize` samples ahead of the frames are processed
    // without them, and the frames of their time are dropped when they come,
    // with warnings that say so. An IMU rate below `minImuRate` (50 Hz) is
    // warned about: the filter's noise values do not fit such data and its
    // error grows.
    virtual void addAcc(double t, const Vector3d& acceleration) = 0;
    virtual void addGyro(double t, const Vector3d& angularVelocity) = 0;

    // Pressure in hectopascals; temperature in kelvins, 0 or less when unknown.
    virtual void addBarometer(double t, double pressureHectopascals, double temperatureKelvins) = 0;
    virtual void addMagnetometer(double t, const Vector3d& magneticField) = 0;
    virtual void addWorldMagneticField(double t, const Vector3d& magneticField) = 0;
    virtual void addAltitude(double t, float altitudeMeters) = 0;
    // Compass degrees (clockwise from north); needs `imuForward` in the calibration.
    virtual void addHeading(double t, float headingDegrees) = 0;
    virtual void addGnssWithOrientation(double t, const WgsCoordinates& coordinates, const Quaternion& orientation,
        const Covariance& enuPositionCovariance, double orientationVariance) = 0;
    virtual void addGnss(double t, const WgsCoordinates& coordinates, const Covariance& enuPositionCovariance) = 0;
    virtual void addGlobalPose(const InputGlobalPose& pose) = 0;
    // VPS matches (camera rays to known points) are recorded and otherwise
    // unused: with `useVps: true` they go to the odometry, which in this
    // build refuses them ("Quorvane error: VPS integration is not supported
    // in this build").
    virtual void addFrameCameraRaysTo3D(double t, const std::vector<CameraRayTo3DMatch>& matches, int cameraInd) = 0;
    virtual void addFrameCameraRaysToWgs(double t, const std::vector<CameraRayToWgsMatch>& matches, int cameraInd) = 0;

    // Camera frames. Images are width x height pixels of the colour format
    // with packed rows and are read during the call only, so every buffer
    // must hold width x height x (bytes per pixel) bytes: GRAY 1, GRAY_GRAY
    // 2, GRAY16 2 (host byte order), RGB and BGR 3, RGBA, BGRA and FLOAT32
    // 4; a depth image is depthWidth x depthHeight in its own format (GRAY
    // or GRAY16). A shorter buffer is read past its end. Tags are the
    // caller's (not negative) and come back as the `tag` of the frame's
    // output (a frame counter is the usual tag).
    //
    // Frames whose times do not increase are discarded. A frame waits (in a
    // queue of `frameQueueSize` frames) until an IMU sample at or after its
    // time has arrived, and is then processed with the IMU samples up to it.
    // The frames' clock is checked by the IMU's rule against the IMU's: a
    // frame stamped more than 1 s ahead of both the IMU samples and the
    // frames before it is held, dropped with a warning when the next frame is
    // back on the clock (one bad time never discards the frames after it),
    // kept when the frames go on from it for 0.2 s or the IMU samples reach
    // it.
    virtual void addMonoFeatures(double t, int width, int height, const MonocularFeature* features, std::size_t count,
        const std::uint8_t* image, ColorFormat colorFormat, int tag) = 0;
    virtual void addStereoDepthFeatures(
        double t, int width, int height, const MonocularFeature* features, std::size_t count, int tag) = 0;
    virtual void addMonoFrame(
        double t, int width, int height, const std::uint8_t* data, ColorFormat colorFormat, int tag) = 0;
    virtual void addStereoFeatures(double t, int width, int height, const StereoFeature* features, std::size_t count,
        const std::uint8_t* left, const std::uint8_t* right, ColorFormat colorFormat, int tag) = 0;
    virtual void addStereoFeaturesOnly(
        double t, int width, int height, const StereoFeature* features, std::size_t count, int tag) = 0;
    virtual void addStereoFrames(double t, int width, int height, const std::uint8_t* left, const std::uint8_t* right,
        ColorFormat colorFormat, int tag) = 0;
    virtual void addStereoDepthFeaturesWithImages(double t, int width, int height, const MonocularFeature* features,
        std::size_t count, const std::uint8_t* depth, ColorFormat depthFormat, const std::uint8_t* image,
        const std::uint8_t* secondImage, ColorFormat colorFormat, double depthScale, int tag) = 0;
    virtual void addUnalignedStereoDepth(double t, int width, int height, const MonocularFeature* features,
        std::size_t count, int depthWidth, int depthHeight, const std::uint8_t* depth, ColorFormat depthFormat,
        double depthScale, const std::uint8_t* image, ColorFormat colorFormat, int tag) = 0;
    // Depth (GRAY or GRAY16) times depthScale is metres.
    virtual void addFrameRGBDAligned(double t, int width, int height, int depthWidth, int depthHeight,
        const std::uint8_t* color, const std::uint8_t* depth, ColorFormat colorFormat, ColorFormat depthFormat,
        double depthScale, int tag) = 0;
    virtual void addFrameRGBD(double t, int width, int height, const std::uint8_t* color, const std::uint8_t* depth,
        ColorFormat colorFormat, ColorFormat depthFormat, double depthScale, int tag) = 0;
    virtual void addFrameRGBDUnaligned(double t, int width, int height, int depthWidth, int depthHeight,
        const std::uint8_t* color, const std::uint8_t* depth, ColorFormat colorFormat, ColorFormat depthFormat,
        double depthScale, int tag) = 0;
    virtual void addFrameSet(const InputFrameSet* frameSet) = 0;

    // An output at time t carrying the tag.
    virtual void addTrigger(double t, int tag) = 0;
    virtual void addAbsolutePose(
        const Pose& pose, const Covariance& positionCovariance, double orientationVariance) = 0;
    virtual void addVelocity(double t, const Vector3d& velocity, const Covariance& covariance) = 0;
    virtual void addSpeed(double t, double speed, double variance) = 0;

    // Throws "Unsupported visualization type: NAME." for every name.
    virtual std::unique_ptr<Visualization> createVisualization(const std::string& type) = 0;
    // Written to the recording, if any; nothing else.
    virtual void recordJsonString(const std::string& json) = 0;

    // Shuts the engine down as destroying it does (the outputs of the
    // shutdown reach the callbacks by the destruction) and throws, in one
    // error, a recording failure no input call reported
    // (Builder::setRecordingFolder) and the output files that could not be
    // written. A second call does nothing; any input after it throws
    // "Quorvane error: input after close(): the engine is shut down".
    //
    // Output files. The SLAM writes the files it was asked for when it shuts
    // down (`mapSavePath`, `poseTrailPath`, `meshOutputPath`), each whole or
    // not at all: written beside its place and renamed into it, so that a
    // crash or a full disk leaves the file that was there before (or none),
    // never a cut one; missing folders are created. close() throws, once,
    // "Quorvane error: output file not written: ..." naming each file that
    // could not be written and why; when the session restarts
    // after lost tracking, the SLAM's files are written then too, and a
    // failure is thrown by the next IMU or frame input. An engine destroyed
    // without close() can only print the failure ("Quorvane ERROR: output
    // file not written: ...").
    virtual void close() = 0;

    // A builder with empty settings.
    static Builder builder();
};

// Settings of an engine. Copies of a builder share their settings: every
// setter changes them for all copies and returns a copy, so calls chain.
// A builder not made by Vio::builder() (a default-constructed one) fails
// every call with "Quorvane error: this Vio::Builder holds no settings ...:
// start from quorvane::Vio::builder()".
class Vio::Builder {
public:
    // The shared settings record.
    class Data {
    public:
        virtual ~Data();
    };
    // Receives the SLAM's map as it grows (mapping::MapperOutput), once per
    // SLAM key frame and once more, with `finalMap` set, at the engine's
    // shutdown. It must not call into the engine; the thread it runs on is
    // in docs/threads-and-files.md. Exceptions it throws are raised as the
    // output callback's are.
    using MapperCallback = std::function<void(std::shared_ptr<const mapping::MapperOutput>)>;
    using AutoExposureCallback = std::function<void(const AutoExposureOutput&)>;

    Builder() = default;
    explicit Builder(std::shared_ptr<Data> data) : data_(std::move(data)) {}

    Builder setConfigurationYAML(const std::string& yaml);
    Builder setConfigurationJSON(const std::string& json);
    Builder setCalibrationJSON(const std::string& json);
    // Calibration for images of `width` pixels rather than the calibrated
    // size (the cameras need "imageWidth"); the height is not used.
    Builder setCalibrationJSONScaled(const std::string& json, int width, int height);
    // Records every input into `folder` (docs/formats.md). A folder that
    // cannot be written fails the build. When writing fails later (a full
    // disk, a file-size limit), the recording stops there and the next input
    // call that would be recorded throws, once, "Quorvane error: Recording
    // into FOLDER failed and stopped ..."; that input goes no further, and
    // later inputs run without recording. A failure found only as the
    // recording closes (the end of a video that does not fit) is thrown by
    // close() in the same words, unless an input call has reported one
    // already. What was recorded before the failure stays replayable.
    Builder setRecordingFolder(const std::string& folder);
    // Record the inputs only; no odometry runs.
    Builder setRecordingOnly(bool recordingOnly);
    // Takes ownership; only the next build gets it.
    Builder setFrontend(std::unique_ptr<Frontend> frontend);
    // Turns the SLAM (a map of key frames and points behind the odometry) on
    // (`useSlam: true`, with colour images kept for the mapper's key frames)
    // and delivers its mapper outputs to `callback`; `useSlam: true` in the
    // configuration turns it on without them. The other settings stay as
    // configured, `resetWhenLost` too: the map survives a reset of the
    // odometry. A replay (quorvane::Replay::builder) takes the callback from
    // the engine builder given to it: set it on that builder before building
    // the replay. With the sliding-window back end (`aftBackEndEnabled:
    // true`) the callback is never called: the SLAM behind the window
    // publishes no mapper outputs (the build warns once; `mapSavePath` saves
    // its map at shutdown). Behind the window, the keys of the filter's
    // hand-off (`keyframeCandidateInterval`, `keyframeCandidatesPerKeyFrame`,
    // `waitForResultsFrames`, `alignmentUpdateThreshold` and the feedback
    // keys `enableSlamFeedback`, `useSlamInOdometry`, `slamFeedbackMode`) do
    // nothing, and the build warns when one is set.
    //
    // With the SLAM on, outputs are in the map's world (see VioOutput). The
    // map is what the SLAM gives:
    //  - as mapper outputs, through this callback;
    //  - saved at the engine's shutdown when the configuration names a file:
    //    `mapSavePath: FOLDER/map.bin` writes the binary map, a name ending in
    //    ".csv", ".ply" or ".pcd" its points as text, and `FOLDER/map._` both
    //    the binary map (map.bin) and its points (map.pcd); `poseTrailPath`
    //    writes the key frames' poses as JSON lines;
    //    `finalGlobalBundleAdjustment: true` adjusts the whole map before it
    //    is saved. A missing folder is created when the engine is built;
    //  - loaded at start with `mapLoadPath: FOLDER/map.bin` and `fixedMap:
    //    true` (the map is held fixed: never adjusted, not grown): the outputs
    //    are INIT, with `relocalizing` set, until the SLAM recognises a place
    //    of the map; the first TRACKING output is the first in the map's
    //    world.
    // After a reset of the odometry (lost tracking, `resetWhenLost`) the SLAM
    // keeps its map and relocalises the new odometry in it (outputs INIT with
    // `relocalizing` until then), or, when it does not find its map within
    // `relocalizationAttemptsAfterRestart` key frames (a map not held fixed;
    // the sliding window's SLAM at once), goes on in the odometry's new
    // world, which the outputs tell by a new `worldIndex` (VioOutput), until
    // it recognises a place of its map again and brings them back into the
    // map's world.
    Builder setMapperCallback(const MapperCallback& callback);
    Builder setAutoExposureCallback(const AutoExposureCallback& callback);

    // Loads the configuration and calibration and builds an engine. Errors
    // are std::runtime_error "Quorvane error: ..."; a refused configuration
    // (text that is not one, its file's path given for its text, an unknown
    // key, a value of the wrong type or out of range) is
    // std::invalid_argument "Quorvane error: ..." naming the key (ValueError
    // in Python). Nothing is built then.
    std::unique_ptr<Vio> build();

    const std::shared_ptr<Data>& data() const { return data_; }

private:
    std::shared_ptr<Data> data_;
};

}  // namespace quorvane

#endif
