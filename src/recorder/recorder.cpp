/*
 * Records a session into a folder. Recorder::build checks and creates the folder; RecorderImpl
 * writes a header line, then takes sensor, frame and pose calls from the callers' threads. Image
 * data is handed to the video recorder or an encoded-stream writer during the call, and the
 * pointers are not kept. Everything else is copied into a lambda that LineQueue runs on its worker
 * to build, serialise and append one data.jsonl line. Failures go through fail(); close() ends the
 * videos, drains the queue and closes the line file, in that order.
 */
#include "recorder/recorder.hpp"

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "parameters/parameters.hpp"
#include "recorder/ffmpeg_probe.hpp"
#include "recorder/recorder_impl.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace recorder {

using quorvane::ColorFormat;

namespace {

// A null pointer or zero count gives an empty list; otherwise a copy, because the line is built
// later on the writer thread.
MonoFeatures copyFeatures(const quorvane::MonocularFeature* features, std::size_t count) {
    if (features == nullptr || count == 0) return {};
    return MonoFeatures(features, features + count);
}

// Copied by value for the same reason: the line is built after the caller's pointer may be gone.
util::Optional<Intrinsics> copyIntrinsics(const Intrinsics* intrinsics) {
    if (intrinsics == nullptr) return {};
    return *intrinsics;
}

bool all(const bool* flags, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (!flags[i]) return false;
    }
    return true;
}

}  // namespace

Recorder::~Recorder() = default;

std::unique_ptr<Recorder> Recorder::build(
    const std::string& folder, const odometry::Parameters& parameters, const std::string& fileName) {
    // An empty folder would put data.jsonl at the file system's root.
    if (folder.empty()) throw std::invalid_argument("recording folder is empty");
    // A folder that cannot be created shows as the line file failing to open.
    util::createDirectories(folder);
    return std::make_unique<RecorderImpl>(folder, parameters, fileName);
}

RecorderImpl::RecorderImpl(const std::string& folder, const odometry::Parameters& parameters,
    const std::string& fileName, std::unique_ptr<CpuRecorder> cpuRecorder)
    : settings_(videoRecorderSettings(parameters)),
      folder_(folder),
      lines_(std::make_unique<RecordingFile>(folder + "/" + fileName)),
      cpuClock_(parameters.odometry.cpuUsageIntervalSeconds),
      defaultVpsCameraIndex_(parameters.odometry.vpsDefaultCameraIndex),
      frameLines_(templates_, folder),
      writer_(std::make_unique<LineQueue>()),
      video_(VideoRecorder::build(
          folder, settings_, parameters.odometry.rawRecording, parameters.odometry.depthOnlyRecording)) {
    // CPU usage lines are recorded only with a positive interval, by the injected recorder when
    // one is given and a stub otherwise.
    if (parameters.odometry.cpuUsageIntervalSeconds > 0.0) {
        cpuRecorder_ = cpuRecorder ? std::move(cpuRecorder) : std::make_unique<CpuRecorderStub>();
    }
    // The header is appended directly, before any task is posted, so it is always the file's first
    // line; if it cannot be written the constructor throws.
    const std::string header = serializeLine(headerLine()) + '\n';
    if (!lines_->append(header.data(), header.size())) {
        util::throwError("Cannot record into %s: %s", folder.c_str(), lines_->failure().c_str());
    }
    // Probe for ffmpeg now, off the caller's thread, so that the first frames
    // find the answer ready instead of waiting for it.
    if (!parameters.odometry.rawRecording) writer_->post([] { isFfmpegAvailable(); });
}

RecorderImpl::~RecorderImpl() {
    close();
    // Destroying writer_ here, after close() has drained it, ends the worker before any other
    // member is destroyed.
    writer_.reset();
}

void RecorderImpl::close() {
    // exchange lets only the first call run, so the destructor's call after an explicit close()
    // returns at once.
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    // The ends of the videos are written now: a disk that is full by then
    // fails them like any earlier write.
    for (auto& writer : encodedWriters_) fail(writer.second->close());
    video_->close();
    videoFailed();
    // Drained before the line file closes, so every line queued before close() is appended while
    // the file is still open.
    writer_->drain();
    lines_->close();
    if (lines_->failed()) fail(lines_->failure());
}

