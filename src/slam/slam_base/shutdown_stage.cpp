#include "slam/slam_base/shutdown_stage.hpp"

#include <exception>
#include <string>

#include "util/error.hpp"
#include "util/output_processor.hpp"

namespace slam {

void runShutdownStage(const char* name, const std::function<void()>& stage, api::OutputProcessor* files) {
    try {
        stage();
    } catch (const std::exception& e) {
        util::warnf("SLAM shutdown: %s failed: %s", name, e.what());
        if (files) files->addOutputFailure(std::string(name) + ": " + util::withoutErrorPrefix(e.what()));
    } catch (...) {
        util::warnf("SLAM shutdown: %s failed", name);
    }
}

}  // namespace slam
