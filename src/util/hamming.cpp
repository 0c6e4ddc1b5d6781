#include "util/hamming.hpp"

#include <cstring>

#include "util/simd.hpp"

namespace util {

// One clone with the population-count instruction, one without.
QUORVANE_CLONES_POPCNT
std::uint32_t hammingDistance(const std::uint8_t* a, const std::uint8_t* b, std::size_t words) {
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < words; ++i) {
        std::uint64_t x;
        std::uint64_t y;
        std::memcpy(&x, a + 8 * i, 8);
        std::memcpy(&y, b + 8 * i, 8);
        count += static_cast<std::uint32_t>(__builtin_popcountll(x ^ y));
    }
    return count;
}

}  // namespace util