void RecorderImpl::fail(const std::string& what) {
    if (failure_.set(what)) std::fprintf(stderr, "Quorvane ERROR: Recording stopped: %s\n", what.c_str());
}

bool RecorderImpl::videoFailed() {
    // Callers return when this is true, so once the recording has failed for any reason the frame
    // methods post no further line.
    if (failed()) return true;
    const std::string what = video_->failure();
    if (what.empty()) return false;
    fail(what);
    return true;
}

void RecorderImpl::writeText(const std::string& text) {
    // A line goes in whole or not at all: the file ends with whole lines.
    if (!lines_->append(text.data(), text.size())) fail(lines_->failure());
}

// Once the recording failed nothing more is queued; lines queued before a
// video stream failed are still written (the line file may well be fine).
void RecorderImpl::postLine(std::function<Json()> build) {
    if (stopped()) return;
    // Building and serialising, including the line end, happen inside the worker task, not on the
    // caller's thread.
    writer_->post([this, build = std::move(build)] { writeBuilt([&build] { return serializeLine(build()) + '\n'; }); });
}

void RecorderImpl::postText(std::function<std::string()> build) {
    if (stopped()) return;
    writer_->post([this, build = std::move(build)] { writeBuilt(build); });
}

// A file the line needs that cannot be written stops the recording; any other
// error of the line drops that line only (the writer reports it).
void RecorderImpl::writeBuilt(const std::function<std::string()>& build) {
    // After the line file has failed, later tasks skip building their lines.
    if (lines_->failed()) return;
    try {
        writeText(build());
    } catch (const RecordingWriteError& e) {
        fail(e.what());
    }
}

// The frame methods call this before posting the frame's own line, so a dropped-frame line comes
// just before the line of its frame.
void RecorderImpl::frameDrop(double t) {
    postLine([this, t] { return droppedFrameLine(templates_, t); });
}

void RecorderImpl::recordAcc(double t, const quorvane::Vector3d& v) {
    // Values are captured by copy; templates_ is only read on the worker.
    postLine([this, t, v] { return sensorLine(templates_.accelerometer, t, {v.x, v.y, v.z}); });
}

void RecorderImpl::recordGyro(double t, const quorvane::Vector3d& v) {
    postLine([this, t, v] { return sensorLine(templates_.gyroscope, t, {v.x, v.y, v.z}); });
    // A CPU usage text follows a gyroscope line only when a CPU recorder exists and
    // cpuClock_.tick(t) returns true, so its pace follows gyroscope timestamps.
    if (!cpuRecorder_ || !cpuClock_.tick(t)) return;
    postText([this, t] {
        std::ostringstream text;
        // The recorder writes into the stream on the worker thread, and the text is appended as
        // produced, with no line end added here.
        cpuRecorder_->record(t, text);
        return text.str();
    });
}

void RecorderImpl::recordMagnetometer(double t, const quorvane::Vector3d& v) {
    postLine([this, t, v] { return sensorLine(templates_.magnetometer, t, {v.x, v.y, v.z}); });
}

void RecorderImpl::recordWorldMagneticField(double t, const quorvane::Vector3d& v) {
    postLine([this, t, v] { return worldMagneticFieldLine(templates_, t, v); });
}

void RecorderImpl::recordGlobalPose(const quorvane::InputGlobalPose& pose) {
    postLine([pose] { return globalPoseLine(pose); });
}

void RecorderImpl::recordAltitude(double t, float altitude) {
    postLine([this, t, altitude] { return sensorLine(templates_.altitude, t, {double(altitude)}); });
}

void RecorderImpl::recordHeading(double t, float heading) {
    postLine([this, t, heading] { return sensorLine(templates_.heading, t, {double(heading)}); });
}

void RecorderImpl::recordVps(double t, const std::vector<quorvane::CameraRayToWgsMatch>& matches, int cameraInd) {
    // A negative index means the default from parameters: -1 with vpsDefaultCameraIndex 2 records
    // camera 2. The split runs on the caller's thread, so only the lists are captured.
    VpsMatches split = vpsMatches(matches, cameraInd < 0 ? defaultVpsCameraIndex_ : cameraInd);
    postLine([this, t, split = std::move(split)] { return vpsLine(templates_, t, split, true); });
}

