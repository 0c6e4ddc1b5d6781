/*
 * Pins the tracker feature record's defaults, its byte layout and which status values count as
 * valid, so a change to the record's shape or meaning shows up here.
 */
#include "tracker/records/feature.hpp"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

TEST(Feature, FreshRecordHasNoObservations) {
    const tracker::Feature f;
    EXPECT_EQ(f.id, -1);
    EXPECT_EQ(f.externalId, -1);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(f.cameraIndex[i], -1);
        EXPECT_EQ(f.status[i], tracker::Feature::NONE);
        EXPECT_EQ(f.pixel[i].x, -1.0f);
        EXPECT_EQ(f.pixel[i].y, -1.0f);
        EXPECT_EQ(f.pointIndex[i], -1);
    }
    EXPECT_EQ(f.depth, -1.0f);
    EXPECT_EQ(f.reserved0, 0.0f);
    EXPECT_EQ(f.age, 0);
    EXPECT_EQ(f.frameNumber, -1);
    EXPECT_EQ(f.reserved1, 0.0f);
}

TEST(Feature, FieldOrderAndWidthsAreFixed) {
    using tracker::Feature;
    // The gaps between offsets pin each field's width: id takes bytes 0 to 3, pixel runs from 24
    // to 40 (two points of two 4-byte floats), age from 48 to 56, and pointIndex from 60 to 68.
    EXPECT_EQ(offsetof(Feature, externalId), 4u);
    EXPECT_EQ(offsetof(Feature, cameraIndex), 8u);
    EXPECT_EQ(offsetof(Feature, status), 16u);
    EXPECT_EQ(offsetof(Feature, pixel), 24u);
    EXPECT_EQ(offsetof(Feature, depth), 40u);
    EXPECT_EQ(offsetof(Feature, age), 48u);
    EXPECT_EQ(offsetof(Feature, frameNumber), 56u);
    EXPECT_EQ(offsetof(Feature, pointIndex), 60u);
    EXPECT_EQ(offsetof(Feature, reserved1), 68u);
}

TEST(Feature, OnlyTrackedAndNewMatchAreValid) {
    // Of status values 0 to 9, only 1 and 2 are valid; the streamed value names the failing
    // status.
    for (int status = 0; status <= 9; ++status)
        EXPECT_EQ(tracker::Feature::isValid(status), status == 1 || status == 2) << status;
    EXPECT_EQ(tracker::Feature::OUTSIDE_AREA, 6);
    EXPECT_EQ(tracker::Feature::MASKED, 9);
}

}  // namespace
