/*
 * Both throwers print the message to standard error and flush it before throwing, so the line is
 * out even if the exception is later caught and dropped; only the exception type differs.
 */
#include "util/tool_error.hpp"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace util {

namespace {

void printToolError(const char* message) {
    std::fprintf(stderr, "Quorvane ERROR: %s\n", message);
    std::fflush(stderr);
}

}  // namespace

void throwToolErrorMessage(const char* message) {
    printToolError(message);
    throw std::runtime_error(std::string("Quorvane ") + message);
}

void throwToolArgumentErrorMessage(const char* message) {
    printToolError(message);
    throw std::invalid_argument(std::string("Quorvane ") + message);
}

}  // namespace util
