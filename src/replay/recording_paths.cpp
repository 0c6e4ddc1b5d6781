/*
 * Turns a path named inside a recording into a path under the recording folder, refusing one that
 * leaves it. The text is checked first; when the file exists, its resolved path must also lie
 * below the resolved folder.
 */
#include "replay/recording_paths.hpp"

#include <filesystem>
#include <sstream>
#include <system_error>

#include "util/files.hpp"

namespace odometry {
namespace {

namespace fs = std::filesystem;

// True when `path` is `root` or lies below it (both already resolved).
bool isBelow(const fs::path& path, const fs::path& root) {
    // Compares whole path components, so a root "/data/rec" does not contain "/data/record", as a
    // string prefix test would wrongly allow.
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

}  // namespace

bool staysInsideRecording(const std::string& relative) {
    if (relative.empty() || relative[0] == '/') return false;
    if (relative.find('\0') != std::string::npos || relative.find('\\') != std::string::npos) return false;
    std::istringstream parts(relative);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part == "..") return false;
    }
    return true;
}

std::string recordingFilePath(const std::string& folder, const std::string& relative) {
    if (!staysInsideRecording(relative)) return "";
    const std::string path = util::joinPath(folder, relative);
    std::error_code error;
    // A path that does not exist yet cannot be resolved, so only its text check applies.
    if (!fs::exists(path, error)) return path;
    const fs::path resolved = fs::canonical(path, error);
    if (error) return "";
    // An empty folder stands for the current directory, matching a path joined onto nothing.
    const fs::path root = fs::canonical(folder.empty() ? "." : folder, error);
    if (error || !isBelow(resolved, root)) return "";
    return path;
}

}  // namespace odometry