void RecorderImpl::recordVps(double t, const std::vector<quorvane::CameraRayTo3DMatch>& matches, int cameraInd) {
    VpsMatches split = vpsMatches(matches, cameraInd < 0 ? defaultVpsCameraIndex_ : cameraInd);
    postLine([this, t, split = std::move(split)] { return vpsLine(templates_, t, split, false); });
}

void RecorderImpl::recordBarometer(double t, double pressure, util::Optional<double> temperature) {
    postLine([this, t, pressure, temperature] { return barometerLine(templates_, t, pressure, temperature); });
}

void RecorderImpl::recordMonoFrame(double t, int width, int height, const quorvane::MonocularFeature* features,
    std::size_t count, const std::uint8_t* image, const Intrinsics* intrinsics, ColorFormat colorFormat, double fps) {
    if (stopped()) return;
    MonoFrameLine line;
    line.t = t;
    line.image = CameraImage{width, height, colorFormat, false};
    // A failed video stream ends the call with no line. A frame the video did not record still
    // gets its line, with recorded false, after a dropped-frame line.
    if (image != nullptr) {
        line.image.recorded = video_->writeMonoFrame(width, height, image, colorFormat, fps);
        if (videoFailed()) return;
        if (!line.image.recorded) frameDrop(t);
    }
    line.intrinsics = copyIntrinsics(intrinsics);
    // Set even when count is zero, unlike the overload without features, which leaves it unset.
    line.withFeatures = true;
    line.features = copyFeatures(features, count);
    postLine([this, line = std::move(line)] { return frameLines_.monoFrame(line); });
}

void RecorderImpl::recordMonoFrame(double t, int width, int height, const std::uint8_t* image,
    const Intrinsics* intrinsics, ColorFormat colorFormat, double fps) {
    if (stopped()) return;
    MonoFrameLine line;
    line.t = t;
    line.image = CameraImage{width, height, colorFormat, false};
    if (image != nullptr) {
        line.image.recorded = video_->writeMonoFrame(width, height, image, colorFormat, fps);
        if (videoFailed()) return;
        if (!line.image.recorded) frameDrop(t);
    }
    line.intrinsics = copyIntrinsics(intrinsics);
    postLine([this, line = std::move(line)] { return frameLines_.monoFrame(line); });
}

void RecorderImpl::recordMonoFeatures(
    double t, int width, int height, const quorvane::MonocularFeature* features, std::size_t count) {
    // Only the first of the two feature lists is filled; postLine does the stopped() check.
    FeatureLine line{t, width, height, false, {copyFeatures(features, count), {}}};
    postLine([this, line = std::move(line)] { return frameLines_.features(line); });
}

void RecorderImpl::recordStereoFeatures(
    double t, int width, int height, const quorvane::StereoFeature* features, std::size_t count) {
    FeatureLine line{t, width, height, true, {}};
    // A null array counts as no features, so reserve and the loop see zero.
    if (features == nullptr) count = 0;
    line.features[0].reserve(count);
    line.features[1].reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Each stereo feature becomes one entry per camera with the same id: firstPoint for camera
        // 0, secondPoint for camera 1.
        line.features[0].push_back({features[i].id, features[i].firstPoint});
        line.features[1].push_back({features[i].id, features[i].secondPoint});
    }
    postLine([this, line = std::move(line)] { return frameLines_.features(line); });
}

