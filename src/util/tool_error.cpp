#include "util/tool_error.hpp"

#include <stdexcept>
#include <string>

namespace util {

void throwToolErrorMessage(const char* message) {
    std::fprintf(stderr, "Quorvane ERROR: %s\n", message);
    std::fflush(stderr);
    throw std::runtime_error(std::string("Quorvane ") + message);
}

}  // namespace util
