#include "util/hamming.hpp"

#include <cstring>

namespace util {

#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__SANITIZE_ADDRESS__)
// One clone with the population-count instruction, one without; the loader
// picks the one the processor supports. Not under a sanitizer: the loader runs
// the clones' resolver before the sanitizer's runtime is up, and the
// instrumented resolver then crashes the program at start.
__attribute__((target_clones("popcnt", "default")))
#endif
std::uint32_t
hammingDistance(const std::uint8_t* a, const std::uint8_t* b, std::size_t words) {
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
