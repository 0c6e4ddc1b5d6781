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

}  // namespace
