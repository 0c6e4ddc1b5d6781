// A SLAM driver's shutdown runs in its destructor, which never throws: each
// stage of it (final adjustments, files, the last mapper output) reports its
// own failure and lets the next one run.
#ifndef QUORVANE_SLAM_SLAM_BASE_SHUTDOWN_STAGE_HPP
#define QUORVANE_SLAM_SLAM_BASE_SHUTDOWN_STAGE_HPP

#include <functional>
#include <string>
#include <vector>

namespace api {
class OutputProcessor;
}

namespace slam {

// Runs `stage`. A failure prints the warning "SLAM shutdown: <name> failed:
// <what>" ("SLAM shutdown: <name> failed" for an exception of another kind);
// a stage that writes a file asked for names `files` (may be null), which
// also gets "<name>: <what>" to hand on to the front door.
void runShutdownStage(const char* name, const std::function<void()>& stage, api::OutputProcessor* files = nullptr);

// The final adjustments, as the stage "the final adjustment": up to `passes`
// runs of `pass`, stopping at the first that fails (returns false or
// throws). The shutdown still writes its files, from the map as the passes
// left it, so the failure names those of `files` that are asked for (empty
// ones are skipped): "the optimisation failed; written without it: MAP,
// TRAIL", and reaches `outputProcessor` (may be null) as files not written
// as asked; with none asked for it is only warned about.
void runFinalAdjustments(int passes, const std::function<bool()>& pass, const std::vector<std::string>& files,
    api::OutputProcessor* outputProcessor);

}  // namespace slam

#endif
