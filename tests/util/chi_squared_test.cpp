#include "util/chi_squared.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace {

TEST(ChiSquared95, HasTheTellingEntriesAndGrowsStrictly) {
    const std::vector<double>& table = util::chiSquared95;
    ASSERT_EQ(table.size(), 201u);
    EXPECT_EQ(table[0], 0.0);
    const std::vector<std::pair<int, double>> telling = {{1, 3.841458820694124}, {2, 5.991464547107981},
        {3, 7.814727903251177}, {4, 9.487729036781154}, {5, 11.07049769351635}, {6, 12.59158724374398},
        {7, 14.06714044934017}, {10, 18.30703805327515}, {20, 31.41043284423091}, {30, 43.77297182574219},
        {50, 67.50480654954127}, {100, 124.3421134040042}, {150, 179.5806341541812}, {200, 233.9942688923248}};
    for (const auto& [k, value] : telling) {
        // The literals carry 16 digits, and some (k = 50, 150) are a few ulps
        // off the true quantile; the table itself is checked to the ulp against
        // high-precision references in tests/python/test_chi_squared.py.
        EXPECT_NEAR(table[static_cast<size_t>(k)], value, 1e-14 * value) << "k = " << k;
    }
    for (size_t k = 1; k < table.size(); ++k) EXPECT_GT(table[k], table[k - 1]) << "k = " << k;
    EXPECT_THROW(table.at(201), std::out_of_range);
}

TEST(ChiSquared95, GatesAOneDimensionalResidual) {
    const auto rejected = [](double d2) { return d2 > util::chiSquared95[1]; };
    EXPECT_FALSE(rejected(3.84));
    EXPECT_TRUE(rejected(3.85));
}

}  // namespace
