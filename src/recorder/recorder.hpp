// The recorder of one engine instance: every input, output and configuration
// text that reaches the engine goes into a recording folder, from which the
// run can be replayed.
//
// The folder holds data.jsonl (a header line, then one JSON line per recorded
// sample, frame, output or free-form record, in the order the record calls
// were made), one video per camera stream (data.<ext>, data2.<ext>, ...),
// FREAK descriptor files (freak<N>/<8-digit frame-line number>.bin) and the
// configuration copies calibration.json, configuration.json and
// vio_config.yaml.
//
// Record operations copy what their line needs and return; the lines are
// built and written on the recorder's own writer thread, so a caller waits
// for the disk or for JSON serialisation only when 100,000 lines wait to be
// written (no line is ever dropped for it). Images are the exception: they
// go into the videos on the caller's thread and never reach the writer.
// A failure while a line is built (an unknown pose kind, invalid UTF-8, a
// JSON text that does not parse, an unnamed pixel format) drops that line
// with one "Quorvane ERROR: " line on standard error; recording goes on.
//
// A recording that cannot be written (a full disk, a file-size limit, a
// folder that cannot be written, ffmpeg gone) stops at the first failed
// write, with one "Quorvane ERROR: Recording stopped: ..." line at once (a
// video written on ffmpeg's side: at the next image or at close()); failure()
// then tells what failed, and every later record call does nothing. What was
// written before stays a replayable recording: data.jsonl ends with its last
// whole line, every raw stream has its description and whole frames.
//
// Threads: any thread may call the record operations; lines appear in the
// order the calls queued them. The image-carrying operations (recordMonoFrame,
// recordStereoFrame, recordDepthFeatures, recordUnalignedStereoDepth,
// recordRGBDFrame, recordStereoDepthFeatures2, recordFrameSet) must not run
// concurrently with one another, and recordGyro not with itself.
#ifndef QUORVANE_RECORDER_RECORDER_HPP
#define QUORVANE_RECORDER_RECORDER_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "quorvane/output.hpp"
#include "quorvane/types.hpp"
#include "util/optional.hpp"

namespace odometry {
struct Parameters;
}

namespace recorder {

// Camera intrinsics handed over with frames, in pixels; written as
// "cameraParameters" in frame lines.
struct Intrinsics {
    double focalLengthX = 0.0;
    double focalLengthY = 0.0;
    double principalPointX = 0.0;
    double principalPointY = 0.0;
};

using Matrix3 = std::array<std::array<double, 3>, 3>;

class Recorder {
public:
    // Creates `folder` with its parents, truncates <folder>/<fileName> and
    // writes the header line before returning. Throws std::invalid_argument
    // for an empty folder and, naming the key, for a recording parameter that
    // could only fail once frames arrive; std::runtime_error "Quorvane error:
    // Cannot record into <folder>: <file>: <system error>" when the folder
    // cannot be created or the line file cannot be written.
    static std::unique_ptr<Recorder> build(
        const std::string& folder, const odometry::Parameters& parameters, const std::string& fileName = "data.jsonl");

    // close(), then joins the writer thread: every record call made before
    // destruction is in the files.
    virtual ~Recorder();

    // Finishes the recording: closes the videos (ffmpeg finishes each file),
    // writes every line still queued and closes data.jsonl. A write that
    // fails meanwhile (the end of a video, the last lines) stops the
    // recording like any other failed write, with its "Quorvane ERROR: "
    // line, so failed() and failure() then tell the recording's final
    // state. Record calls after it do nothing; calling it again does nothing.
    virtual void close() = 0;

    // True once a write failed and the recording stopped; any thread.
    virtual bool failed() const = 0;
    // What failed ("<file>: <system error>"), empty while nothing did.
    virtual std::string failure() const = 0;

    virtual void recordAcc(double t, const quorvane::Vector3d& acceleration) = 0;
    // Also ticks the CPU-usage recorder when its interval has passed.
    virtual void recordGyro(double t, const quorvane::Vector3d& angularVelocity) = 0;
    virtual void recordMagnetometer(double t, const quorvane::Vector3d& magneticField) = 0;
    virtual void recordWorldMagneticField(double t, const quorvane::Vector3d& magneticField) = 0;
    // A kind other than 0, 1 and 2 drops the line (reported on the writer).
    virtual void recordGlobalPose(const quorvane::InputGlobalPose& pose) = 0;
    virtual void recordAltitude(double t, float altitude) = 0;
    virtual void recordHeading(double t, float heading) = 0;
    // A negative camera index records the default VPS camera index.
    virtual void recordVps(double t, const std::vector<quorvane::CameraRayToWgsMatch>& matches, int cameraInd) = 0;
    virtual void recordVps(double t, const std::vector<quorvane::CameraRayTo3DMatch>& matches, int cameraInd) = 0;
    virtual void recordBarometer(double t, double pressureHectopascals, util::Optional<double> temperatureKelvins) = 0;

