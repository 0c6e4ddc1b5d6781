/*
 * Checks the Hamming distance helpers against a per-byte bit count computed here. The single-pair
 * function is tested at several byte offsets and lengths, and the set function, which writes one
 * float per string, is run at every kernel level.
 */
#include "util/hamming.hpp"

#include <gtest/gtest.h>

#include <bitset>
#include <random>
#include <vector>

#include "common/kernel_levels.hpp"

namespace {

TEST(Hamming, CountsDifferingBitsAtAnyAlignment) {
    std::mt19937 rng(3);
    // 80 bytes cover the largest case: offset 7 plus 8 words of 8 bytes each.
    std::vector<std::uint8_t> a(80), b(80);
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<std::uint8_t>(rng());
        b[i] = static_cast<std::uint8_t>(rng());
    }
    for (std::size_t offset : {0, 1, 3, 7}) {
        // The length is counted in 8-byte words, and zero words must give a distance of zero.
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

// The distances to a set laid end to end, at every kernel level: each the
// bit count of its own pair, whatever the set's size and the strings' length.
class HammingSetLevels : public test::KernelLevelTest {};

TEST_P(HammingSetLevels, EachDistanceCountsTheDifferingBitsOfItsPair) {
    std::mt19937 rng(5);
    for (std::size_t words : {1, 4, 8}) {
        for (std::size_t count : {0, 1, 7}) {
            SCOPED_TRACE(testing::Message() << words << " words, " << count << " strings");
            // The extra byte lets both the query and the set start one byte in, off their natural
            // alignment.
            std::vector<std::uint8_t> query(8 * words + 1), set(8 * words * count + 1);
            for (std::uint8_t& b : query) b = static_cast<std::uint8_t>(rng());
            for (std::uint8_t& b : set) b = static_cast<std::uint8_t>(rng());
            // Unaligned strings: one byte in.
            std::vector<float> out(count + 1, -1.0f);
            util::hammingDistances(query.data() + 1, set.data() + 1, count, words, out.data());
            for (std::size_t k = 0; k < count; ++k) {
                std::size_t expected = 0;
                for (std::size_t i = 0; i < 8 * words; ++i) {
                    expected += std::bitset<8>(query[1 + i] ^ set[1 + 8 * words * k + i]).count();
                }
                // Bit counts this small are exact as floats, so exact equality holds.
                EXPECT_EQ(out[k], static_cast<float>(expected)) << k;
            }
            EXPECT_EQ(out[count], -1.0f) << "written past the set";
        }
    }
}

// This instantiates the parameterized suite once for each kernel level that test::KernelLevelTest
// provides.
QUORVANE_INSTANTIATE_KERNEL_LEVELS(HammingSetLevels);

}  // namespace
