// Message formatting and the engine's error and warning texts.
//
// Every engine error is a std::runtime_error whose text starts with
// "Quorvane error: ". Internal consistency checks throw "Quorvane error: x:N",
// N identifying the check. Warnings are single lines on standard error.
#ifndef QUORVANE_UTIL_ERROR_HPP
#define QUORVANE_UTIL_ERROR_HPP

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace util {

[[noreturn]] void throwCheckFailure(int check);

// The format string is the caller's literal, passed on; clang cannot see that
// through the template and would warn at every call. Every printf-style
// formatter of the engine and its tools calls this one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

// printf-style expansion of any length. Check 88 when snprintf reports an
// encoding error or a length that does not fit an int.
template <typename... Args>
std::string format(const std::string& fmt, Args... args) {
    const int n = std::snprintf(nullptr, 0, fmt.c_str(), args...);
    if (n < 0 || n == 2147483647) throwCheckFailure(88);
    std::vector<char> buffer(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(buffer.data(), buffer.size(), fmt.c_str(), args...);
    return std::string(buffer.data(), static_cast<size_t>(n));
}

#pragma GCC diagnostic pop

// The formatted message cut to 255 characters, the length of an error text.
template <typename... Args>
std::string formatMessage(const char* fmt, Args... args) {
    std::string text = format(fmt, args...);
    if (text.size() > 255) text.resize(255);
    return text;
}

[[noreturn]] void throwErrorMessage(const char* message);

// Throws "Quorvane error: " + the formatted message, cut to 255 characters.
template <typename... Args>
[[noreturn]] void throwError(const char* fmt, Args... args) {
    throwErrorMessage(formatMessage(fmt, args...).c_str());
}

// An error's text without its leading "Quorvane error: ", for a message
// that quotes it after its own prefix.
std::string withoutErrorPrefix(const std::string& text);
// The text with "Quorvane error: " in front, once.
std::string withErrorPrefix(const std::string& text);

// Prints "Quorvane WARN: <message>" as one line on standard error.
void warn(const std::string& message);

template <typename... Args>
void warnf(const char* fmt, Args... args) {
    warn(format(fmt, args...));
}

// Prints "Quorvane ERROR: <message>" as one line on standard error, for a
// failure the engine reports and survives (a file it could not write).
void printError(const std::string& message);

template <typename... Args>
void printErrorf(const char* fmt, Args... args) {
    printError(format(fmt, args...));
}

// Throttle for a warning that can repeat: fires on the 1st occurrence and
// then whenever the count reaches a threshold that grows by `growth` each time
// it is reached (1st, 10th, 100th, ... with the default growth 10).
class WarningThrottle {
public:
    explicit WarningThrottle(long long growth = 10) : growth_(growth < 2 ? 2 : growth) {}

    // Counts one occurrence; true when its warning is due.
    bool shouldPrint();
    // Occurrences counted so far.
    long long count() const { return count_; }

private:
    long long growth_;
    long long count_ = 0;
    long long threshold_ = 1;
};

}  // namespace util

#endif
