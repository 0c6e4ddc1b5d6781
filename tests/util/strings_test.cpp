#include "util/strings.hpp"

#include <gtest/gtest.h>

namespace {

using Pieces = std::vector<std::string>;

TEST(Strings, SplitKeepsInnerEmptyPiecesOnly) {
    EXPECT_EQ(util::splitString("1,2,3", ','), (Pieces{"1", "2", "3"}));
    EXPECT_EQ(util::splitString("a,b,,c", ','), (Pieces{"a", "b", "", "c"}));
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
    for (const Case& c : {Case{"useSlamm", "useSlam"}, Case{"usestereo", "useStereo"}, Case{"maxTrack", "maxTracks"},
             Case{"mapLodPat", "mapLoadPath"}, Case{"fixMap", "fixedMap"}, Case{"useSlam", "useSlam"}, Case{"zeta", ""},
             Case{"", ""}, Case{"mapSavePath", ""}}) {
        EXPECT_EQ(util::nearestName(c.name, names), c.nearest) << c.name;
    }
    EXPECT_EQ(util::nearestName("useSlamm", {}), "");
}

TEST(Strings, WithoutPrefix) {
    EXPECT_EQ(util::withoutPrefix("Quorvane error: x", "Quorvane error: "), "x");
    EXPECT_EQ(util::withoutPrefix("x: Quorvane error: ", "Quorvane error: "), "x: Quorvane error: ");
}

}  // namespace
