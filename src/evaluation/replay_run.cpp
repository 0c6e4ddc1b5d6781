#include "evaluation/replay_run.hpp"

#include <chrono>
#include <memory>

#include <quorvane/replay.hpp>
#include <quorvane/vio.hpp>

#include "evaluation/engine_run.hpp"

namespace evaluation {

ReplayRunResult runReplay(
    const std::string& recordingFolder, const std::vector<double>& frameTimes, const ReplayRunSettings& settings) {
    const OpenCvThreads singleThreaded(1);
    ReplayRunResult result;
    result.run.frames.resize(frameTimes.size());
    for (std::size_t k = 0; k < frameTimes.size(); ++k) result.run.frames[k].time = frameTimes[k];

    quorvane::Vio::Builder vioBuilder = quorvane::Vio::builder();
    if (!settings.configurationJson.empty()) vioBuilder.setConfigurationJSON(settings.configurationJson);
    std::unique_ptr<quorvane::Replay> replay = quorvane::Replay::builder(recordingFolder, vioBuilder).build();
    // Outputs arrive on the replay's queue worker or an output thread, one
    // at a time; the run's end (runReplay returns after the engine's
    // shutdown) orders them before the result is read.
    RunResult& run = result.run;
    replay->setOutputCallback([&run](std::shared_ptr<const quorvane::VioOutput> out) { keepFrameOutput(*out, run); });
    replay->setPlaybackSpeed(settings.playbackSpeed);
    const auto start = std::chrono::steady_clock::now();
    replay->runReplay();
    result.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    replay.reset();
    return result;
}

}  // namespace evaluation
