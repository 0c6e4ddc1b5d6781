/*
 * Counts the differing bits of binary descriptors by XOR and population count over 64-bit words.
 * Every entry point inlines the same word loop. hammingDistance relies on clones to get a popcount
 * variant. hammingDistances chooses, at each call, between a copy compiled with the popcnt target
 * and a portable copy, according to the runtime kernel level.
 */
#include "util/hamming.hpp"

#include <cstring>

#include "util/simd.hpp"

namespace util {
namespace {

// Inlined into each caller, compiled for the caller's instruction set.
QUORVANE_ALWAYS_INLINE std::uint32_t differingBits(const std::uint8_t* a, const std::uint8_t* b, std::size_t words) {
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < words; ++i) {
        std::uint64_t x;
        std::uint64_t y;
        // memcpy reads words without any alignment requirement. Byte order does not matter, since
        // both strings are loaded the same way and only the bit count is used.
        std::memcpy(&x, a + 8 * i, 8);
        std::memcpy(&y, b + 8 * i, 8);
        count += static_cast<std::uint32_t>(__builtin_popcountll(x ^ y));
    }
    return count;
}

QUORVANE_ALWAYS_INLINE void distancesOfSet(
    const std::uint8_t* query, const std::uint8_t* set, std::size_t count, std::size_t words, float* out) {
    for (std::size_t k = 0; k < count; ++k) {
        // String k starts 8 * words * k bytes into `set`.
        out[k] = static_cast<float>(differingBits(query, set + 8 * words * k, words));
    }
}

void distancesPortable(
    const std::uint8_t* query, const std::uint8_t* set, std::size_t count, std::size_t words, float* out) {
    distancesOfSet(query, set, count, words, out);
}

#if defined(QUORVANE_SIMD_AVX2)
__attribute__((target("popcnt"))) void distancesPopcnt(
    const std::uint8_t* query, const std::uint8_t* set, std::size_t count, std::size_t words, float* out) {
    distancesOfSet(query, set, count, words, out);
}
#endif

}  // namespace

// One clone with the population-count instruction, one without.
QUORVANE_CLONES_POPCNT
std::uint32_t hammingDistance(const std::uint8_t* a, const std::uint8_t* b, std::size_t words) {
    return differingBits(a, b, words);
}

void hammingDistances(
    const std::uint8_t* query, const std::uint8_t* set, std::size_t count, std::size_t words, float* out) {
#if defined(QUORVANE_SIMD_AVX2)
    if (kernelLevel() >= KernelLevel::AVX2) return distancesPopcnt(query, set, count, words, out);
#endif
    // Builds without AVX2 support always take this portable copy.
    distancesPortable(query, set, count, words, out);
}

}  // namespace util
