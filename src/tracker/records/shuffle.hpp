// The tracker's one shuffle, so that every random order is repeatable from
// the seed: Fisher-Yates from the last element down, swapping element i with
// element (draw mod (i + 1)).
#ifndef QUORVANE_TRACKER_RECORDS_SHUFFLE_HPP
#define QUORVANE_TRACKER_RECORDS_SHUFFLE_HPP

#include <cstddef>
#include <random>
#include <utility>
#include <vector>

namespace tracker {

template <typename T>
void shuffleFromBack(std::vector<T>& items, std::mt19937& generator) {
    for (std::size_t i = items.size(); i-- > 1;) {
        const std::size_t j = generator() % (i + 1);
        std::swap(items[i], items[j]);
    }
}

}  // namespace tracker

#endif
