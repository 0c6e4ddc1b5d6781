/*
 * File and path helpers for the calibration tool, plus calibcore's assertion handler, which prints
 * the failed expression and its location to stderr and then throws std::runtime_error.
 */
#include "calibtool/util/util.hpp"

#include <fstream>
#include <iterator>

#include "util/files.hpp"
#include "util/tool_error.hpp"

namespace quorvane {
namespace calibration {

bool readTextFile(const std::string& path, std::string& out) {
    // Binary mode keeps the bytes as stored, with no line-ending translation.
    std::ifstream file(path, std::ios::binary);
    // out is left unchanged when the file cannot be opened.
    if (!file) return false;
    out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

std::string joinPath(const std::string& base, const std::string& name) {
    if (base.empty()) util::throwToolErrorMessage("Cannot join string to empty path.");
    return util::stripTrailingSlash(base) + "/" + name;
}

bool isVideoFile(const std::string& path) {
    for (const char* extension : {".ts", ".mov", ".avi", ".mp4", ".mkv"}) {
        const std::string suffix(extension);
        // The match is case-sensitive: "clip.mp4" counts and "clip.MP4" does not.
        if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace calibration
}  // namespace quorvane

namespace calibcore {

void assertionFailed(const char* expression, const char* function, const char* file, std::int32_t line) {
    std::fprintf(stderr, "***** Assertion (%s) failed in %s:\n%s:%d:\n", expression, function, file, int(line));
    // Flushed before the throw, so the message is written even if the exception ends the program.
    std::fflush(stderr);
    throw std::runtime_error(std::string("Quorvane assertion failed: ") + expression);
}

}  // namespace calibcore