    // Camera frames. Every image is null (none came) or points at width x
    // height pixels of its format with packed rows; depth images of
    // recordUnalignedStereoDepth and recordRGBDFrame have depthWidth x
    // depthHeight. `fps` is the frame rate handed to the video writers.
    // Errors of a stream's first image (an unsupported pixel format, ffmpeg
    // missing or failing to start) are thrown to the caller, and the call's
    // line is not recorded. An image the videos refuse queues a dropped-frame
    // line before the frame line. Intrinsics may be null.

    // The feature form: a monocular frame with pre-tracked features.
    virtual void recordMonoFrame(double t, int width, int height, const quorvane::MonocularFeature* features,
        std::size_t count, const std::uint8_t* image, const Intrinsics* intrinsics, quorvane::ColorFormat colorFormat,
        double fps) = 0;
    // The image form.
    virtual void recordMonoFrame(double t, int width, int height, const std::uint8_t* image,
        const Intrinsics* intrinsics, quorvane::ColorFormat colorFormat, double fps) = 0;
    virtual void recordMonoFeatures(
        double t, int width, int height, const quorvane::MonocularFeature* features, std::size_t count) = 0;
    virtual void recordStereoFeatures(
        double t, int width, int height, const quorvane::StereoFeature* features, std::size_t count) = 0;
    virtual void recordStereoFrame(double t, int width, int height, const std::uint8_t* left, const std::uint8_t* right,
        const Intrinsics* leftIntrinsics, const Intrinsics* rightIntrinsics, quorvane::ColorFormat colorFormat,
        double fps) = 0;
    virtual void recordDepthFeatures(double t, int width, int height, const quorvane::MonocularFeature* features,
        std::size_t count, const std::uint8_t* depth, quorvane::ColorFormat depthFormat, const std::uint8_t* image,
        const std::uint8_t* secondImage, quorvane::ColorFormat colorFormat, double depthScale, double fps) = 0;
    virtual void recordUnalignedStereoDepth(double t, int width, int height, const quorvane::MonocularFeature* features,
        std::size_t count, int depthWidth, int depthHeight, const std::uint8_t* depth,
        quorvane::ColorFormat depthFormat, double depthScale, const std::uint8_t* image,
        quorvane::ColorFormat colorFormat, double fps) = 0;
    virtual void recordRGBDFrame(double t, int width, int height, int depthWidth, int depthHeight,
        const std::uint8_t* color, const std::uint8_t* depth, quorvane::ColorFormat colorFormat,
        quorvane::ColorFormat depthFormat, double depthScale, double fps, bool aligned) = 0;
    virtual void recordStereoDepthFeatures2(double t, int width, int height,
        const quorvane::MonocularFeature* featuresA, const quorvane::MonocularFeature* featuresB, std::size_t countA,
        std::size_t countB, const std::uint8_t* depthA, const std::uint8_t* depthB, quorvane::ColorFormat depthFormat,
        const std::uint8_t* imageA1, const std::uint8_t* imageA2, const std::uint8_t* imageB1,
        const std::uint8_t* imageB2, quorvane::ColorFormat colorFormat, double depthScale, double fps) = 0;
    // Frame i to video stream i (an encoded frame to camera i's H.264
    // pass-through file); FREAK descriptor records to freak<i+1>/.
    virtual void recordFrameSet(const quorvane::InputFrameSet& frameSet, double fps) = 0;

    // Takes the output's JSON text on the caller's thread.
    virtual void recordVioOutput(std::shared_ptr<const quorvane::VioOutput> output) = 0;
    virtual void recordPose(std::string name, quorvane::Pose pose) = 0;
    virtual void recordPoseWgs(
        std::string name, double t, quorvane::WgsCoordinates coordinates, quorvane::Quaternion orientation) = 0;
    virtual void recordExternalPose(
        const quorvane::Pose& pose, const Matrix3& positionCovariance, double orientationVariance) = 0;
    virtual void recordVelocity(double t, const quorvane::Vector3d& velocity, const Matrix3& covariance) = 0;
    virtual void recordSpeed(double t, double speed, double variance) = 0;
    // One JSON document as one line: a text without line feed, or ending in
    // its only line feed, is written as it is; a document over several lines
    // is written compactly. A text that does not parse is dropped.
    virtual void recordJsonString(const std::string& text) = 0;
    virtual void recordJson(const nlohmann::json& value) = 0;

    // Configuration copies, written on the caller's thread (complete when the
    // call returns): <folder>/calibration.json, configuration.json and
    // vio_config.yaml, each the text and one line end, replacing the file
    // whole or not at all. A copy that cannot be written stops the recording
    // and throws "Quorvane error: Cannot record into <folder>: ...".
    virtual void recordCalibration(const std::string& text) = 0;
    // The same as recordCalibration.
    virtual void recordCalibrationFile(const std::string& text) = 0;
    virtual void recordConfiguration(const std::string& text) = 0;
    virtual void recordVioConfig(const std::string& text) = 0;
};

}  // namespace recorder

#endif
