// The end-to-end run from a recording: a quorvane::Replay of a recording
// folder (written, for instance, by runEngine with a recording folder), its
// frame outputs collected like runEngine's.
#ifndef QUORVANE_EVALUATION_REPLAY_RUN_HPP
#define QUORVANE_EVALUATION_REPLAY_RUN_HPP

#include <string>
#include <vector>

#include "evaluation/odometry_run.hpp"

namespace evaluation {

struct ReplayRunSettings {
    // Playback speed: 0 or less as fast as the engine takes the data.
    double playbackSpeed = -1;
    // Configuration JSON loaded after the recording's vio_config.yaml and
    // the replay's forced values (values as texts, e.g. {"vioThread": "true"}).
    std::string configurationJson;
};

struct ReplayRunResult {
    RunResult run;
    // Wall-clock seconds from the start of the replay to the engine's end.
    double wallSeconds = 0;
};

// Replays `recordingFolder` with its own vio_config.yaml and
// calibration.json. Frame outputs are kept by their tag (the recorded frame
// number) when it indexes `frameTimes`. OpenCV runs single-threaded.
ReplayRunResult runReplay(
    const std::string& recordingFolder, const std::vector<double>& frameTimes, const ReplayRunSettings& settings = {});

}  // namespace evaluation

#endif
