/*
 * Drives a quorvane::Replay of a recording folder and gathers its frame outputs into a RunResult
 * through keepFrameOutput. replayConfiguration merges the JSON configuration with the single
 * values before the Vio builder gets them. runReplay builds the replay, times building and running
 * separately, and keeps output-file failures rather than throwing them. fitFrameTimes then matches
 * a run gathered without frame times to known ones.
 */
#include "evaluation/replay_run.hpp"

#include <chrono>
#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>
#include <quorvane/replay.hpp>
#include <quorvane/vio.hpp>

#include "evaluation/engine_run.hpp"
#include "parameters/parameter_loading.hpp"
#include "util/error.hpp"
#include "util/output_processor.hpp"

namespace evaluation {

std::string replayConfiguration(const ReplayRunSettings& settings) {
    // Without single values the JSON text is passed through untouched, even when it is not an
    // object.
    if (settings.configurationValues.empty()) return settings.configurationJson;
    nlohmann::json json = nlohmann::json::object();
    if (!settings.configurationJson.empty()) {
        json = nlohmann::json::parse(settings.configurationJson, nullptr, false);
        if (!json.is_object()) {
            // Refused as the engine refuses it (a file's path given for the
            // text included).
            odometry::Parameters scratch;
            std::istringstream stream(settings.configurationJson);
            odometry::loadParametersFromJson(scratch, stream);
        }
    }
    // A later value overwrites an earlier one and any same key already in the JSON; each value is
    // stored as a JSON string, e.g. {"useSlam": "true"}.
    for (const auto& [key, value] : settings.configurationValues) json[key] = value;
    return json.dump();
}

ReplayRunResult runReplay(const std::string& recordingFolder, const ReplayRunSettings& settings) {
    const OpenCvThreads singleThreaded(1);
    ReplayRunResult result;
    RunResult& run = result.run;
    // With no frame times the frame list starts empty and grows with the tags; otherwise it is
    // sized once here and keepFrameOutput drops outputs outside it.
    const bool growing = settings.frameTimes.empty();
    run.frames.resize(settings.frameTimes.size());
    for (std::size_t k = 0; k < settings.frameTimes.size(); ++k) run.frames[k].time = settings.frameTimes[k];

    const auto building = std::chrono::steady_clock::now();
    quorvane::Vio::Builder vioBuilder = quorvane::Vio::builder();
    if (!settings.configurationYaml.empty()) vioBuilder.setConfigurationYAML(settings.configurationYaml);
    const std::string configuration = replayConfiguration(settings);
    if (!configuration.empty()) vioBuilder.setConfigurationJSON(configuration);
    std::unique_ptr<quorvane::Replay> replay = quorvane::Replay::builder(recordingFolder, vioBuilder).build();
    // Outputs arrive on the replay's queue worker or an output thread, one
    // at a time; the run's end (runReplay returns after the engine's
    // shutdown) orders them before the result is read.
    replay->setOutputCallback([&run, growing](std::shared_ptr<const quorvane::VioOutput> out) {
        if (growing && out->tag >= 0) {
            const std::size_t k = static_cast<std::size_t>(out->tag);
            // Example: outputs tagged 0 and 5 make six frames, with 1 to 4 left without output and
            // at time 0.
            if (k >= run.frames.size()) run.frames.resize(k + 1);
            run.frames[k].time = out->pose.time;
        }
        keepFrameOutput(*out, run);
    });
    replay->setPlaybackSpeed(settings.playbackSpeed);
    const auto start = std::chrono::steady_clock::now();
    // buildSeconds also covers setting the callback and the playback speed, not just build().
    result.buildSeconds = std::chrono::duration<double>(start - building).count();
    try {
        replay->runReplay();
    } catch (const std::runtime_error& e) {
        // Output files not written end the replay after its run: kept for
        // the report. Every other error ends the run.
        if (std::string(e.what()).find(api::kOutputFileNotWritten) == std::string::npos) throw;
        run.outputFailure = e.what();
    }
    result.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The callback refers into `result`, so the replay is destroyed before `result` leaves the
    // function.
    replay.reset();
    return result;
}

bool fitFrameTimes(RunResult& run, const std::vector<double>& frameTimes) {
    if (run.frames.size() > frameTimes.size()) return false;
    for (std::size_t k = 0; k < run.frames.size(); ++k) {
        // Only frames with an output are checked. For example, a growing run of 3 frames against 5
        // frame times passes when each output lies within 1 µs of its time, and then gets 5 frames
        // carrying those times.
        if (run.frames[k].hasOutput && std::abs(run.frames[k].time - frameTimes[k]) > 1e-6) return false;
    }
    run.frames.resize(frameTimes.size());
    for (std::size_t k = 0; k < frameTimes.size(); ++k) run.frames[k].time = frameTimes[k];
    return true;
}

}  // namespace evaluation
