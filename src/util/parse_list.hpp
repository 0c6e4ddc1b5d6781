// Delimiter-separated list reading, shared by the parameter parser and the
// thread utilities.
#ifndef QUORVANE_UTIL_PARSE_LIST_HPP
#define QUORVANE_UTIL_PARSE_LIST_HPP

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace util {

// Splits `text` at `delimiter` as successive getline reads and appends every
// converted piece to `out` (existing elements stay). So "" yields nothing, a
// trailing delimiter adds no piece, and "a,,b" gives an empty middle piece.
// Exceptions of `convert` propagate unchanged.
template <typename T>
void parseList(
    const std::string& text, std::vector<T>& out, char delimiter, const std::function<T(const std::string&)>& convert) {
    std::istringstream stream(text);
    std::string piece;
    while (std::getline(stream, piece, delimiter)) out.push_back(convert(piece));
}

}  // namespace util

#endif
