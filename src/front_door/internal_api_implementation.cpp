// Construction and destruction, the small operations, and every input that
// is not a camera frame: check the numbers, tee to the recorder, stop in
// recording-only mode, drop the kinds that are switched off, pass the rest to
// the odometry.
#include "front_door/internal_api_implementation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core/utility.hpp>

#include "front_door/input_validation.hpp"
#include "front_door/pose_inputs.hpp"
#include "front_door/visualization_helper.hpp"
#include "odometry/input/vps_sample.hpp"
#include "parameters/parameter_checks.hpp"
#include "util/error.hpp"
#include "util/type_conversions.hpp"

namespace quorvane {

Visualization::~Visualization() = default;
Vio::~Vio() = default;

}  // namespace quorvane

namespace api {
namespace {

// Copies the components in the same x, y, z order into the Eigen vector that the odometry's input
// calls take.
Eigen::Vector3d toEigen(const quorvane::Vector3d& v) { return {v.x, v.y, v.z}; }

// Checks only that each entry is finite and within kInputLimit; the callers run checkCovariance
// afterwards for the matrix's own rules, so a non-finite entry is refused before that check sees
// it.
void checkCovarianceInput(const char* label, const quorvane::Vio::Covariance& covariance) {
    checkFiniteMatrix3(label, covariance, kInputLimit);
}

// Descriptor and detector selections that only the Python backend serves.
bool needsPythonBackend(const odometry::Parameters& parameters) {
    const odometry::ParametersOdometry& o = parameters.odometry;
    const odometry::ParametersSlam& s = parameters.slam;
    // The odometry descriptor counts only when odometry descriptors are enabled; then a type from
    // 3 to 7 inclusive, or companion 2, selects the backend. Example: type 5 with descriptors
    // disabled gives false here, while SLAM type 5 still gives true below.
    const bool odometryDescriptor = o.odometryDescriptors &&
        ((o.odometryDescriptorType >= 3 && o.odometryDescriptorType <= 7) || o.odometryDescriptorCompanion == 2);
    const bool slamDescriptor = s.slamDescriptorType >= 3 && s.slamDescriptorType <= 7;
    // Any one of the three selections is enough; the constructor then ends the build with an
    // error.
    return odometryDescriptor || slamDescriptor || s.slamDescriptorMatcherKind == 1;
}

// Keys of the filter's SLAM hand-off set while the sliding window, which
// never reads them, runs: said once, at the build.
void warnOfKeysWithoutEffect(const odometry::Parameters& parameters) {
    // An empty list means nothing to say, so the build stays silent.
    const std::vector<std::string> keys = odometry::keysWithoutEffectBehindTheWindow(parameters);
    if (keys.empty()) return;
    std::string list;
    // Builds a backtick-quoted, comma-separated list: keys a and b give "`a`, `b`", and the verb
    // below agrees with the count ("does" for one key, "do" for more).
    for (const std::string& key : keys) list += (list.empty() ? "`" : ", `") + key + "`";
    util::warn("With `aftBackEndEnabled: true` " + list + (keys.size() == 1 ? " does" : " do") +
        " nothing: the SLAM behind the sliding window takes the window's news every `slamSyncPeriod` frames and "
        "feeds nothing back (docs/configuration.md)");
}

}  // namespace

InternalAPIImplementation::InternalAPIImplementation(const DebugParameters& debugParameters,
    std::unique_ptr<quorvane::Frontend> frontend, const std::vector<CameraCalibration>& cameras)
    : debugParameters_(debugParameters) {
    // p refers to the member copy of the parameters, so whatever the steps below change in it is
    // what parameters() returns for the engine's whole life.
    odometry::Parameters& p = debugParameters_.parameters;
    calibration_ = buildCalibration(cameras, debugParameters_.imageScales, p);
    cameras_ = std::make_unique<CameraRegistry>(p, *calibration_);
    // Auto exposure exists only with aeEnabled; otherwise autoExposure_ stays null, and
    // connectDebugAPI then skips it.
    if (p.odometry.aeEnabled) autoExposure_ = util::AutoExposure::build(p, debugParameters_.autoExposureCallback);
    assembler_ = std::make_unique<FrameSetAssembler>(p, *calibration_, *cameras_, std::move(frontend));
    lidarPool_ = std::make_unique<util::Allocator<util::LidarSample>>("LidarSample");
    delivery_ = std::make_unique<OutputDelivery>(p, *cameras_);

    // Caps OpenCV's thread count at the configured value and never raises it: configured 2 with 8
    // current gives 2; configured 16 with 8 current stays at 8.
    cv::setNumThreads(std::min(p.tracker.openCvThreads, cv::getNumThreads()));
    if (!p.odometry.aeEnabled && debugParameters_.autoExposureCallback) {
        util::warn("Need to set `aeEnabled: true` to enable auto exposure.");
    }
    if (p.slam.aftBackEndEnabled && debugParameters_.mapperCallback) {
        util::warn(
            "The mapper callback is never called with `aftBackEndEnabled: true`: the SLAM behind the "
            "sliding-window back end publishes no mapper outputs (`mapSavePath` saves its map).");
    }
    warnOfKeysWithoutEffect(p);
    // In recording-only mode control_ stays null: each input returns before requireControl, and
    // connectDebugAPI returns at once. The output lambda reaches delivery_ through this, so
    // delivery_ must outlive control_; shutDown resets control_ before the destructor resets
    // delivery_.
    if (!debugParameters_.recordingOnly) {
        control_ = odometry::Control::build(
            p, [this](const odometry::Output& output) { delivery_->deliver(output); }, &delivery_->processor());
    }
    // Without a folder there is no recorder, and every record step below finds a null pointer. The
    // delivery gets a raw pointer, so shutDown detaches it before destroying the recorder.
    if (!debugParameters_.recordingFolder.empty()) {
        recorder_ = recorder::Recorder::build(debugParameters_.recordingFolder, p, "data.jsonl");
        delivery_->setRecorder(recorder_.get());
    }
    // slamColorFrames sets the starting value; setFrameSetCallback can later turn it on, and
    // nothing here turns it off.
    keepColorFrames_ = p.slam.slamColorFrames;
    delivery_->processor().setMapperCallback(debugParameters_.mapperCallback);
    // Checked last, after every collaborator is built; such a selection ends the build with an
    // error.
    if (needsPythonBackend(p)) util::throwError("Compiled without Python backend support.");
}

InternalAPIImplementation::~InternalAPIImplementation() {
    // After close() the shutdown and its reporting are done; only an engine that was never closed
    // shuts down here, and its file failures go to standard error because a destructor does not
    // throw.
    if (!closed_) {
        shutDown();
        // Nobody to raise them to: said on standard error.
        for (const std::string& failure : delivery_->processor().takeOutputFailures()) {
            std::fprintf(stderr, "Quorvane ERROR: %s: %s\n", kOutputFileNotWritten, failure.c_str());
        }
    }
    // The output processor last: outputs of the shutdown still reach it.
    delivery_.reset();
}

void InternalAPIImplementation::shutDown() {
    // The recorder first. The odometry worker may be delivering an output,
    // which uses it only under the delivery's mutex: detached there, closed
    // outside it. Outputs of the shutdown are no longer recorded.
    delivery_->setRecorder(nullptr);
    // A recording failure found at close is kept once for raiseOutputFailures, unless an input
    // call already threw it (recordingFailureReported_), so each failure is reported a single
    // time.
    if (recorder_) {
        recorder_->close();
        if (recorder_->failed() && !recordingFailureReported_) {
            unreportedRecordingFailure_ = recordingFailureText();
            recordingFailureReported_ = true;
        }
    }
    recorder_.reset();
    // Then the odometry, which joins its worker; outputs of the shutdown
    // (the final map) still reach the output processor.
    control_.reset();
}

// A second close() does nothing. closed_ is set before shutDown, so inputs after close throw even
// when raiseOutputFailures throws below.
void InternalAPIImplementation::close() {
    if (closed_) return;
    closed_ = true;
    shutDown();
    raiseOutputFailures();
}

// A recording that failed at its end (or with no input call after the
// failure) is thrown here, ahead of the output files.
void InternalAPIImplementation::raiseOutputFailures() {
    // Taking the failures empties the processor's list, so each is raised once. Example: recording
    // failure R and file failures f1, f2 give "Quorvane error: R; <kOutputFileNotWritten>: f1;
    // f2".
    const std::vector<std::string> failures = delivery_->processor().takeOutputFailures();
    // Moving the text out leaves it empty, so a later call does not raise it again.
    std::string message = std::move(unreportedRecordingFailure_);
    if (!failures.empty()) {
        if (!message.empty()) message += "; ";
        message += std::string(kOutputFileNotWritten) + ": " + failures.front();
        for (std::size_t i = 1; i < failures.size(); ++i) message += "; " + failures[i];
    }
    if (!message.empty()) throw std::runtime_error("Quorvane error: " + message);
}

void InternalAPIImplementation::setOutputCallback(const OutputCallback& callback) {
    delivery_->processor().setOutputCallback(callback);
}

std::unique_ptr<quorvane::Visualization> InternalAPIImplementation::createVisualization(const std::string& type) {
    // Every type ends in this error; no visualization object is ever returned.
    util::throwError("Unsupported visualization type: %s.", type.c_str());
}

// A frame-set callback forces colour copies, since the sets it receives keep colour copies of
// their images.
void InternalAPIImplementation::setFrameSetCallback(const FrameSetCallback& callback) {
    assembler_->setFrameSetCallback(callback);
    keepColorFrames_ = true;
}

void InternalAPIImplementation::setVisualizationEnabled(bool enabled) { visualizationEnabled_ = enabled; }

VisualizationHelper& InternalAPIImplementation::getVisualizationHelper() {
    // Made at 320 x 200 on the first call; each later call returns the same helper.
    if (!visualizationHelper_) createVisualizationHelper(320, 200);
    return *visualizationHelper_;
}

void InternalAPIImplementation::createVisualizationHelper(int width, int height) {
    // The helper keeps a pointer into debugParameters_, which lives as long as this object.
    visualizationHelper_ = buildVisualizationHelper(width, height, &parameters());
}

// All three polling calls forward to the delivery's output processor, which holds the queue.
bool InternalAPIImplementation::hasOutput() { return delivery_->processor().hasOutput(); }

std::shared_ptr<const quorvane::VioOutput> InternalAPIImplementation::getOutput() {
    return delivery_->processor().getOutput();
}

std::shared_ptr<const quorvane::VioOutput> InternalAPIImplementation::waitForOutput() {
    return delivery_->processor().waitForOutput();
}

recorder::Recorder* InternalAPIImplementation::activeRecorder() {
    // Order matters: after close every input throws. A missing or already-reported recorder yields
    // null, so the input goes on unrecorded. A fresh failure sets the flag and throws once,
    // stopping only the input that asked.
    if (closed_) util::throwError("input after close(): the engine is shut down");
    if (!recorder_ || recordingFailureReported_) return nullptr;
    if (!recorder_->failed()) return recorder_.get();
    recordingFailureReported_ = true;
    util::throwError("%s", recordingFailureText().c_str());
}

std::string InternalAPIImplementation::recordingFailureText() const {
    return util::format("Recording into %s failed and stopped: %s", debugParameters_.recordingFolder.c_str(),
        recorder_->failure().c_str());
}

// control_ is null both after close and in recording-only mode; the closed_ check comes first so a
// closed engine gets the shutdown message, and any other null control_ reports the second one.
odometry::Control& InternalAPIImplementation::requireControl() {
    if (closed_) util::throwError("input after close(): the engine is shut down");
    if (!control_) util::throwError("input after GL cleanup");
    return *control_;
}

// Uses control_ directly; it is called only right after requireControl has succeeded. Draining
// comes first, so that the callback and file failures raised next include those of the outputs
// just drained.
void InternalAPIImplementation::drainOutputs() {
    control_->drainOutputs();
    // An output callback's failure reaches the caller here, once; the
    // odometry and the deliveries went on. So does a file that could not be
    // written (a map saved when the session restarted).
    delivery_->processor().rethrowCallbackFailure();
    raiseOutputFailures();
}

// The throttle decides which drops print a warning; the message reports its count together with
// the latest bad time.
bool InternalAPIImplementation::usableImuTime(double t, const char* stream) {
    if (util::isUsableInput(t, kInputLimit)) return true;
    if (unusableImuTimes_.shouldPrint()) {
        util::warnf("Dropped %lld IMU samples whose time is not finite or absurdly large (the latest %s `%f`)",
            unusableImuTimes_.count(), stream, t);
    }
    return false;
}

// A sample is never refused with an error: one bad reading must not end a
// caller's session. A time that cannot be placed drops the sample here (it
// is not recorded either); a reading that is no usable number is recorded
// as given and then dropped, with a warning, by the odometry, before the
// filter sees it.
void InternalAPIImplementation::addAcc(double t, const quorvane::Vector3d& acceleration) {
    // Only the time is checked here, and a bad one drops the sample without an error; the reading
    // goes to the recorder and the odometry as given.
    if (!usableImuTime(t, "accelerometer")) return;
    if (recorder::Recorder* r = inputRecorder()) r->recordAcc(t, acceleration);
    if (debugParameters_.recordingOnly) return;
    requireControl().addAcc(t, toEigen(acceleration));
    // Only the IMU and trigger inputs in this file drain outputs right after feeding; the other
    // sensor inputs leave that to the next draining call.
    drainOutputs();
}

void InternalAPIImplementation::addGyro(double t, const quorvane::Vector3d& angularVelocity) {
    if (!usableImuTime(t, "gyroscope")) return;
    if (recorder::Recorder* r = inputRecorder()) r->recordGyro(t, angularVelocity);
    if (debugParameters_.recordingOnly) return;
    requireControl().addGyro(t, toEigen(angularVelocity));
    drainOutputs();
}

void InternalAPIImplementation::addBarometer(double t, double pressureHectopascals, double temperatureKelvins) {
    // Time and pressure throw when unusable; the temperature is never refused, only used when
    // positive.
    checkFiniteInput("addBarometer", t, kInputLimit);
    checkFiniteInput("addBarometer", pressureHectopascals, kInputLimit);
    const odometry::ParametersOdometry& p = parameters().odometry;
    util::Optional<double> temperature;
    // A configured temperature overrides the given one: configured 290 and given 300 gives 290;
    // configured 0 and given 300 gives 300; both zero, negative or NaN leave it empty, since NaN >
    // 0 is false.
    if (p.barometerTemperatureKelvin > 0) {
        temperature = p.barometerTemperatureKelvin;
    } else if (temperatureKelvins > 0) {
        temperature = temperatureKelvins;
    }
    // Recording happens before the use flag is checked, so the record holds the sample also when
    // the odometry ignores it; the same order holds for the other sensor inputs.
    if (recorder::Recorder* r = inputRecorder()) r->recordBarometer(t, pressureHectopascals, temperature);
    if (debugParameters_.recordingOnly || !p.useBarometer) return;
    requireControl().addBarometer(t, pressureHectopascals, temperature);
}

void InternalAPIImplementation::addMagnetometer(double t, const quorvane::Vector3d& magneticField) {
    checkFiniteInput("addMagnetometer", t, kInputLimit);
    checkFiniteVector3("addMagnetometer", magneticField, kInputLimit);
    if (recorder::Recorder* r = inputRecorder()) r->recordMagnetometer(t, magneticField);
    // The magnetometer readings and the world field (below) share the useMagnetometer switch.
    if (debugParameters_.recordingOnly || !parameters().odometry.useMagnetometer) return;
    requireControl().addMagnetometer(t, toEigen(magneticField));
}

void InternalAPIImplementation::addWorldMagneticField(double t, const quorvane::Vector3d& magneticField) {
    checkFiniteInput("addWorldMagneticField", t, kInputLimit);
    checkFiniteVector3("addWorldMagneticField", magneticField, kInputLimit);
    if (recorder::Recorder* r = inputRecorder()) r->recordWorldMagneticField(t, magneticField);
    if (debugParameters_.recordingOnly || !parameters().odometry.useMagnetometer) return;
    requireControl().setWorldMagneticField(t, toEigen(magneticField));
}

void InternalAPIImplementation::addAltitude(double t, float altitudeMeters) {
    checkFiniteInput("addAltitude", t, kInputLimit);
    checkFiniteInputFloat("addAltitude", altitudeMeters, static_cast<float>(kInputLimit));
    if (recorder::Recorder* r = inputRecorder()) r->recordAltitude(t, altitudeMeters);
    if (debugParameters_.recordingOnly || !parameters().odometry.useAltitude) return;
    requireControl().addAltitude(t, altitudeMeters);
}

void InternalAPIImplementation::addHeading(double t, float headingDegrees) {
    checkFiniteInput("addHeading", t, kInputLimit);
    checkFiniteInputFloat("addHeading", headingDegrees, static_cast<float>(kInputLimit));
    if (recorder::Recorder* r = inputRecorder()) r->recordHeading(t, headingDegrees);
    if (debugParameters_.recordingOnly || !parameters().odometry.useHeading) return;
    // Heading is used only when some imuForward component exceeds 1e-12 in magnitude; an all-zero
    // vector counts as unset.
    if ((parameters().imuForward.array().abs() > 1e-12).any()) {
        requireControl().addHeading(t, headingDegrees);
        return;
    }
    // The flag makes the warning print once per engine, however many headings arrive.
    if (headingWarningPending_) {
        headingWarningPending_ = false;
        util::warn("addHeading() requires 'imuForward' in calibration. Heading inputs are ignored!");
    }
}

void InternalAPIImplementation::addGnssWithOrientation(double t, const quorvane::WgsCoordinates& coordinates,
    const quorvane::Quaternion& orientation, const Covariance& enuPositionCovariance, double orientationVariance) {
    // Both GNSS calls become a global pose of type 0; addGnss passes an all-zero quaternion and
    // variance −1, which globalPoseSample receives as given.
    addGlobalPose({t, coordinates, enuPositionCovariance, orientation, orientationVariance, 0});
}

void InternalAPIImplementation::addGnss(
    double t, const quorvane::WgsCoordinates& coordinates, const Covariance& enuPositionCovariance) {
    addGlobalPose({t, coordinates, enuPositionCovariance, {0, 0, 0, 0}, -1, 0});
}

void InternalAPIImplementation::addGlobalPose(const quorvane::InputGlobalPose& pose) {
    const char* label = "addGlobalPose";
    checkFiniteInput(label, pose.time, kInputLimit);
    const quorvane::WgsCoordinates& c = pose.coordinates;
    checkFiniteVector3(label, c.latitude, c.longitude, c.altitude, kInputLimit);
    checkFiniteQuaternion(label, pose.enuOrientation, kInputLimit);
    checkCovarianceInput(label, pose.enuPositionCovariance);
    checkFiniteInput(label, pose.enuOrientationVariance, kInputLimit);
    // The finiteness checks run first, so checkCovariance only sees finite entries.
    checkCovariance(label, pose.enuPositionCovariance);
    // A kind that is neither GNSS, external pose nor ground truth would be
    // used but recorded under no name: a replay would differ.
    if (pose.type < 0 || pose.type > 2) util::throwError("Unknown global pose type %d (%s).", pose.type, label);
    // activeRecorder rather than inputRecorder: global poses, triggers, absolute poses,
    // velocities, speeds and JSON are recorded even when recordInputs is off.
    if (recorder::Recorder* r = activeRecorder()) r->recordGlobalPose(pose);

    if (debugParameters_.recordingOnly) return;
    // globalPoseSample may yield no sample; then nothing reaches the odometry, though the pose was
    // recorded.
    if (const auto sample = globalPoseSample(pose, parameters().odometry)) requireControl().addPose(*sample);
}

void InternalAPIImplementation::addFrameCameraRaysTo3D(
    double t, const std::vector<quorvane::CameraRayTo3DMatch>& matches, int cameraInd) {
    // Every match is checked before anything is recorded, so one bad match refuses the whole call;
    // an empty vector passes and gives an empty sample.
    for (const quorvane::CameraRayTo3DMatch& match : matches) {
        checkFiniteVector3("addFrameCameraRaysTo3D", match.ray, kInputLimit);
        checkFiniteVector3("addFrameCameraRaysTo3D", match.point, kInputLimit);
    }
    if (recorder::Recorder* r = inputRecorder()) r->recordVps(t, matches, cameraInd);
    if (debugParameters_.recordingOnly || !parameters().odometry.useVps) return;
    odometry::VpsSample sample;
    sample.time = t;
    for (const quorvane::CameraRayTo3DMatch& match : matches) {
        sample.points.push_back({toEigen(match.ray), toEigen(match.point), cameraInd, match.variance});
    }
    requireControl().addVps(sample);
}

void InternalAPIImplementation::addFrameCameraRaysToWgs(
    double t, const std::vector<quorvane::CameraRayToWgsMatch>& matches, int cameraInd) {
    for (const quorvane::CameraRayToWgsMatch& match : matches) {
        const quorvane::WgsCoordinates& c = match.coordinates;
        checkFiniteVector3("addFrameCameraRaysToWgs", match.ray, kInputLimit);
        checkFiniteVector3("addFrameCameraRaysToWgs", c.latitude, c.longitude, c.altitude, kInputLimit);
    }
    if (recorder::Recorder* r = inputRecorder()) r->recordVps(t, matches, cameraInd);
    if (debugParameters_.recordingOnly || !parameters().odometry.useVps) return;
    // Matches to WGS coordinates have no form in the odometry's VPS sample;
    // the odometry refuses every VPS input of this build anyway.
    odometry::VpsSample sample;
    // Only the time goes into the sample; cameraInd is recorded above but not passed on.
    sample.time = t;
    (void)cameraInd;
    requireControl().addVps(sample);
}

void InternalAPIImplementation::addTrigger(double t, int tag) {
    checkFiniteInput("addTrigger", t, kInputLimit);
    // The trigger is recorded as a JSON line {"time": t, "trigger": {"tag": tag}}.
    if (recorder::Recorder* r = activeRecorder())
        r->recordJson(nlohmann::json{{"time", t}, {"trigger", {{"tag", tag}}}});
    if (debugParameters_.recordingOnly) return;
    requireControl().addTrigger(t, tag);
    drainOutputs();
}

void InternalAPIImplementation::addAbsolutePose(
    const quorvane::Pose& pose, const Covariance& positionCovariance, double orientationVariance) {
    const char* label = "addAbsolutePose";
    checkFinitePose(label, pose, kInputLimit);
    checkCovarianceInput(label, positionCovariance);
    checkFiniteInput(label, orientationVariance, kInputLimit);
    checkCovariance(label, positionCovariance);
    if (recorder::Recorder* r = activeRecorder()) r->recordExternalPose(pose, positionCovariance, orientationVariance);
    // A bad orientation is warned about also in recording-only mode.
    const auto sample = absolutePoseSample(pose, positionCovariance, orientationVariance, parameters().odometry);
    // A pose reaches the odometry only when absolutePoseSample produced a sample and the engine is
    // not recording-only.
    if (sample && !debugParameters_.recordingOnly) requireControl().addPose(*sample);
}

void InternalAPIImplementation::addVelocity(
    double t, const quorvane::Vector3d& velocity, const Covariance& covariance) {
    checkFiniteInput("addVelocity", t, kInputLimit);
    checkFiniteVector3("addVelocity", velocity, kInputLimit);
    checkCovarianceInput("addVelocity", covariance);
    checkCovariance("addVelocity", covariance);
    if (recorder::Recorder* r = activeRecorder()) r->recordVelocity(t, velocity, covariance);
    if (debugParameters_.recordingOnly || !parameters().odometry.useVelocity) return;
    requireControl().addVelocity(t, toEigen(velocity), util::arrayToMatrix3(covariance));
}

void InternalAPIImplementation::addSpeed(double t, double speed, double variance) {
    // Time, speed and variance all pass the same finiteness and bound check under one label.
    for (double value : {t, speed, variance}) checkFiniteInput("addSpeed", value, kInputLimit);
    if (recorder::Recorder* r = activeRecorder()) r->recordSpeed(t, speed, variance);
    if (debugParameters_.recordingOnly || !parameters().odometry.useSpeed) return;
    requireControl().addSpeed(t, speed, variance);
}

void InternalAPIImplementation::addLidar(const util::LidarSample& sample) {
    checkFiniteInput("addLidar", sample.time, kInputLimit);
    // The time is checked before the switches, so an unusable time throws even when lidar is off;
    // with lidar off or recording-only, the pool is never touched.
    if (!parameters().odometry.useLidar || debugParameters_.recordingOnly) return;
    // The pooled sample is overwritten by a full copy of the input, so the caller's sample may
    // change once this returns.
    std::shared_ptr<util::LidarSample> pooled = lidarPool_->acquire();
    *pooled = sample;
    requireControl().addLidar(std::move(pooled));
}

void InternalAPIImplementation::connectDebugAPI(odometry::DebugAPI& debugApi) {
    // In recording-only mode nothing connects: neither the delivery nor the auto exposure gets the
    // publisher.
    if (debugParameters_.recordingOnly) return;
    // The delivery gets the publisher before the odometry connects, and only when there is one.
    if (debugApi.publisher) delivery_->setDebugPublisher(debugApi.publisher);
    requireControl().connectDebugAPI(debugApi);
    if (autoExposure_ && debugApi.publisher) autoExposure_->setDebugOutput(debugApi.publisher);
}

// Both JSON calls write only through a live, unfailed recorder; without one they do nothing, and a
// fresh recording failure throws here as for any input.
void InternalAPIImplementation::recordJsonString(const std::string& json) {
    if (recorder::Recorder* r = activeRecorder()) r->recordJsonString(json);
}

void InternalAPIImplementation::recordJson(const nlohmann::json& json) {
    if (recorder::Recorder* r = activeRecorder()) r->recordJson(json);
}

}  // namespace api
