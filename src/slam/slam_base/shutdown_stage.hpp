// A SLAM driver's shutdown runs in its destructor, which never throws: each
// stage of it (final adjustments, files, the last mapper output) reports its
// own failure and lets the next one run.
#ifndef QUORVANE_SLAM_SLAM_BASE_SHUTDOWN_STAGE_HPP
#define QUORVANE_SLAM_SLAM_BASE_SHUTDOWN_STAGE_HPP

#include <functional>

namespace api {
class OutputProcessor;
}

namespace slam {

// Runs `stage`. A failure prints the warning "SLAM shutdown: <name> failed:
// <what>" ("SLAM shutdown: <name> failed" for an exception of another kind);
// a stage that writes a file asked for names `files` (may be null), which
// also gets "<name>: <what>" to hand on to the front door.
void runShutdownStage(const char* name, const std::function<void()>& stage, api::OutputProcessor* files = nullptr);

}  // namespace slam

#endif
