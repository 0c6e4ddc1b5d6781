/*
 * Tests util::parseList, which splits text at a delimiter, passes each piece through a converter
 * and appends the result to an output vector. The helper texts uses an identity converter so the
 * raw pieces are visible.
 */
#include "util/parse_list.hpp"

#include <gtest/gtest.h>

namespace {

std::vector<std::string> texts(const std::string& text) {
    std::vector<std::string> out;
    util::parseList<std::string>(text, out, ',', [](const std::string& s) { return s; });
    return out;
}

TEST(ParseList, SplitsLikeSuccessiveLineReads) {
    // An empty text gives nothing and a trailing delimiter adds no piece, but a lone delimiter or
    // two in a row yields an empty piece; spaces are kept.
    EXPECT_EQ(texts(""), std::vector<std::string>{});
    EXPECT_EQ(texts("a,"), std::vector<std::string>{"a"});
    EXPECT_EQ(texts(","), std::vector<std::string>{""});
    EXPECT_EQ(texts("a,,b"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(texts(" a, b"), (std::vector<std::string>{" a", " b"}));
}

TEST(ParseList, AppendsAndPropagatesConverterErrors) {
    std::vector<int> out{7};
    const std::function<int(const std::string&)> toInt = [](const std::string& s) { return std::stoi(s); };
    util::parseList(std::string("1,2"), out, ',', toInt);
    EXPECT_EQ(out, (std::vector<int>{7, 1, 2}));
    // std::stoi throws invalid_argument on the empty piece between the commas, and parseList lets
    // it through.
    EXPECT_THROW(util::parseList(std::string("1,,2"), out, ',', toInt), std::invalid_argument);
}

}  // namespace
