// The error form of the calibration tool (shared with the device plug-in and
// the Python bindings, which report their own errors the same way): the
// message goes to standard error as "Quorvane ERROR: <message>", then a
// std::runtime_error with the text "Quorvane " + message is thrown (no
// "error:" after the name, unlike the engine's own errors, util/error.hpp).
#ifndef QUORVANE_UTIL_TOOL_ERROR_HPP
#define QUORVANE_UTIL_TOOL_ERROR_HPP

#include "util/error.hpp"

namespace util {

// Prints and throws `message` as above.
[[noreturn]] void throwToolErrorMessage(const char* message);

// The printf-style message keeps at most 255 characters.
template <typename... Args>
[[noreturn]] void throwToolError(const char* fmt, Args... args) {
    throwToolErrorMessage(formatMessage(fmt, args...).c_str());
}

// A refused parameter value: printed as above, thrown as
// std::invalid_argument with the same "Quorvane " + message text.
[[noreturn]] void throwToolArgumentErrorMessage(const char* message);

template <typename... Args>
[[noreturn]] void throwToolArgumentError(const char* fmt, Args... args) {
    throwToolArgumentErrorMessage(formatMessage(fmt, args...).c_str());
}

}  // namespace util

// A failed internal check of the calibration tool: throws the tool's error
// "assert failed: '<expression>' at <file>:<line>" when `expression` is false.
#define QUORVANE_TOOL_CHECK(expression) \
    do { \
        if (!(expression)) ::util::throwToolError("assert failed: '%s' at %s:%d", #expression, __FILE__, __LINE__); \
    } while (false)

#endif
