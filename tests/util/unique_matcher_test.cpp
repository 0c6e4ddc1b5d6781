/*
 * Drives UniqueMatcher through table-driven cases. Each case adds matches given as (query, train,
 * distance) tuples, runs one pass chosen by a Pass function, and compares the result as tuples.
 * The passes keep the best match per query, per train, or per both, keep up to k per train, or
 * only sort by distance. A separate test checks that passes run on the previous pass's output and
 * that clear starts over.
 */
#include "util/unique_matcher.hpp"

#include <functional>
#include <tuple>

#include <gtest/gtest.h>

namespace {

using Match = std::tuple<int, int, float>;  // query, train, distance
using Pass = std::function<const std::vector<cv::DMatch>&(util::UniqueMatcher&)>;

// Converting to tuples lets EXPECT_EQ compare and print all three fields; distances pass through
// unchanged and are compared exactly.
std::vector<Match> asTuples(const std::vector<cv::DMatch>& matches) {
    std::vector<Match> out;
    for (const cv::DMatch& m : matches) out.emplace_back(m.queryIdx, m.trainIdx, m.distance);
    return out;
}

struct MatcherCase {
    const char* name;
    std::vector<Match> input;
    Pass pass;
    std::vector<Match> expected;
};

class UniqueMatcherCases : public ::testing::TestWithParam<MatcherCase> {};

TEST_P(UniqueMatcherCases, KeepsTheBestMatchesByTheRule) {
    const MatcherCase& c = GetParam();
    auto matcher = util::UniqueMatcher::build();
    for (const auto& [q, t, d] : c.input) matcher->add(cv::DMatch(q, t, d));
    // The pass returns a reference into the matcher, which is read here while the matcher is still
    // alive.
    EXPECT_EQ(asTuples(c.pass(*matcher)), c.expected);
}

// Two queries share train 0 and query 1 has two trains, so each pass keeps a different subset.
const std::vector<Match> kTriangle = {{0, 0, 0.5f}, {1, 0, 0.2f}, {1, 1, 0.3f}};

Pass uniqueQueryAndTrain = [](util::UniqueMatcher& m) -> const std::vector<cv::DMatch>& {
    return m.uniqueQueryAndTrain();
};
Pass uniqueTrain = [](util::UniqueMatcher& m) -> const std::vector<cv::DMatch>& { return m.uniqueTrain(); };
Pass uniqueQuery = [](util::UniqueMatcher& m) -> const std::vector<cv::DMatch>& { return m.uniqueQuery(); };
Pass sorted = [](util::UniqueMatcher& m) -> const std::vector<cv::DMatch>& { return m.sorted(); };
// The returned Pass captures k by value, so it stays valid after limit returns.
Pass limit(size_t k) {
    return [k](util::UniqueMatcher& m) -> const std::vector<cv::DMatch>& { return m.limitPerTrain(k); };
}

// Results come out in ascending distance. In "limit_two", train 0 keeps 0.1 and 0.5 and drops 0.9,
// train 1 keeps both of its matches, and train 2 keeps its only one; in
// "ties_keep_insertion_order", the first match added wins on an equal distance. Each case's name
// becomes the test's parameter name.
INSTANTIATE_TEST_SUITE_P(Matcher, UniqueMatcherCases,
    ::testing::Values(
        // A discarded match blocks nothing: (1, 1) loses only to query 1 being taken.
        MatcherCase{"one_to_one", kTriangle, uniqueQueryAndTrain, {{1, 0, 0.2f}}},
        MatcherCase{"unique_train", kTriangle, uniqueTrain, {{1, 0, 0.2f}, {1, 1, 0.3f}}},
        MatcherCase{"unique_query", kTriangle, uniqueQuery, {{1, 0, 0.2f}, {0, 0, 0.5f}}},
        MatcherCase{"sorted", kTriangle, sorted, {{1, 0, 0.2f}, {1, 1, 0.3f}, {0, 0, 0.5f}}},
        MatcherCase{"ties_keep_insertion_order", {{4, 7, 1.0f}, {3, 7, 1.0f}}, uniqueTrain, {{4, 7, 1.0f}}},
        MatcherCase{"limit_zero", kTriangle, limit(0), {}},
        MatcherCase{"limit_two", {{0, 0, 0.9f}, {1, 0, 0.1f}, {2, 0, 0.5f}, {3, 1, 0.4f}, {4, 1, 0.3f}, {5, 2, 0.2f}},
            limit(2), {{1, 0, 0.1f}, {5, 2, 0.2f}, {4, 1, 0.3f}, {3, 1, 0.4f}, {2, 0, 0.5f}}},
        MatcherCase{"empty", {}, uniqueQueryAndTrain, {}},
        // Greedy, not optimal: the best pair (0, 0) wins though it leaves query 1 unmatched.
        MatcherCase{"greedy", {{0, 0, 0.1f}, {0, 1, 0.2f}, {1, 0, 0.3f}}, uniqueQueryAndTrain, {{0, 0, 0.1f}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UniqueMatcher, PassesChainAndClearStartsAfresh) {
    auto matcher = util::UniqueMatcher::build();
    for (const auto& [q, t, d] : kTriangle) matcher->add(cv::DMatch(q, t, d));
    // The best per train keeps (1, 0) and (1, 1).
    EXPECT_EQ(matcher->uniqueTrain().size(), 2u);
    // The second pass sees only (1, 0) and (1, 1).
    EXPECT_EQ(asTuples(matcher->uniqueQuery()), (std::vector<Match>{{1, 0, 0.2f}}));

    // After clear, sorted on the emptied matcher returns nothing before new matches are added.
    matcher->clear();
    EXPECT_TRUE(matcher->sorted().empty());
    matcher->add(cv::DMatch(2, 3, 0.9f));
    matcher->add(cv::DMatch(5, 6, 0.1f));
    EXPECT_EQ(asTuples(matcher->sorted()), (std::vector<Match>{{5, 6, 0.1f}, {2, 3, 0.9f}}));
    // Sets of an earlier pass do not leak into the next one.
    EXPECT_EQ(matcher->uniqueQueryAndTrain().size(), 2u);
    // This runs on the previous call's output, whose two matches share no query or train, so both
    // survive again.
    EXPECT_EQ(matcher->uniqueQueryAndTrain().size(), 2u);
}

}  // namespace
