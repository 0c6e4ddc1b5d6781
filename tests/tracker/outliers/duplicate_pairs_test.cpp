/*
 * Checks that DuplicatePairs::find lists the same pairs, in the same order, as a brute-force
 * comparison of every two features, over 60 rounds of random features. Each round mixes clustered
 * and scattered pixels, two home cameras, set and unset second cameras, invalid statuses and two
 * non-finite pixels, and tries five limits. One finder and one output vector are reused across all
 * calls, so each call must replace the previous result rather than append to it.
 */
#include "tracker/outliers/duplicate_pairs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace {

using tracker::DuplicatePairs;
using tracker::Feature;
using tracker::FeaturePair;

// Every two features compared, the listed pairs sorted stably by distance.
std::vector<FeaturePair> reference(const std::vector<Feature>& features, double limit) {
    // Only features valid in their first slot pair up. They must share a home camera, and their
    // second cameras must match unless either one is unset (negative): second cameras -1 and 2 can
    // pair, but 1 and 2 cannot.
    std::vector<FeaturePair> pairs;
    for (std::size_t i = 0; i < features.size(); ++i) {
        const Feature& a = features[i];
        if (!Feature::isValid(a.status[0])) continue;
        for (std::size_t j = i + 1; j < features.size(); ++j) {
            const Feature& b = features[j];
            if (!Feature::isValid(b.status[0]) || a.cameraIndex[0] != b.cameraIndex[0]) continue;
            if (a.cameraIndex[1] != b.cameraIndex[1] && a.cameraIndex[1] >= 0 && b.cameraIndex[1] >= 0) continue;
            const double dx = double(a.pixel[0].x) - b.pixel[0].x, dy = double(a.pixel[0].y) - b.pixel[0].y;
            const double key = dx * dx + dy * dy;
            // The key is the squared pixel distance and the limit is inclusive, so features 2 px
            // apart (key 4) pair at limit 4. A NaN or infinite coordinate makes the key NaN or
            // infinite, which never passes this test.
            if (key <= limit) pairs.push_back({key, i, j});
        }
    }
    // A stable sort keeps equal keys in loop order, i first and then j, so the finder has to break
    // ties the same way for the element-wise checks to pass.
    std::stable_sort(
        pairs.begin(), pairs.end(), [](const FeaturePair& p, const FeaturePair& q) { return p.key < q.key; });
    return pairs;
}

// Clusters of features on whole and fractional pixels, two home cameras,
// set and unset second cameras, invalid statuses, pixels exactly at the
// limit, non-finite pixels; limits from the floor of 2 px^2 to wide.
TEST(DuplicatePairs, SameAsComparingEveryTwoFeatures) {
    std::mt19937 rng(5);
    DuplicatePairs finder;
    std::vector<FeaturePair> pairs;
    std::size_t total = 0;
    for (int round = 0; round < 60; ++round) {
        std::vector<Feature> features(static_cast<std::size_t>(50 + round * 5));
        std::uniform_real_distribution<float> position(0, 200);
        std::uniform_int_distribution<int> pick(0, 9);
        for (std::size_t k = 0; k < features.size(); ++k) {
            Feature& f = features[k];
            // pick gives 0..9, so about 40 % of features copy an earlier pixel shifted 0, 1 or 2
            // px in x, giving keys of 0, 1 or 4.
            if (k > 0 && pick(rng) < 4) {
                // Near an earlier feature: duplicates, some at exactly 1 or 2 px.
                const Feature& other = features[std::uniform_int_distribution<std::size_t>(0, k - 1)(rng)];
                f.pixel[0] = {other.pixel[0].x + static_cast<float>(pick(rng) % 3), other.pixel[0].y};
            } else {
                f.pixel[0] = {position(rng), position(rng)};
                // Even rounds use whole pixels, which makes exact ties and keys exactly at the
                // limit more common.
                if (round % 2 == 0) f.pixel[0] = {std::round(f.pixel[0].x), std::round(f.pixel[0].y)};
            }
            f.cameraIndex[0] = pick(rng) < 7 ? 0 : 1;
            // About half the features leave the second camera unset; the others get camera 1 or 2.
            f.cameraIndex[1] = pick(rng) < 5 ? -1 : 1 + pick(rng) % 2;
            f.status[0] = pick(rng) < 8 ? Feature::TRACKED : (pick(rng) < 5 ? Feature::NEW_MATCH : Feature::LOST);
        }
        // Non-finite coordinates must not produce pairs.
        features[3].pixel[0].x = std::numeric_limits<float>::quiet_NaN();
        features[7].pixel[0].y = std::numeric_limits<float>::infinity();
        for (double limit : {2.0, 4.0, 16.0, 64.0, 400.0}) {
            SCOPED_TRACE(testing::Message() << "round " << round << " limit " << limit);
            finder.find(features, limit, pairs);
            const std::vector<FeaturePair> expected = reference(features, limit);
            ASSERT_EQ(pairs.size(), expected.size());
            for (std::size_t k = 0; k < pairs.size(); ++k) {
                EXPECT_EQ(pairs[k].key, expected[k].key);
                EXPECT_EQ(pairs[k].i, expected[k].i);
                EXPECT_EQ(pairs[k].j, expected[k].j);
            }
            total += pairs.size();
        }
    }
    // Makes sure the rounds really produced pairs, so the comparisons above were not made on empty
    // lists.
    EXPECT_GT(total, 5000u);
    // Nothing to pair.
    finder.find({}, 2.0, pairs);
    EXPECT_TRUE(pairs.empty());
}

}  // namespace
