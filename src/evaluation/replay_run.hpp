// The end-to-end run from a recording: a quorvane::Replay of a recording
// folder (written, for instance, by runEngine with a recording folder), its
// frame outputs collected like runEngine's.
#ifndef QUORVANE_EVALUATION_REPLAY_RUN_HPP
#define QUORVANE_EVALUATION_REPLAY_RUN_HPP

#include <string>
#include <utility>
#include <vector>

#include "evaluation/run_result.hpp"

namespace evaluation {

struct ReplayRunSettings {
    // Playback speed: 0 or less as fast as the engine takes the data.
    double playbackSpeed = -1;
    // Configuration YAML layered on the recording's vio_config.yaml.
    std::string configurationYaml;
    // Configuration JSON loaded after those and the replay's forced values
    // (values as texts, e.g. {"vioThread": "true"}).
    std::string configurationJson;
    // Values set on top of configurationJson, as texts: {"useSlam", "true"}.
    std::vector<std::pair<std::string, std::string>> configurationValues;
    // The frame times of the recorded sequence, when known: the run then has
    // one frame per time, and outputs whose tag (the recorded frame number)
    // does not index them are dropped. When empty, the run has one frame per
    // tag up to the largest one, each output's time as its frame's time.
    std::vector<double> frameTimes;
};

struct ReplayRunResult {
    RunResult run;
    // Wall-clock seconds of building the replay (reading the configuration
    // and calibration, opening the videos, building the engine).
    double buildSeconds = 0;
    // Wall-clock seconds from the start of the replay to the engine's end.
    double wallSeconds = 0;
};

// Replays `recordingFolder` with its own vio_config.yaml and
// calibration.json, OpenCV single-threaded.
ReplayRunResult runReplay(const std::string& recordingFolder, const ReplayRunSettings& settings = {});

// configurationJson with configurationValues set in it ("" when both are
// empty). When configurationJson is not a JSON object, throws what the
// engine's load of it throws (std::invalid_argument "Quorvane error: ...").
std::string replayConfiguration(const ReplayRunSettings& settings);

// Whether a run collected without frame times fits these frame times: no
// more frames, and every output at the time of its frame. Then gives it
// exactly these frames.
bool fitFrameTimes(RunResult& run, const std::vector<double>& frameTimes);

}  // namespace evaluation

#endif
