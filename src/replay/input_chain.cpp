/*
 * Stacks the replay's input filters over the data.jsonl source. Each build wraps the current head
 * and becomes the new head, so every filter sees what the filters below it left. The order of the
 * conditions is the order of the stages. The two unsupported-frontend options throw only after the
 * filters below them are built.
 */
#include "replay/input_chain.hpp"

#include "replay/freak_filters.hpp"
#include "replay/image_filters.hpp"
#include "replay/offset_filters.hpp"
#include "replay/orb_detector_filter.hpp"
#include "replay/pause_data_filter.hpp"
#include "replay/repeat_input_filter.hpp"
#include "replay/shift_time_filter.hpp"
#include "replay/simple_filters.hpp"
#include "util/error.hpp"

namespace odometry {

std::shared_ptr<InputFilter> buildInputChain(std::shared_ptr<InputFilter> source,
    std::shared_ptr<std::vector<int>> cameraIndices, std::unique_ptr<ReplayVideoSetup> setup,
    const CommandLineParameters& parameters, const std::string& dataFolder) {
    const Parameters& p = parameters.parameters;
    const ParametersOdometry& o = p.odometry;
    const ParametersTracker& t = p.tracker;
    // Read before `setup` is moved into the image-reading filter below. Without a setup the value
    // is -1, which fails the > 1 test, so no frame subsampling is added.
    const int frameSubsampling = setup ? setup->frameSubsampling : -1;
    std::shared_ptr<InputFilter> head = std::move(source);

    // Repetition sits directly on the source, the only stage that rewinds, because filters do not
    // forward rewind.
    if (o.inputRepeatCount != 1) head = FilterRepeatInput::build(head, o.inputRepeatCount);
    head = FilterReadImages::build(head, cameraIndices, std::move(setup), parameters);
    // The frame-number check is added only for a single pass over input that is not frame-set
    // input.
    if (o.inputRepeatCount == 1 && !o.frameSetInput) head = FilterConsecutiveCheck::build(head);
    if (frameSubsampling > 1) head = FilterFrameSub::build(head, frameSubsampling);
    if (t.imuSubsampling > 1) head = FilterImuSub::build(head, t.imuSubsampling);
    if (!o.pauseData.empty()) head = FilterPauseData::build(head, o.pauseData, t);
    if (!o.shiftTime.empty()) head = FilterShiftTime::build(head, o.shiftTime);
    if (!parameters.poseOffset.empty()) head = FilterPoseOffset::build(head, parameters.poseOffset);
    // NaN counts as an offset to apply.
    if (!(parameters.headingOffset == 0.0f)) head = FilterHeadingOffset::build(head, parameters.headingOffset);
    if (!parameters.velocityOffset.empty()) head = FilterVelocityOffset::build(head, parameters.velocityOffset);
    if (parameters.runUntilSeconds > 0) head = FilterRunUntil::build(head, parameters.runUntilSeconds);
    if (o.skipUntilSeconds > 0) head = FilterSkipUntil::build(head, o.skipUntilSeconds);
    // A negative maxFrames means no limit; zero still builds the filter, with a limit of 0.
    if (parameters.maxFrames >= 0)
        head = FilterMaxFrames::build(head, static_cast<std::uint64_t>(parameters.maxFrames));
    if (t.intensityMatchingFactor > 0) head = FilterMatchIntensities::build(head, false, t);
    // Stereo matching needs at least two camera indices; the null test covers a caller that passes
    // no list.
    if (t.useStereo && cameraIndices && cameraIndices->size() >= 2 && t.stereoIntensityMatching) {
        head = FilterMatchIntensities::build(head, true, t);
    }
    if (t.computeOrbDescriptors) head = FilterOrbDetector::build(head, p);
    if (t.recordedFreakDescriptors) head = FilterFreakParser::build(head, dataFolder);
    if (t.computeFreakDescriptors) head = FilterFreakDetector::build(head, dataFolder, t);
    // These throws come after the filters below are built, so those filters' constructor errors
    // are raised first.
    if (parameters.openvx) util::throwError("Compiled without OpenVX support.");
    if (parameters.openCvFrontend) util::throwError("Compiled without OpenCV frontend support.");
    if (parameters.keyframeBitmapFilter > 1) head = FilterKeyframeBitmaps::build(head, parameters.keyframeBitmapFilter);
    // Zero seconds still builds the timing filter; only a negative value leaves it out.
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
