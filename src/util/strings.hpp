// Small string and number helpers.
#ifndef QUORVANE_UTIL_STRINGS_HPP
#define QUORVANE_UTIL_STRINGS_HPP

#include <string>
#include <vector>

namespace util {

// Pieces between delimiters, read as successive lines ending at `delimiter`:
// "a,,b" keeps its empty middle piece, "a," gives one piece, "" none.
std::vector<std::string> splitString(const std::string& text, char delimiter);

// Upper-cased copy (only a to z change).
std::string toUpper(const std::string& text);

// a mod b in 0 .. b - 1, also for negative a; b must be positive.
int positiveModulo(int a, int b);

}  // namespace util

#endif
