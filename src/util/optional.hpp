// The engine's optional value: a presence flag and a value, empty when
// default-constructed; the value is read only after testing the flag.
#ifndef QUORVANE_UTIL_OPTIONAL_HPP
#define QUORVANE_UTIL_OPTIONAL_HPP

#include <optional>

namespace util {

template <typename T>
using Optional = std::optional<T>;

}  // namespace util

#endif
