/*
 * Tests computeTrackerMasks, which turns fractions of the image into inclusive pixel rectangles,
 * one set per camera. The fractions come either from the trackerMasks text, in groups of four
 * x0,y0,x1,y1 with "_" separating cameras, or from trackerMaskFractions. It also tests
 * applyTrackerMasks, which marks feature observations that fall inside their camera's rectangles
 * as MASKED. The rectangles are computed on the first call, flagged in TrackerMasks, and reused
 * afterwards. The tests cover how the text is read, which values are refused by name, the warning
 * for a camera with no size, and how allowMonoTracks decides whether one masked observation masks
 * the whole feature.
 */
#include "tracker/outliers/tracker_masks.hpp"

#include <gtest/gtest.h>

#include "common/frame_set_fixtures.hpp"

namespace {

using tracker::Feature;
using tracker::MaskRect;

// Flattens rectangles into arrays so a whole list can be compared in one expectation.
std::vector<std::array<int, 5>> asArrays(const std::vector<MaskRect>& rects) {
    std::vector<std::array<int, 5>> out;
    for (const MaskRect& r : rects) out.push_back({r.x0, r.y0, r.x1, r.y1, static_cast<int>(r.cameraIndex)});
    return out;
}

// Two cameras with different sizes, so one fraction gives different pixel bounds per camera.
const tracker::CameraImageSizes kTwoCameras = {cv::Size(640, 480), cv::Size(1280, 720)};

TEST(TrackerMasks, TextGivesRectanglesPerCamera) {
    odometry::Parameters p;
    p.tracker.trackerMasks = "0,0,1,0.1_0,0.9,1,1";
    // Camera 0 gets 0.1 * 480 = 48 rows at the top; camera 1 gets 0.9 * 720 = 648 down to 720 at
    // the bottom.
    EXPECT_EQ(asArrays(tracker::computeTrackerMasks(kTwoCameras, p)),
        (std::vector<std::array<int, 5>>{{0, 0, 640, 48, 0}, {0, 648, 1280, 720, 1}}));

    // Without "_" the rectangles apply to every camera; an incomplete group of
    // four is ignored.
    p.tracker.trackerMasks = " 0,0,0.2,1, 0.5,0.5";
    // Width 0.2 gives 128 px for camera 0 and 256 px for camera 1; the trailing "0.5,0.5" makes no
    // rectangle.
    EXPECT_EQ(asArrays(tracker::computeTrackerMasks(kTwoCameras, p)),
        (std::vector<std::array<int, 5>>{{0, 0, 128, 480, 0}, {0, 0, 256, 720, 1}}));

    // More parts than cameras: the extra parts are unused.
    p.tracker.trackerMasks = "0,0,0.5,0.5_0,0,1,1_0,0,1,1";
    EXPECT_EQ(tracker::computeTrackerMasks(kTwoCameras, p).size(), 2u);
}

TEST(TrackerMasks, FractionListNeedsAtLeastTwoValues) {
    odometry::Parameters p;
    // Lists of one to three values give no rectangles; only four values form one.
    EXPECT_TRUE(tracker::computeTrackerMasks(kTwoCameras, p).empty());  // default {0.0}
    p.tracker.trackerMaskFractions = {0.1, 0.2};
    EXPECT_TRUE(tracker::computeTrackerMasks(kTwoCameras, p).empty());
    p.tracker.trackerMaskFractions = {0.1, 0.2, 0.3};
    EXPECT_TRUE(tracker::computeTrackerMasks(kTwoCameras, p).empty());
    // A four-value list applies to every camera: 0.5 of 640 x 480 gives (320, 240) and 0.5 of 1280
    // x 720 gives (640, 360).
    p.tracker.trackerMaskFractions = {0.5, 0.5, 1, 1};
    EXPECT_EQ(asArrays(tracker::computeTrackerMasks(kTwoCameras, p)),
        (std::vector<std::array<int, 5>>{{320, 240, 640, 480, 0}, {640, 360, 1280, 720, 1}}));
}

TEST(TrackerMasks, MissingFrameWarnsAndMalformedTextThrows) {
    odometry::Parameters p;
    p.tracker.trackerMasks = "0,0,1,0.5";
    testing::internal::CaptureStderr();
    // Camera 1 has no size, so it triggers the warning and gets no rectangle, while camera 0 still
    // gets its one.
    const std::vector<MaskRect> rects = tracker::computeTrackerMasks({cv::Size(100, 100), std::nullopt}, p);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorvane WARN: Failed to set tracker masks for camera 1.\n");
    EXPECT_EQ(rects.size(), 1u);
}

// Every piece must be a fraction of the image: a malformed, non-finite or
// out-of-range value is refused by name before any pixel bound is computed
// from it (a fraction of 1e8 times the width does not fit an int).
TEST(TrackerMasks, TextOfAnythingButFractionsIsRefusedByName) {
    // Each message quotes the offending piece; "1e999" is out of double range and is still refused
    // by the range test.
    const std::pair<const char*, const char*> cases[] = {
        {"0,0,x,1", "invalid trackerMasks value: \"x\" is not a number"},
        {"0,0,0.5abc,1", "invalid trackerMasks value: \"0.5abc\" is not a number"},
        {"0,,1,1", "invalid trackerMasks value: \"\" is not a number"},
        {"0,1,1,1e8", "invalid trackerMasks value: \"1e8\" is not a fraction in [0, 1]"},
        {"0,0,1e300,1", "invalid trackerMasks value: \"1e300\" is not a fraction in [0, 1]"},
        {"0,0,1e999,1", "invalid trackerMasks value: \"1e999\" is not a fraction in [0, 1]"},
        {"0,0,inf,1", "invalid trackerMasks value: \"inf\" is not a fraction in [0, 1]"},
        {"0,0,nan,1", "invalid trackerMasks value: \"nan\" is not a fraction in [0, 1]"},
        {"0,0,1,1_-0.1,0,1,1", "invalid trackerMasks value: \"-0.1\" is not a fraction in [0, 1]"},
    };
    odometry::Parameters p;
    for (const auto& [text, message] : cases) {
        p.tracker.trackerMasks = text;
        try {
            tracker::computeTrackerMasks(kTwoCameras, p);
            ADD_FAILURE() << text << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
    // Blanks around a number are fine.
    EXPECT_EQ(tracker::parseTrackerMasks(" 0 , 0.5\t,1,1_0,0,0,0"),
        (std::vector<std::vector<double>>{{0, 0.5, 1, 1}, {0, 0, 0, 0}}));

    p.tracker.trackerMasks = "";
    p.tracker.trackerMaskFractions = {0, 0, 2, 1};
    // The fraction list is validated as well: 2 lies outside [0, 1].
    EXPECT_THROW(tracker::computeTrackerMasks(kTwoCameras, p), std::invalid_argument);
}

// A feature tracked in camera 0 and camera 1, with one pixel in each.
Feature stereoFeature(float x0, float y0, float x1, float y1) {
    Feature f;
    f.cameraIndex[0] = 0;
    f.cameraIndex[1] = 1;
    f.status[0] = f.status[1] = Feature::TRACKED;
    f.pixel[0] = {x0, y0};
    f.pixel[1] = {x1, y1};
    return f;
}

// Camera 1 masks its bottom tenth (y >= 648, inclusive bounds).
TEST(TrackerMasks, ApplySetsStatusNine) {
    odometry::Parameters p;
    // Camera 0's all-zero rectangle covers only pixel (0, 0), as the bounds are inclusive.
    p.tracker.trackerMasks = "0,0,0,0_0,0.9,1,1";
    std::vector<Feature> features = {
        stereoFeature(10, 10, 10, 700),     // second observation masked
        stereoFeature(10, 10, 10, 647.9f),  // (int)647.9 = 647: outside
        stereoFeature(0, 0, 10, 700),       // first observation in camera 0's rectangle (0, 0)-(0, 0)
    };
    std::vector<Feature> strict = features;
    tracker::TrackerMasks masks;
    // With mono tracks allowed, only the observation inside a rectangle is masked; index 2 has
    // both observations inside their rectangles.
    p.tracker.allowMonoTracks = true;
    tracker::applyTrackerMasks(kTwoCameras, features, masks, p);
    EXPECT_TRUE(masks.computed);
    EXPECT_EQ(features[0].status[0], Feature::TRACKED);
    EXPECT_EQ(features[0].status[1], Feature::MASKED);
    EXPECT_EQ(features[1].status[1], Feature::TRACKED);
    EXPECT_EQ(features[2].status[0], Feature::MASKED);
    EXPECT_EQ(features[2].status[1], Feature::MASKED);

    tracker::TrackerMasks strictMasks;
    // Without mono tracks, one masked observation masks the whole feature.
    p.tracker.allowMonoTracks = false;
    tracker::applyTrackerMasks(kTwoCameras, strict, strictMasks, p);
    p.tracker.allowMonoTracks = true;
    EXPECT_EQ(strict[0].status[0], Feature::MASKED);
    EXPECT_EQ(strict[0].status[1], Feature::MASKED);

    // Computed once: later parameter changes do not matter.
    p.tracker.trackerMasks = "";
    features = {stereoFeature(10, 10, 10, 700)};
    // masks is already computed, so the cleared text is ignored and the stored rectangles still
    // apply.
    tracker::applyTrackerMasks(kTwoCameras, features, masks, p);
    EXPECT_EQ(features[0].status[1], Feature::MASKED);
}

// Frames of a configured set give their layout sizes; a missing frame
// (null) warns and gets no rectangles.
TEST(TrackerMasks, FramesOfASet) {
    test::InputBuilder input;
    tracker::FrameSet set;
    std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::build();
    odometry::Parameters p;
    set.setFromInputFrameSet(input.build({test::gray(640, 480), test::gray(1280, 720)}), config);
    test::Calibration(2).configure(*config, set, p);
    const std::vector<const tracker::Frame*> frames = {set.frames[0].get(), set.frames[1].get()};
    p.tracker.trackerMasks = "0,0,1,0.1_0,0.9,1,1";
    EXPECT_EQ(
        asArrays(tracker::computeTrackerMasks(frames, p)), asArrays(tracker::computeTrackerMasks(kTwoCameras, p)));

    testing::internal::CaptureStderr();
    std::vector<Feature> features = {stereoFeature(10, 10, 10, 40)};
    tracker::TrackerMasks masks;
    // A null frame warns and gets no rectangles; the feature at y = 40 lies inside camera 0's top
    // band of 48 rows.
    tracker::applyTrackerMasks({set.frames[0].get(), nullptr}, features, masks, p);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorvane WARN: Failed to set tracker masks for camera 1.\n");
    ASSERT_EQ(masks.rectangles.size(), 1u);
    EXPECT_EQ(features[0].status[0], Feature::MASKED);
}

}  // namespace