void RecorderImpl::recordStereoFrame(double t, int width, int height, const std::uint8_t* left,
    const std::uint8_t* right, const Intrinsics* leftIntrinsics, const Intrinsics* rightIntrinsics,
    ColorFormat colorFormat, double fps) {
    if (stopped()) return;
    std::array<bool, 2> flags{false, false};
    // With neither image given nothing is written, both flags stay false and no dropped-frame line
    // is posted.
    if (left != nullptr || right != nullptr) {
        flags = video_->writeStereoFrames(width, height, left, right, colorFormat, fps);
        if (videoFailed()) return;
        if (!all(flags.data(), 2)) frameDrop(t);
    }
    StereoFrameLine line;
    line.t = t;
    // An image counts as recorded only when it was given and its flag is true.
    line.images[0] = CameraImage{width, height, colorFormat, left != nullptr && flags[0]};
    line.images[1] = CameraImage{width, height, colorFormat, right != nullptr && flags[1]};
    line.intrinsics = {copyIntrinsics(leftIntrinsics), copyIntrinsics(rightIntrinsics)};
    postLine([this, line = std::move(line)] { return frameLines_.stereoFrame(line); });
}

void RecorderImpl::recordStereoDepthFeatures(
    DepthCameraLine line, const quorvane::MonocularFeature* features, std::size_t count, const std::uint8_t* depth) {
    line.features = copyFeatures(features, count);
    // hasDepth tells whether depth data was given; whether its video frame was written is in
    // recorded.
    line.hasDepth = depth != nullptr;
    postLine([this, line = std::move(line)] { return frameLines_.depthCamera(line); });
}

void RecorderImpl::recordDepthFeatures(double t, int width, int height, const quorvane::MonocularFeature* features,
    std::size_t count, const std::uint8_t* depth, ColorFormat depthFormat, const std::uint8_t* image,
    const std::uint8_t* secondImage, ColorFormat colorFormat, double depthScale, double fps) {
    if (stopped()) return;
    // Depth and images share one size here, so width and height are passed twice.
    const std::array<bool, 3> flags = video_->writeStereoDepthFrames(
        width, height, width, height, depth, depthFormat, image, secondImage, colorFormat, fps);
    if (videoFailed()) return;
    if (!all(flags.data(), 3)) frameDrop(t);
    DepthCameraLine line;
    line.t = t;
    line.width = width;
    line.height = height;
    line.depthFormat = depthFormat;
    line.colorFormat = colorFormat;
    line.depthScale = depthScale;
    // Cameras 0, 1 and 2, matching the three flags in order.
    line.cameraInds = {0, 1, 2};
    line.recorded = flags;
    recordStereoDepthFeatures(std::move(line), features, count, depth);
}

void RecorderImpl::recordUnalignedStereoDepth(double t, int width, int height,
    const quorvane::MonocularFeature* features, std::size_t count, int depthWidth, int depthHeight,
    const std::uint8_t* depth, ColorFormat depthFormat, double depthScale, const std::uint8_t* image,
    ColorFormat colorFormat, double fps) {
    if (stopped()) return;
    const std::array<bool, 3> flags = video_->writeStereoDepthFrames(
        width, height, depthWidth, depthHeight, depth, depthFormat, image, nullptr, colorFormat, fps);
    if (videoFailed()) return;
    if (!all(flags.data(), 3)) frameDrop(t);
    DepthCameraLine line;
    line.t = t;
    line.width = width;
    line.height = height;
    line.depthSize = std::array<int, 2>{depthWidth, depthHeight};
    line.depthFormat = depthFormat;
    line.colorFormat = colorFormat;
    line.depthScale = depthScale;
    line.cameraInds = {0, 1, 2};
    line.recorded = flags;
    recordStereoDepthFeatures(std::move(line), features, count, depth);
}

void RecorderImpl::recordRGBDFrame(double t, int width, int height, int depthWidth, int depthHeight,
    const std::uint8_t* color, const std::uint8_t* depth, ColorFormat colorFormat, ColorFormat depthFormat,
    double depthScale, double fps, bool aligned) {
    if (stopped()) return;
    // Flags in the order the video recorder writes: depth, then colour.
    const std::array<bool, 2> flags =
        video_->writeRgbdFrames(width, height, depthWidth, depthHeight, color, depth, colorFormat, depthFormat, fps);
    if (videoFailed()) return;
    if (!all(flags.data(), 2)) frameDrop(t);
    RgbdLine line;
    line.t = t;
    line.color = CameraImage{width, height, colorFormat, flags[1]};
    line.depth = CameraImage{depthWidth, depthHeight, depthFormat, flags[0]};
    line.depthScale = depthScale;
    line.aligned = aligned;
    postLine([this, line] { return frameLines_.rgbd(line); });
}

