#include "util/hamming.hpp"

#include <gtest/gtest.h>

#include <bitset>
#include <random>
#include <vector>

#include "util/random_shuffle.hpp"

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

// Fisher-Yates from the back, swapping i with draw mod (i + 1).
TEST(RandomShuffle, FollowsTheGeneratorsDraws) {
    std::vector<int> items = {0, 1, 2, 3, 4};
    std::vector<unsigned> draws = {7, 2, 5, 3};  // for i = 4, 3, 2, 1
    std::size_t next = 0;
    auto generator = [&] { return draws[next++]; };
    util::randomShuffle(items, generator);
    // i=4: 7%5=2 -> {0,1,4,3,2}; i=3: 2%4=2 -> {0,1,3,4,2};
    // i=2: 5%3=2 -> unchanged; i=1: 3%2=1 -> unchanged.
    EXPECT_EQ(items, (std::vector<int>{0, 1, 3, 4, 2}));
    EXPECT_EQ(next, 4u);
    std::vector<int> none;
    util::randomShuffle(none, generator);
    EXPECT_EQ(next, 4u);
}

}  // namespace
