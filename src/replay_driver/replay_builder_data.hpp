// The settings record shared by the copies of a quorvane::Replay::Builder,
// with the settings the exported builder does not offer.
#ifndef QUORVANE_REPLAY_DRIVER_REPLAY_BUILDER_DATA_HPP
#define QUORVANE_REPLAY_DRIVER_REPLAY_BUILDER_DATA_HPP

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <quorvane/replay.hpp>
#include <quorvane/vio.hpp>

#include "parameters/command_line_parameters.hpp"
#include "replay_driver/replay_pacer.hpp"

namespace api {

struct ReplayBuilderData : quorvane::Replay::Builder::Data {
    using EngineFactory = std::function<std::unique_ptr<quorvane::Vio>(quorvane::Vio::Builder&)>;

    std::string dataFolder;
    // A YAML parameter file read instead of the folder's vio_config.yaml.
    std::string parametersPath;
    quorvane::Vio::Builder vioBuilder;
    bool ffmpeg = true;
    bool ignoreFolderConfiguration = false;
    // A parameter record used instead of a new one.
    std::shared_ptr<CommandLineParameters> parameters;
    // Key-value items written as -key=value (item 0 is the program name and
    // is skipped, as in main's argv).
    std::vector<std::string> arguments;
    double targetFrameRate = -1.0;
    std::vector<int> targetFrameWidths;
    double startTime = 0;
    double stopTime = 0;
    bool hasStartTime = false;
    bool hasStopTime = false;
    // Builds the engine from the prepared engine builder; empty: its build().
    // Tests put an engine of their own here.
    EngineFactory engineFactory;
    // The clock that paces frames; empty: the steady clock.
    std::shared_ptr<ReplayClock> clock;
};

// The record of a builder made by quorvane::Replay::builder; an error saying
// to start from it otherwise.
ReplayBuilderData& replayBuilderData(const quorvane::Replay::Builder& builder);

}  // namespace api

#endif