void RecorderImpl::recordStereoDepthFeatures2(double t, int width, int height,
    const quorvane::MonocularFeature* featuresA, const quorvane::MonocularFeature* featuresB, std::size_t countA,
    std::size_t countB, const std::uint8_t* depthA, const std::uint8_t* depthB, ColorFormat depthFormat,
    const std::uint8_t* imageA1, const std::uint8_t* imageA2, const std::uint8_t* imageB1, const std::uint8_t* imageB2,
    ColorFormat colorFormat, double depthScale, double fps) {
    if (stopped()) return;
    const std::array<bool, 6> flags = video_->writeFrameSet6(width, height, width, height, depthA, depthB, depthFormat,
        imageA1, imageA2, imageB1, imageB2, colorFormat, fps);
    if (videoFailed()) return;
    if (!all(flags.data(), 6)) frameDrop(t);
    // One line per set: set 0 takes cameras and flags 0 to 2 with featuresA and depthA, set 1
    // takes 3 to 5 with featuresB and depthB.
    for (int set = 0; set < 2; ++set) {
        DepthCameraLine line;
        line.t = t;
        line.width = width;
        line.height = height;
        line.depthFormat = depthFormat;
        line.colorFormat = colorFormat;
        line.depthScale = depthScale;
        line.cameraInds = {3 * set, 3 * set + 1, 3 * set + 2};
        line.recorded = {flags[3 * set], flags[3 * set + 1], flags[3 * set + 2]};
        recordStereoDepthFeatures(
            std::move(line), set == 0 ? featuresA : featuresB, set == 0 ? countA : countB, set == 0 ? depthA : depthB);
    }
}

bool RecorderImpl::writeEncodedFrame(int cameraIndex, const quorvane::InputFrame& frame, double fps) {
    // An encoded frame without a size returns false, which recordFrameSet records as a missing
    // frame and a dropped frame.
    if (frame.dataSize == 0) {
        std::fprintf(stderr, "Quorvane WARN: Data is encoded video, yet dataSize is zero, cannot record video!\n");
        return false;
    }
    // operator[] inserts an empty entry on a camera's first frame; the writer is then built from
    // this frame's format, rate and size.
    std::unique_ptr<EncodedVideoWriter>& writer = encodedWriters_[cameraIndex];
    if (!writer) {
        try {
            writer = buildEncodedVideoWriter(
                settings_, folder_, cameraIndex, frame.colorFormat, static_cast<float>(fps), frame.width, frame.height);
        } catch (...) {
            // The next encoded frame of this camera tries again.
            encodedWriters_.erase(cameraIndex);
            // The construction error still reaches the caller.
            throw;
        }
    }
    const bool written = writer->write(frame.data, frame.dataSize);
    const std::string what = writer->failure();
    if (!what.empty()) fail(what);
    // A write that reported a failure stops the recording and also counts as not written.
    return written && what.empty();
}

void RecorderImpl::recordFrameSet(const quorvane::InputFrameSet& frameSet, double fps) {
    if (stopped()) return;
    // A null frame list or a non-positive count gives a line with no frames.
    const std::size_t n = frameSet.frames != nullptr && frameSet.frameCount > 0 ? frameSet.frameCount : 0;
    FrameSetLine line;
    line.t = frameSet.time;
    line.frames.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const quorvane::InputFrame& in = frameSet.frames[i];
        FrameSetLine::Frame& out = line.frames[i];
        out.width = in.width;
        out.height = in.height;
        out.hasDepth = in.isDepth;
        out.depthScale = in.depthScale;
        out.exposureTimeSeconds = in.exposureTimeSeconds;
        out.gain = in.gain;
        // A frame without data is marked missing and passed to no writer; unlike a failed write,
        // it posts no dropped-frame line.
        if (in.data == nullptr) {
            out.missing = true;
            continue;
        }
        // The frame's position in the set is its video stream number.
        const int stream = static_cast<int>(i);
        const bool written = in.colorFormat == ColorFormat::H264
            ? writeEncodedFrame(stream, in, fps)
            : video_->writeFrame(in.width, in.height, in.data, in.colorFormat, in.isDepth, fps, stream, in.stride);
        // A failed video stream ends the call before the line is posted, even when earlier frames
        // of the set were written.
        if (videoFailed()) return;
        if (!written) {
            out.missing = true;
            frameDrop(frameSet.time);
        }
    }
    // Features and descriptors are copied for every frame, missing or not, but only after all
    // video writes, so a call that returns early copies none.
    for (std::size_t i = 0; i < n; ++i) {
        line.frames[i].features = copyFeatures(frameSet.frames[i].features, frameSet.frames[i].featureCount);
        line.frames[i].descriptors = descriptorRecords(frameSet.frames[i]);
    }
    postLine([this, line = std::move(line)] { return frameLines_.frameSet(line); });
}

