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

}  // namespace util

#endif
