// 32-byte binary descriptors for the SLAM tests: random ones, and copies at
// a chosen Hamming distance.
#ifndef QUORVANE_TESTS_SLAM_DESCRIPTOR_BYTES_HPP
#define QUORVANE_TESTS_SLAM_DESCRIPTOR_BYTES_HPP

#include <array>
#include <cstdint>
#include <random>

namespace slamtest {

using DescriptorBytes = std::array<std::uint8_t, 32>;

inline DescriptorBytes randomDescriptorBytes(std::mt19937& rng) {
    DescriptorBytes d;
    for (std::uint8_t& b : d) b = static_cast<std::uint8_t>(rng() & 0xff);
    return d;
}

// `d` with its first `bits` bits inverted: Hamming distance `bits` from `d`.
inline DescriptorBytes flipBits(DescriptorBytes d, int bits) {
    for (int i = 0; i < bits; ++i) d[i / 8] = static_cast<std::uint8_t>(d[i / 8] ^ (1u << (i % 8)));
    return d;
}

}  // namespace slamtest

#endif
