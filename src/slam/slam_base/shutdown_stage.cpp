/*
 * Runs shutdown steps so that an exception from one of them becomes a warning and does not escape.
 * runShutdownStage catches the exception, warns, and can pass the message on to an output
 * processor. runFinalAdjustments wraps a loop of adjustment passes in such a stage. It turns a
 * false return or an exception into one runtime_error that names the files still written.
 */
#include "slam/slam_base/shutdown_stage.hpp"

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/output_processor.hpp"

namespace slam {

void runShutdownStage(const char* name, const std::function<void()>& stage, api::OutputProcessor* files) {
    try {
        stage();
    } catch (const std::exception& e) {
        util::warnf("SLAM shutdown: %s failed: %s", name, e.what());
        // A null processor means the failure is only warned about. Otherwise it receives "name:
        // message", with the error prefix removed from the message.
        if (files) files->addOutputFailure(std::string(name) + ": " + util::withoutErrorPrefix(e.what()));
    } catch (...) {
        // An exception of another type has no message, so nothing is handed to the output
        // processor.
        util::warnf("SLAM shutdown: %s failed", name);
    }
}

void runFinalAdjustments(int passes, const std::function<bool()>& pass, const std::vector<std::string>& files,
    api::OutputProcessor* outputProcessor) {
    // Comma-joined list of the non-empty paths; for example {"map.bin", "", "trail.csv"} gives
    // "map.bin, trail.csv".
    std::string written;
    for (const std::string& path : files) {
        if (path.empty()) continue;
        if (!written.empty()) written += ", ";
        written += path;
    }
    runShutdownStage(
        "the final adjustment",
        [&] {
            std::string failure;
            try {
                // A false return sets failure, which ends the loop, so no pass runs after the
                // first failing one. With passes <= 0 nothing runs and the stage succeeds.
                for (int i = 0; i < passes && failure.empty(); ++i) {
                    if (!pass()) failure = "the optimisation failed";
                }
            } catch (const std::exception& e) {
                // An exception from a pass also ends the loop, and its message becomes the failure
                // text.
                failure = util::withoutErrorPrefix(e.what());
            }
            if (failure.empty()) return;
            // Rethrown so that runShutdownStage does the warning and the recording in one place.
            throw std::runtime_error(
                "Quorvane error: " + failure + (written.empty() ? std::string() : "; written without it: " + written));
        },
        written.empty() ? nullptr : outputProcessor);
}

}  // namespace slam
