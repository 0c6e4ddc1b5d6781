// Small helpers the calibration tool shares: formatting, paths, the
// video-file test, whole-file reading and the engine's assertion reporter.
#ifndef QUORVANE_CALIBTOOL_UTIL_UTIL_HPP
#define QUORVANE_CALIBTOOL_UTIL_UTIL_HPP

#include <cstdint>
#include <string>

#include "calibcore/records/calibration_records.hpp"
#include "util/error.hpp"

namespace quorvane {
namespace calibration {

// Reads the whole file into `out`; false (and `out` unchanged) when it
// cannot be opened.
bool readTextFile(const std::string& path, std::string& out);

// printf-style formatting into a string of exactly the formatted length.
using ::util::format;

// `base` without one trailing '/', then '/', then `name`. An empty base is
// the tool's error "Cannot join string to empty path.".
std::string joinPath(const std::string& base, const std::string& name);

// Whether the path ends in ".ts", ".mov", ".avi", ".mp4" or ".mkv"
// (case-sensitive).
bool isVideoFile(const std::string& path);

}  // namespace calibration
}  // namespace quorvane

namespace calibcore {

// The calibration engine's failed assertion: writes "***** Assertion (EXPR)
// failed in FUNCTION:\nFILE:LINE:\n" to standard error and throws the tool's
// error "assertion failed: EXPR", which ends the run at its caller.
[[noreturn]] void assertionFailed(const char* expression, const char* function, const char* file, std::int32_t line);

// The hash of the tool's frame/camera maps (hashKeyPair of the key's
// timestamp and camera index).
inline std::uint64_t hashKeyPair(const FrameCameraKey& key) { return hashKeyPair(key.timestamp_ns, key.cam_index); }

}  // namespace calibcore

#endif
