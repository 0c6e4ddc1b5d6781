/*
 * Converts one whole option token to double or float with strtod or strtof. It throws standard
 * exception types for text that is not a number, for trailing characters, for results out of range
 * and for non-finite values.
 */
#include "replay/option_numbers.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace odometry {
namespace {

template <typename T, typename Convert>
T convert(const std::string& token, const char* option, const char* name, Convert strtoT) {
    const char* begin = token.c_str();
    char* end = nullptr;
    // Cleared first so that only this conversion's ERANGE is detected.
    errno = 0;
    const T value = strtoT(begin, &end);
    // end==begin means nothing was parsed; a non-null *end means trailing text, as in "10s", which
    // stops at 's'.
    if (end == begin || *end != '\0') throw std::invalid_argument(std::string("invalid ") + name + " argument");
    if (errno == ERANGE) {
        throw std::out_of_range(std::string(name) + " argument out of range");
    }
    // The strto functions accept "nan" and "inf", so those are caught here.
    if (!std::isfinite(value)) {
        throw std::invalid_argument(std::string(option) + ": `" + token + "` is not a finite number");
    }
    return value;
}

}  // namespace

double optionDouble(const std::string& token, const char* option) {
    return convert<double>(token, option, "stod", [](const char* s, char** e) { return std::strtod(s, e); });
}

float optionFloat(const std::string& token, const char* option) {
    return convert<float>(token, option, "stof", [](const char* s, char** e) { return std::strtof(s, e); });
}

}  // namespace odometry
