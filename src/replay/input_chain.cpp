#include "replay/input_chain.hpp"

#include <cmath>
#include <stdexcept>

#include "replay/image_filters.hpp"
#include "replay/repeat_input_filter.hpp"
#include "replay/simple_filters.hpp"
#include "util/error.hpp"

namespace odometry {
namespace {

// Filters not in this build yet: their options are refused at construction
// instead of being silently ignored. Each is installed at its place in
// buildInputChain once it exists.
void refuseMissingFilter(bool requested, const char* key) {
    if (!requested) return;
    throw std::invalid_argument(
        std::string(key) + ": this option's replay input filter is not available in this build");
}

}  // namespace

std::shared_ptr<InputFilter> buildInputChain(std::shared_ptr<InputFilter> source,
    std::shared_ptr<std::vector<int>> cameraIndices, std::unique_ptr<ReplayVideoSetup> setup,
    const CommandLineParameters& parameters, const std::string& dataFolder) {
    (void)dataFolder;
    const Parameters& p = parameters.parameters;
    const ParametersOdometry& o = p.odometry;
    const ParametersTracker& t = p.tracker;
    const int frameSubsampling = setup ? setup->frameSubsampling : -1;
    std::shared_ptr<InputFilter> head = std::move(source);

    if (o.inputRepeatCount != 1) head = FilterRepeatInput::build(head, o.inputRepeatCount);
    head = FilterReadImages::build(head, cameraIndices, std::move(setup), parameters);
    if (o.inputRepeatCount == 1 && !o.frameSetInput) head = FilterConsecutiveCheck::build(head);
    if (frameSubsampling > 1) head = FilterFrameSub::build(head, frameSubsampling);
    if (t.imuSubsampling > 1) head = FilterImuSub::build(head, t.imuSubsampling);
    // Data pauses and time shifts install here (pauseData, shiftTime), then
    // pose offsets (poseOffset).
    refuseMissingFilter(!o.pauseData.empty(), "pauseData");
    refuseMissingFilter(!o.shiftTime.empty(), "shiftTime");
    refuseMissingFilter(!parameters.poseOffset.empty(), "poseOffset");
    // NaN counts as an offset to apply.
    if (!(parameters.headingOffset == 0.0f)) head = FilterHeadingOffset::build(head, parameters.headingOffset);
    // Velocity offsets install here (velocityOffset).
    refuseMissingFilter(!parameters.velocityOffset.empty(), "velocityOffset");
    if (parameters.runUntilSeconds > 0) head = FilterRunUntil::build(head, parameters.runUntilSeconds);
    if (o.skipUntilSeconds > 0) head = FilterSkipUntil::build(head, o.skipUntilSeconds);
    if (parameters.maxFrames >= 0)
        head = FilterMaxFrames::build(head, static_cast<std::uint64_t>(parameters.maxFrames));
    if (t.intensityMatchingFactor > 0) head = FilterMatchIntensities::build(head, false, t);
    if (t.useStereo && cameraIndices && cameraIndices->size() >= 2 && t.stereoIntensityMatching) {
        head = FilterMatchIntensities::build(head, true, t);
    }
    // ORB detection, recorded FREAK descriptors (read below dataFolder) and
    // FREAK detection install here.
    refuseMissingFilter(t.computeOrbDescriptors, "computeOrbDescriptors");
    refuseMissingFilter(t.recordedFreakDescriptors, "recordedFreakDescriptors");
    refuseMissingFilter(t.computeFreakDescriptors, "computeFreakDescriptors");
    if (parameters.openvx) util::throwError("Compiled without OpenVX support.");
    if (parameters.openCvFrontend) util::throwError("Compiled without OpenCV frontend support.");
    if (parameters.keyframeBitmapFilter > 1) head = FilterKeyframeBitmaps::build(head, parameters.keyframeBitmapFilter);
    if (parameters.recordingInitSeconds >= 0) {
        FilterRecordingInitTiming::Settings settings;
        settings.seconds = parameters.recordingInitSeconds;
        settings.useVelocity = parameters.recordingInitUseVelocity;
        settings.useOrientation = parameters.recordingInitUseOrientation;
        head = FilterRecordingInitTiming::build(head, settings);
    }
    return head;
}

}  // namespace odometry
