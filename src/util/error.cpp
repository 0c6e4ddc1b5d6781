/*
 * Builds and throws the engine's std::runtime_error texts, adds or strips their common prefix,
 * prints warning and error lines to standard error, and decides which repeats of a warning get
 * printed.
 */
#include "util/error.hpp"

#include <iostream>
#include <mutex>

namespace util {

void throwCheckFailure(int check) { throw std::runtime_error("Quorvane error: x:" + std::to_string(check)); }

void throwErrorMessage(const char* message) {
    std::string text(message);
    // The cut happens before the 16-character prefix is added, so a thrown text is at most 271
    // characters.
    if (text.size() > 255) text.resize(255);
    throw std::runtime_error("Quorvane error: " + text);
}

std::string withoutErrorPrefix(const std::string& text) {
    const std::string prefix = "Quorvane error: ";
    return text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
}

std::string withErrorPrefix(const std::string& text) { return "Quorvane error: " + withoutErrorPrefix(text); }

namespace {

// One line on standard error, whole even when threads print at once.
void printLine(const char* prefix, const std::string& message) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::cerr << prefix << message << "\n" << std::flush;
}

}  // namespace

void warn(const std::string& message) { printLine("Quorvane WARN: ", message); }

void printError(const std::string& message) { printLine("Quorvane ERROR: ", message); }

bool WarningThrottle::shouldPrint() {
    // Trace with growth 10: call 1 meets threshold 1 and prints, which raises the threshold to 10;
    // calls 2 to 9 stay silent; call 10 prints and raises it to 100.
    ++count_;
    if (count_ < threshold_) return false;
    threshold_ *= growth_;
    return true;
}

}  // namespace util
