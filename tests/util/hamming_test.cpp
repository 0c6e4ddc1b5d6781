#include "util/hamming.hpp"

#include <gtest/gtest.h>

#include <bitset>
#include <random>
#include <vector>

namespace {

TEST(Hamming, CountsDifferingBitsAtAnyAlignment) {
    std::mt19937 rng(3);
    std::vector<std::uint8_t> a(80), b(80);
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<std::uint8_t>(rng());
        b[i] = static_cast<std::uint8_t>(rng());
    }
    for (std::size_t offset : {0, 1, 3, 7}) {
        for (std::size_t words : {0, 1, 4, 8}) {
            std::size_t expected = 0;
            for (std::size_t i = 0; i < 8 * words; ++i) {
                expected += std::bitset<8>(a[offset + i] ^ b[offset + i]).count();
            }
            EXPECT_EQ(util::hammingDistance(a.data() + offset, b.data() + offset, words), expected)
                << offset << " " << words;
        }
    }
}

}  // namespace
