/*
 * Turns a ReplayBuilderData into the parameter record and calibration text a replay runs with.
 * loadReplayParameters layers its sources in order, each later one overriding the earlier. The
 * order is: builder values, the YAML file (a custom path or the folder's vio_config.yaml), the
 * engine builder's YAML, deterministic overrides, the engine builder's JSON, the argument list,
 * then liveReplay's threading switches. It writes the merged YAML and the finished record back
 * into the engine builder. replayCalibration prefers the builder's calibration text to any file
 * and checks that it parses.
 */
#include "replay_driver/replay_configuration.hpp"

#include <sstream>
#include <vector>

#include "parameters/parameter_loading.hpp"
#include "replay/replay_video_setup.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/json_text.hpp"

namespace api {
namespace {

// The folder's file, else the same name one directory up; empty for none.
std::string folderFile(const std::string& folder, const char* name) {
    return util::findFileInParentDirectories(util::joinPath(folder, name), 1);
}

// Only values the builder set are applied: a frame rate of 0 or below and an empty width list mean
// unset. The YAML loaded later can still override them.
void applyBuilderValues(const ReplayBuilderData& data, CommandLineParameters& p) {
    if (data.hasStopTime) p.runUntilSeconds = data.stopTime;
    if (data.hasStartTime) p.parameters.odometry.skipUntilSeconds = data.startTime;
    if (data.targetFrameRate > 0) p.parameters.tracker.targetFps = data.targetFrameRate;
    if (!data.targetFrameWidths.empty()) p.parameters.tracker.targetFrameWidth = data.targetFrameWidths;
}

// Applied after the YAML, so no YAML text can turn these threads on. The JSON, the arguments and
// liveReplay come later and can.
void forceDeterministic(odometry::Parameters& p) {
    p.odometry.vioThread = false;
    p.odometry.dropOldestOutputs = false;
    p.odometry.pollVioOutputs = false;
    p.odometry.withholdOutputs = false;
    p.slam.slamThread = false;
}

// The pointers borrow data.arguments, which outlives the call. An empty list passes a null argv.
void loadArguments(const ReplayBuilderData& data, CommandLineParameters& p) {
    std::vector<const char*> argv;
    for (const std::string& item : data.arguments) argv.push_back(item.c_str());
    odometry::loadParametersFromArguments(p, static_cast<int>(argv.size()), argv.empty() ? nullptr : argv.data(), true);
}

// A filter that the recording's own configuration sets is outside input:
// ffmpeg filters can read and write files.
void checkFolderFfmpegFilter(const std::string& folderYaml, const odometry::Parameters& loaded) {
    const std::string& filter = loaded.tracker.ffmpegFilter;
    // Checked only when a filter is set and the folder's YAML exists. The folder's YAML is loaded
    // alone, and the final filter counts as the folder's when they are equal. So a builder that
    // sets the same filter is still checked.
    if (filter.empty() || folderYaml.empty()) return;
    odometry::Parameters folderOnly;
    odometry::loadParametersFromYamlTexts(folderOnly, {folderYaml});
    if (folderOnly.tracker.ffmpegFilter == filter) odometry::checkRecordingFfmpegFilter(filter);
}

}  // namespace

BuilderData& engineBuilderData(ReplayBuilderData& data) {
    auto* engine = dynamic_cast<BuilderData*>(data.vioBuilder.data().get());
    if (engine == nullptr) {
        util::throwError(
            "the Vio::Builder given to the replay holds no settings (it was not made by quorvane::Vio::builder()): "
            "pass quorvane::Vio::builder()");
    }
    return *engine;
}

std::shared_ptr<CommandLineParameters> loadReplayParameters(ReplayBuilderData& data) {
    BuilderData& engine = engineBuilderData(data);
    std::shared_ptr<CommandLineParameters> record = data.parameters;
    // A fresh record is made when the builder data supplies none.
    if (!record) record = std::make_shared<CommandLineParameters>(0, nullptr, true);
    CommandLineParameters& p = *record;
    applyBuilderValues(data, p);

    std::string path;
    bool fromRecording = false;
    if (!data.parametersPath.empty()) {
        path = data.parametersPath;
        if (!util::fileExists(path)) util::throwError("Custom parameters not found at %s.", path.c_str());
    } else if (!data.ignoreFolderConfiguration) {
        path = folderFile(data.dataFolder, "vio_config.yaml");
        fromRecording = true;
    }
    // An empty path, from a missing folder file or ignoreFolderConfiguration, means no file text.
    const std::string fileYaml = path.empty() ? std::string() : util::readFile(path);
    std::string merged = fileYaml;
    if (!engine.configurationYaml.empty()) merged += "\n" + engine.configurationYaml;
    // Loaded as successive texts (the builder's after the file's), so that a
    // builder text starting with a document marker is not lost.
    odometry::loadParametersFromYamlTexts(p.parameters, {fileYaml, engine.configurationYaml});
    // The engine builder is left with the file's text followed by its own.
    engine.configurationYaml = merged;

    forceDeterministic(p.parameters);
    if (!engine.configurationJson.empty()) {
        std::istringstream stream(engine.configurationJson);
        odometry::loadParametersFromJson(p.parameters, stream);
    }
    loadArguments(data, p);
    if (p.parameters.odometry.liveReplay) {
        // Only these three are switched back on; withholdOutputs and pollVioOutputs stay off.
        p.parameters.odometry.vioThread = true;
        p.parameters.odometry.dropOldestOutputs = true;
        p.parameters.slam.slamThread = true;
    }
    // The one display computation the tracker has: the detection mask in the
    // debug record. Flow and epipolar displays have no tracker counterpart.
    if (p.displayFeatureDetectionMask) p.parameters.tracker.debugDetectionMask = true;
    if (fromRecording) checkFolderFfmpegFilter(fileYaml, p.parameters);
    // The engine builder receives the same record the replay uses.
    engine.presetParameters = record;
    return record;
}

std::string replayCalibration(ReplayBuilderData& data, const CommandLineParameters& parameters) {
    std::string path;
    // A custom calibration path must exist; otherwise the data folder's file, or the one a
    // directory up, is used.
    if (!parameters.calibrationPath.empty()) {
        path = parameters.calibrationPath;
        if (!util::fileExists(path)) util::throwError("Custom calibration not found at %s.", path.c_str());
    } else {
        path = folderFile(data.dataFolder, "calibration.json");
    }
    const BuilderData& engine = engineBuilderData(data);
    std::string text = engine.calibrationJson;
    std::string source = "the calibration given to the builder";
    // The builder's calibration text wins, and a file is read only when that text is empty.
    if (text.empty() && !path.empty()) {
        text = util::readFile(path);
        source = path;
    }
    if (text.empty()) util::throwError("No calibration found. Place `calibration.json` in the data folder.");
    // Names the file and the field: "Quorvane error: PATH: field
    // `cameras[0].focalLengthX`: number overflow parsing '1e400' (...)".
    util::parseJsonText(text, source);
    return text;
}

}  // namespace api
