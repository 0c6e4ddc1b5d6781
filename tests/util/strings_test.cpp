/*
 * Tests the string helpers by calling each one directly: splitting on a separator, upper-casing, a
 * modulo kept non-negative, prefix removal, and a nearest-name lookup. The lookup is checked
 * twice, once against fixed cases and once against a brute-force edit-distance table over random
 * words, with the same length-based limit and tie order. No test shares state with another.
 */
#include "util/strings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

namespace {

using Pieces = std::vector<std::string>;

TEST(Strings, SplitKeepsInnerEmptyPiecesOnly) {
    EXPECT_EQ(util::splitString("1,2,3", ','), (Pieces{"1", "2", "3"}));
    EXPECT_EQ(util::splitString("a,b,,c", ','), (Pieces{"a", "b", "", "c"}));
    // A trailing separator leaves no empty last piece, while a leading separator yields an empty
    // first piece. An empty input gives no pieces at all.
    EXPECT_EQ(util::splitString("a,", ','), (Pieces{"a"}));
    EXPECT_EQ(util::splitString("", ','), Pieces{});
    EXPECT_EQ(util::splitString(",a", ','), (Pieces{"", "a"}));
}

TEST(Strings, ToUpperChangesOnlyLetters) {
    EXPECT_EQ(util::toUpper("ffmpeg-4.x_ok"), "FFMPEG-4.X_OK");
    EXPECT_EQ(util::toUpper(""), "");
}

TEST(Strings, PositiveModuloStaysInRange) {
    EXPECT_EQ(util::positiveModulo(-1, 5), 4);
    EXPECT_EQ(util::positiveModulo(7, 5), 2);
    // An exact multiple, negative or not, gives 0.
    EXPECT_EQ(util::positiveModulo(-10, 5), 0);
    EXPECT_EQ(util::positiveModulo(0, 1), 0);
}

// The "did you mean" of a misspelt key: the closest name within
// max(2, length / 5) edits, case ignored; nothing when none is that close.
TEST(Strings, NearestNameWithinAFewEdits) {
    const std::vector<std::string> names = {"useSlam", "useStereo", "maxTracks", "mapLoadPath", "fixedMap"};
    struct Case {
        const char* name;
        const char* nearest;
    };
    // The limit for "mapSavePath" is max(2, 11 / 5) = 2, but it needs 4 substitutions to reach
    // "mapLoadPath", so nothing is returned. "fixMap" needs exactly 2 insertions, which is within
    // its limit of 2.
    for (const Case& c : {Case{"useSlamm", "useSlam"}, Case{"usestereo", "useStereo"}, Case{"maxTrack", "maxTracks"},
             Case{"mapLodPat", "mapLoadPath"}, Case{"fixMap", "fixedMap"}, Case{"useSlam", "useSlam"}, Case{"zeta", ""},
             Case{"", ""}, Case{"mapSavePath", ""}}) {
        EXPECT_EQ(util::nearestName(c.name, names), c.nearest) << c.name;
    }
    // With no candidates there is nothing to suggest, whatever the name.
    EXPECT_EQ(util::nearestName("useSlamm", {}), "");
}

// The bounded search against the full edit distance of every candidate
// (an independent Levenshtein table below): the same nearest name for
// random names of random lengths, also far longer than any candidate.
TEST(Strings, NearestNameMatchesTheFullDistance) {
    const auto distance = [](const std::string& a, const std::string& b) {
        // d[i][j] holds the edits between the first i characters of a and the first j characters
        // of b. The borders are all insertions or all deletions.
        std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
        for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
        for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
        for (std::size_t i = 1; i <= a.size(); ++i) {
            for (std::size_t j = 1; j <= b.size(); ++j) {
                const bool same = std::tolower(a[i - 1]) == std::tolower(b[j - 1]);
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same ? 0 : 1)});
            }
        }
        return d[a.size()][b.size()];
    };
    std::mt19937 random(7);
    const auto word = [&random](std::size_t length) {
        std::string text;
        // An alphabet of only a, b, A and B makes case-insensitive matches and equal distances
        // common, so the limit and the tie order both get exercised.
        for (std::size_t k = 0; k < length; ++k) text += "abAB"[random() % 4];
        return text;
    };
    std::vector<std::string> names;
    for (int k = 0; k < 40; ++k) names.push_back(word(1 + random() % 14));
    for (int k = 0; k < 400; ++k) {
        // Every tenth round draws a length up to 79, far beyond the 14-character candidates. For
        // example, a length of 70 gives a limit of 14, and most such words stay out of reach of
        // every candidate.
        const std::string name = word(random() % (k % 10 == 0 ? 80 : 16));
        const std::size_t limit = std::max<std::size_t>(2, name.size() / 5);
        std::string expected;
        // Starting best at limit + 1 accepts only candidates within the limit. The strict < keeps
        // the earliest of equally close candidates, so nearestName must break ties by list order
        // too.
        std::size_t best = limit + 1;
        for (const std::string& candidate : names) {
            if (distance(name, candidate) < best) {
                best = distance(name, candidate);
                expected = candidate;
            }
        }
        EXPECT_EQ(util::nearestName(name, names), expected) << name;
    }
}

TEST(Strings, WithoutPrefix) {
    EXPECT_EQ(util::withoutPrefix("Quorvane error: x", "Quorvane error: "), "x");
    // The prefix is removed only at the start; the same text later in the string stays.
    EXPECT_EQ(util::withoutPrefix("x: Quorvane error: ", "Quorvane error: "), "x: Quorvane error: ");
}

}  // namespace
