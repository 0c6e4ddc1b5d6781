// The engine's repeatable shuffle: Fisher-Yates from the last element down,
// swapping element i with element (generator() mod (i + 1)). Unlike
// std::shuffle its sequence is fixed by the generator alone, on every
// standard library.
#ifndef QUORVANE_UTIL_RANDOM_SHUFFLE_HPP
#define QUORVANE_UTIL_RANDOM_SHUFFLE_HPP

#include <cstddef>
#include <utility>
#include <vector>

namespace util {

template <typename T, typename Generator>
void randomShuffle(std::vector<T>& items, Generator& generator) {
    using std::swap;
    for (std::size_t i = items.size(); i-- > 1;) {
        const std::size_t j = static_cast<std::size_t>(generator() % (i + 1));
        swap(items[i], items[j]);
    }
}

}  // namespace util

#endif
