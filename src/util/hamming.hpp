// Hamming distance of bit strings, for binary descriptors.
#ifndef QUORVANE_UTIL_HAMMING_HPP
#define QUORVANE_UTIL_HAMMING_HPP

#include <cstddef>
#include <cstdint>

namespace util {

// Number of differing bits of two byte strings of `words` 64-bit words each.
// The bytes need no alignment. Uses the processor's population-count
// instruction when it has one (chosen once, at load time).
std::uint32_t hammingDistance(const std::uint8_t* a, const std::uint8_t* b, std::size_t words);

// The distances of `query` to each of `count` strings of `words` 64-bit words
// laid end to end from `set`, into out[0, count), as floats (exact). With the
// AVX2 kernel level (whose processors all have it) through the
// population-count instruction, in any build.
void hammingDistances(
    const std::uint8_t* query, const std::uint8_t* set, std::size_t count, std::size_t words, float* out);

}  // namespace util

#endif