void RecorderImpl::recordVioOutput(std::shared_ptr<const quorvane::VioOutput> output) {
    if (!output) return;
    std::string text;
    try {
        // asJson runs on the caller's thread; if it throws, the error is printed and the output is
        // skipped.
        text = output->asJson();
    } catch (...) {
        printRecordingError("VIO output not recorded");
        return;
    }
    // The output is released before posting, so the queued task holds only the text.
    output.reset();
    // An output without JSON (the base class) would leave an empty line.
    if (text.empty()) return;
    postText([text = std::move(text)] { return text + '\n'; });
}

void RecorderImpl::recordPose(std::string name, quorvane::Pose pose) {
    postLine([this, name = std::move(name), pose] { return namedPoseLine(templates_, name, pose); });
}

void RecorderImpl::recordPoseWgs(
    std::string name, double t, quorvane::WgsCoordinates coordinates, quorvane::Quaternion orientation) {
    postLine([this, name = std::move(name), t, coordinates, orientation] {
        return namedWgsPoseLine(templates_, name, t, coordinates, orientation);
    });
}

void RecorderImpl::recordExternalPose(
    const quorvane::Pose& pose, const Matrix3& positionCovariance, double orientationVariance) {
    postLine([this, pose, positionCovariance, orientationVariance] {
        return externalPoseLine(templates_, pose, positionCovariance, orientationVariance);
    });
}

void RecorderImpl::recordVelocity(double t, const quorvane::Vector3d& velocity, const Matrix3& covariance) {
    postLine([this, t, velocity, covariance] { return externalVelocityLine(templates_, t, velocity, covariance); });
}

void RecorderImpl::recordSpeed(double t, double speed, double variance) {
    postLine([this, t, speed, variance] { return speedLine(templates_, t, speed, variance); });
}

void RecorderImpl::recordJsonString(const std::string& text) {
    // The text is copied into the task and parsed on the worker, so invalid JSON throws there;
    // that line alone is dropped and the error printed.
    postText([text] { return jsonStringLine(text); });
}

void RecorderImpl::recordJson(const nlohmann::json& value) {
    // The value is copied and returned as the line, so it is serialised like any built line, and
    // invalid UTF-8 in it drops the line.
    postLine([value] { return value; });
}

void RecorderImpl::writeCopy(const std::string& fileName, const std::string& text) {
    // After close() nothing is written.
    if (closed_.load(std::memory_order_acquire)) return;
    // Written on the caller's thread with a line end added, not through the line queue.
    const std::string what = writeWholeFile(folder_ + "/" + fileName, text + '\n');
    if (what.empty()) return;
    fail(what);
    // A failed copy stops the recording and also throws to the caller.
    util::throwError("Cannot record into %s: %s", folder_.c_str(), what.c_str());
}

// Both calibration calls write to the same calibration.json.
void RecorderImpl::recordCalibration(const std::string& text) { writeCopy("calibration.json", text); }

void RecorderImpl::recordCalibrationFile(const std::string& text) { writeCopy("calibration.json", text); }

void RecorderImpl::recordConfiguration(const std::string& text) { writeCopy("configuration.json", text); }

void RecorderImpl::recordVioConfig(const std::string& text) { writeCopy("vio_config.yaml", text); }

}  // namespace recorder
