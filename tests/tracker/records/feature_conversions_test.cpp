/*
 * Checks the two converters that turn front-end feature arrays into tracker feature records. Each
 * call replaces the output vector with one record per input, copying the id and pixel positions,
 * and leaves every other field as a fresh record has it.
 */
#include "tracker/records/feature_conversions.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Every field the conversion does not set keeps the fresh record's value.
void expectEmptyExceptIdAndPixels(const tracker::Feature& f) {
    const tracker::Feature fresh;
    EXPECT_EQ(f.externalId, fresh.externalId);
    EXPECT_EQ(f.cameraIndex[0], -1);
    EXPECT_EQ(f.status[0], tracker::Feature::NONE);
    EXPECT_EQ(f.status[1], tracker::Feature::NONE);
    EXPECT_EQ(f.depth, fresh.depth);
    EXPECT_EQ(f.age, fresh.age);
    EXPECT_EQ(f.frameNumber, fresh.frameNumber);
    EXPECT_EQ(f.pointIndex[1], fresh.pointIndex[1]);
}

TEST(FeatureConversions, MonoInputReplacesTheListInOrder) {
    const quorvane::MonocularFeature in[] = {{7, {1.5f, 2.5f}}, {3, {-4.0f, 0.25f}}};
    // Five default records beforehand show that the call replaces the vector rather than appending
    // to it: the size drops to 2.
    std::vector<tracker::Feature> out(5);
    util::toTrackerFeatures(in, 2, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].id, 7);
    EXPECT_EQ(out[1].id, 3);
    EXPECT_EQ(out[1].pixel[0].x, -4.0f);
    EXPECT_EQ(out[1].pixel[0].y, 0.25f);
    for (const tracker::Feature& f : out) {
        // A mono input has no second view, so pixel[1] stays at the fresh (-1, -1).
        EXPECT_EQ(f.pixel[1].x, -1.0f);
        EXPECT_EQ(f.pixel[1].y, -1.0f);
        expectEmptyExceptIdAndPixels(f);
    }
    // A null array with count 0 is accepted and empties the output.
    util::toTrackerFeatures(nullptr, 0, out);
    EXPECT_TRUE(out.empty());
}

TEST(FeatureConversions, StereoInputCarriesBothPixels) {
    // Integer coordinates become float pixels: {1, 2} reads back as (1.0f, 2.0f), and {3, 4} fills
    // the second view.
    const quorvane::StereoFeature in[] = {{11, {1, 2}, {3, 4}}};
    std::vector<tracker::Feature> out;
    util::toTrackerStereoFeatures(in, 1, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, 11);
    EXPECT_EQ(out[0].pixel[0].x, 1.0f);
    EXPECT_EQ(out[0].pixel[0].y, 2.0f);
    EXPECT_EQ(out[0].pixel[1].x, 3.0f);
    EXPECT_EQ(out[0].pixel[1].y, 4.0f);
    expectEmptyExceptIdAndPixels(out[0]);
}

}  // namespace
