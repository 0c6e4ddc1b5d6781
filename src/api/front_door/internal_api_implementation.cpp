/*
 * Builds the front door's single implementation object, tears it down in a fixed order, and holds
 * its small setters. The constructor validates the calibration and then creates the pools, the
 * output processor and the odometry control. The control gets a callback into handleOutput and a
 * raw pointer to the output processor. A parameter set that needs the Python backend is refused
 * only at the end of construction. The destructor stops recording first, then odometry, then
 * output delivery.
 */
#include "api/front_door/internal_api_implementation.hpp"

#include <algorithm>

#include <opencv2/core/utility.hpp>

#include "api/front_door/output_processor.hpp"
#include "api/front_door/visualization_helper.hpp"
#include "api/types/gnss_vio_output.hpp"
#include "util/error.hpp"

namespace quorvane {

Visualization::~Visualization() = default;
Vio::~Vio() = default;

}  // namespace quorvane

namespace api {
namespace {

// Descriptor and detector selections that only the Python backend serves.
bool needsPythonBackend(const odometry::Parameters& parameters) {
    const odometry::ParametersOdometry& o = parameters.odometry;
    const odometry::ParametersSlam& s = parameters.slam;
    // Odometry descriptors count only when they are enabled. Types 3 through 7 inclusive qualify,
    // so type 3 does and type 8 does not. Companion 2 also qualifies.
    const bool odometryDescriptor = o.odometryDescriptors &&
        ((o.odometryDescriptorType >= 3 && o.odometryDescriptorType <= 7) || o.odometryDescriptorCompanion == 2);
    const bool slamDescriptor = s.slamDescriptorType >= 3 && s.slamDescriptorType <= 7;
    // The SLAM matcher kind alone is enough, whatever descriptor types are chosen.
    return odometryDescriptor || slamDescriptor || s.slamDescriptorMatcherKind == 1;
}

}  // namespace

InternalAPIImplementation::InternalAPIImplementation(const DebugParameters& debugParameters,
    std::unique_ptr<quorvane::Frontend> frontend, const std::vector<CameraCalibration>& cameras)
    : extraOutputJson_(OutputJsonExtras::build()), debugParameters_(debugParameters) {
    odometry::Parameters& p = debugParameters_.parameters;
    // The calibration is built and its camera models are checked first. A bad calibration then
    // throws before any pool, worker or recording is created.
    calibration_ = buildCalibration(cameras, debugParameters_.imageScales, p);
    checkCalibratedCameras();
    frontend_ = std::move(frontend);
    hasFrontend_ = static_cast<bool>(frontend_);
    if (p.odometry.aeEnabled) autoExposure_ = util::AutoExposure::build(p, debugParameters_.autoExposureCallback);
    imageFactory_ = tracker::Image::Factory::build(p);

    lidarPool_ = std::make_unique<util::Allocator<util::LidarSample>>("LidarSample");
    gnssOutputPool_ = std::make_unique<util::Allocator<GnssVioOutputImpl>>("GNSS VIO output store");
    outputPool_ = std::make_unique<util::Allocator<Output>>("API output store");
    frameSetPool_ = std::make_unique<util::Allocator<tracker::FrameSet>>("FrameSet");
    depthFramePool_ = std::make_unique<util::Allocator<tracker::DepthFrame>>(
        [this] { return tracker::DepthFrame::build(parameters()); }, "API DepthFrame", 0);
    legacyFrameSet_ = std::make_unique<tracker::FrameSet>();

    // Built before control_, which keeps a raw pointer to it. It must also outlive control_, as
    // the destructor ensures.
    outputProcessor_ = buildOutputProcessor(p.odometry.vioOutputQueueSize, p.odometry.mapperOutputQueueSize,
        p.odometry.dropOldestOutputs, p.odometry.separateOutputThreads, p.odometry.asyncOutputs,
        p.odometry.pollVioOutputs);

    // Only lowers OpenCV's thread count. For example, 8 requested with 4 current gives 4.
    cv::setNumThreads(std::min(p.tracker.openCvThreads, cv::getNumThreads()));
    if (!p.odometry.aeEnabled && debugParameters_.autoExposureCallback) {
        util::warn("Need to set `aeEnabled: true` to enable auto exposure.");
    }
    // In recording-only mode control_ stays null, and odometry outputs never come.
    if (!debugParameters_.recordingOnly) {
        control_ = odometry::Control::build(
            p, [this](const odometry::Output& output) { handleOutput(output); }, outputProcessor_.get());
    }
    if (!debugParameters_.recordingFolder.empty()) {
        recorder_ = recorder::Recorder::build(debugParameters_.recordingFolder, p, "data.jsonl");
    }
    configurations_.push_back(tracker::FrameSetConfig::build());
    configurations_.push_back(tracker::FrameSetConfig::build());
    // setFrameSetCallback later forces this to true regardless of slamColorFrames.
    keepColorFrames_ = p.slam.slamColorFrames;
    outputProcessor_->setMapperCallback(debugParameters_.mapperCallback);
    // On this throw, no destructor body runs. Members go in reverse declaration order: recorder_,
    // then control_, then outputProcessor_.
    if (needsPythonBackend(p)) util::throwError("Compiled without Python backend support.");
}

InternalAPIImplementation::~InternalAPIImplementation() {
    // The recorder first. The odometry worker may be inside handleOutput,
    // which uses it only under the output mutex: taken from there under it,
    // closed outside it. Outputs of the shutdown are no longer recorded.
    std::unique_ptr<recorder::Recorder> closing;
    {
        std::lock_guard<std::mutex> lock(outputMutex_);
        closing = std::move(recorder_);
    }
    closing.reset();
    // Then the odometry, which joins its worker; outputs of the shutdown
    // (the final map) still reach the output processor, released last.
    control_.reset();
    outputProcessor_.reset();
}

void InternalAPIImplementation::setOutputCallback(const OutputCallback& callback) {
    outputProcessor_->setOutputCallback(callback);
}

std::unique_ptr<quorvane::Visualization> InternalAPIImplementation::createVisualization(const std::string& type) {
    // Every type is refused; this build offers no visualization.
    util::throwError("Unsupported visualization type: %s.", type.c_str());
}

void InternalAPIImplementation::setFrameSetCallback(const FrameSetCallback& callback) {
    frameSetCallback_ = callback;
    // Frame-set consumers need the colour copies, so they are kept from now on. An empty callback
    // does not turn this off again.
    keepColorFrames_ = true;
}

void InternalAPIImplementation::setVisualizationEnabled(bool enabled) { visualizationEnabled_ = enabled; }

VisualizationHelper& InternalAPIImplementation::getVisualizationHelper() {
    // Created lazily at 320x200 on first use. A later createVisualizationHelper call replaces it.
    if (!visualizationHelper_) createVisualizationHelper(320, 200);
    return *visualizationHelper_;
}

void InternalAPIImplementation::createVisualizationHelper(int width, int height) {
    // The helper gets a pointer into debugParameters_, so it must not outlive this object.
    visualizationHelper_ = buildVisualizationHelper(width, height, &parameters());
}

}  // namespace api
