/*
 * Checks InputSample's life cycle. A new or cleared sample holds no content and uses -1 for its
 * indices, and clear releases the image bitmaps. A copy shares those bitmaps through shared
 * pointers, while lidar points and frames are copied apart. fullSample sets every optional member,
 * so each of them is covered.
 */
#include "replay/input_sample.hpp"

#include <gtest/gtest.h>

namespace {

using odometry::InputSample;

void expectCleared(const InputSample& s) {
    EXPECT_EQ(s.time, 0.0);
    EXPECT_EQ(s.frameNumber, -1);
    EXPECT_EQ(s.vpsCameraIndex, -1);
    EXPECT_EQ(s.triggerTag, -1);
    EXPECT_FALSE(s.shouldSkip);
    EXPECT_FALSE(odometry::hasContent(s));
}

InputSample fullSample() {
    InputSample s;
    s.time = 4;
    s.frameNumber = 3;
    s.vpsCameraIndex = 1;
    s.triggerTag = 7;
    s.shouldSkip = true;
    s.accelerometer = s.gyroscope = s.magnetometer = s.worldMagneticField = quorvane::Vector3d{1, 2, 3};
    s.barometer = InputSample::Barometer{1000, 290.0};
    s.altitude = 1.5f;
    s.heading = 20.0f;
    s.speed = InputSample::Speed{2, 0.1f};
    s.vpsPoints = std::vector<quorvane::CameraRayTo3DMatch>(2);
    s.vpsWgsPoints = std::vector<quorvane::CameraRayToWgsMatch>(1);
    s.frames = std::vector<InputSample::Frame>(2);
    s.images = std::map<int, std::shared_ptr<util::Bitmap>>{
        {0, util::Bitmap::createZeroed(4, 2, quorvane::ColorFormat::GRAY)}};
    s.globalPose = quorvane::InputGlobalPose{};
    s.lidar = util::LidarSample{};
    s.lidar->points.resize(3);
    s.velocity = InputSample::Velocity{};
    s.pose = InputSample::Pose{};
    s.jsonLine = std::string("{}");
    s.recordedGlobalPose = InputSample::RecordedGlobalPose{};
    return s;
}

TEST(InputSample, NewAndClearedSamplesHoldNothing) {
    expectCleared(InputSample());
    InputSample s = fullSample();
    ASSERT_TRUE(odometry::hasContent(s));
    // A weak_ptr does not keep the bitmap alive; its expiring after clear shows the sample held
    // the only reference.
    const std::weak_ptr<util::Bitmap> image = s.images->at(0);
    s.clear();
    expectCleared(s);
    EXPECT_FALSE(s.heading);
    EXPECT_FALSE(s.globalPose);
    EXPECT_TRUE(image.expired()) << "clear releases the bitmaps";
}

TEST(InputSample, NewRecordedGlobalPoseHasIdentityCovariances) {
    const InputSample::RecordedGlobalPose pose;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(pose.positionCovariance[r][c], r == c ? 1.0 : 0.0);
            EXPECT_EQ(pose.velocityCovariance[r][c], r == c ? 1.0 : 0.0);
        }
    }
    EXPECT_EQ(InputSample::Frame().colorFormat, quorvane::ColorFormat::BGR);
}

TEST(InputSample, CopiesShareImagesAndCopyEverythingElse) {
    const InputSample original = fullSample();
    const std::shared_ptr<util::Bitmap>& image = original.images->at(0);
    // One owner before the copy and two after: the copy shares the bitmap instead of copying
    // pixels.
    EXPECT_EQ(image.use_count(), 1);
    InputSample copy = original;
    EXPECT_EQ(copy.images->at(0).get(), image.get()) << "the same bitmap, not a copy of its pixels";
    EXPECT_EQ(image.use_count(), 2);
    // Changing the copy's lidar points and frame features leaves the original's untouched, so
    // these are deep copies.
    copy.lidar->points.clear();
    copy.frames->at(0).features.push_back({1, {2, 3}});
    EXPECT_EQ(original.lidar->points.size(), 3u);
    EXPECT_TRUE(original.frames->at(0).features.empty());

    InputSample moved = std::move(copy);
    // The move passes the copy's reference on, so the count stays at 2.
    EXPECT_EQ(image.use_count(), 2);
    EXPECT_EQ(moved.frames->at(0).features.size(), 1u);
}

}  // namespace
