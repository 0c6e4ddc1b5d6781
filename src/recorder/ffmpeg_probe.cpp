/*
 * Caches successful ffmpeg probes in a set keyed by the PATH value. The mutex is held across the
 * probe, so concurrent callers wait.
 */
#include "recorder/ffmpeg_probe.hpp"

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "util/process.hpp"

namespace recorder {

bool isFfmpegAvailable() {
    static std::mutex mutex;
    static std::set<std::string> pathsWithFfmpeg;
    std::lock_guard<std::mutex> lock(mutex);
    const char* path = std::getenv("PATH");
    // An unset PATH shares the empty string's key.
    const std::string key = path != nullptr ? path : "";
    if (pathsWithFfmpeg.count(key) > 0) return true;
    if (!util::isExecutableAvailable("ffmpeg")) return false;
    pathsWithFfmpeg.insert(key);
    return true;
}

}  // namespace recorder
