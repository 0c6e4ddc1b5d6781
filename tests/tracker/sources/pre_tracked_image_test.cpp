#include "tracker/sources/pre_tracked_image.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <opencv2/imgproc.hpp>

#include "common/image_test_support.hpp"
#include "common/test_images.hpp"
#include "parameters/parameters.hpp"

namespace {

using tracker::Feature;
using tracker::Image;

constexpr int kPreTrackedWidth = 320;
constexpr int kPreTrackedHeight = 240;

Feature feature(int id, float x, float y, float x2 = -1, float y2 = -1) {
    Feature f;
    f.id = id;
    f.pixel[0] = {x, y};
    f.pixel[1] = {x2, y2};
    return f;
}

std::vector<cv::Point2f> firstPositions(const std::vector<Feature>& features) {
    std::vector<cv::Point2f> out;
    for (const Feature& f : features) out.emplace_back(f.pixel[0].x, f.pixel[0].y);
    return out;
}

// Features with ids 1..n at scattered positions, given out of id order.
std::vector<Feature> scattered(int n) {
    std::vector<Feature> features;
    for (int k = 0; k < n; ++k) {
        const int id = (k * 7) % n + 1;
        features.push_back(feature(id, 10.25f + 13 * id % 300, 5.5f + 11 * id % 230));
    }
    return features;
}

class PreTracked : public ::testing::Test {
protected:
    std::unique_ptr<Image> make(
        const std::vector<Feature>& features, int width = kPreTrackedWidth, int height = kPreTrackedHeight) {
        return factory->makeFeatureImage(width, height, features, camera, test::monoImuToCameras());
    }
    void track(Image& previous, Image& current, const std::vector<cv::Point2f>& points) {
        current.track(previous, points, tracked, status, false, 0);
    }

    odometry::Parameters parameters;
    std::shared_ptr<const tracker::Camera> camera = test::pinhole(kPreTrackedWidth, kPreTrackedHeight, 200);
    std::unique_ptr<Image::PreTrackedFactory> factory = Image::PreTrackedFactory::build(parameters);
    std::vector<cv::Point2f> tracked;
    std::vector<int> status;
};

// Tracking follows ids: a continued id is found at its new exact position and
// consumed; detection hands out only what no earlier image continued.
TEST_F(PreTracked, TracksByIdAndDetectsTheRest) {
    const std::vector<Feature> before = {feature(4, 10, 20), feature(9, 30.5f, 40.25f), feature(2, 50, 60)};
    const std::vector<Feature> after = {feature(9, 31.125f, 41), feature(4, 11, 22.75f), feature(7, 100, 100)};
    std::unique_ptr<Image> a = make(before);
    std::unique_ptr<Image> b = make(after);
    track(*a, *b, firstPositions(before));
    ASSERT_EQ(tracked.size(), 3u);
    EXPECT_EQ(status, (std::vector<int>{1, 1, 3}));
    EXPECT_EQ(tracked[0], cv::Point2f(11, 22.75f));
    EXPECT_EQ(tracked[1], cv::Point2f(31.125f, 41));
    EXPECT_EQ(tracked[2], cv::Point2f(50, 60));  // id 2 ended: unchanged, lost

    std::vector<cv::Point2f> detected;
    b->detect({}, 0, detected, 0);
    EXPECT_EQ(detected, (std::vector<cv::Point2f>{{100, 100}}));
    EXPECT_TRUE(b->isPreTracked());
    EXPECT_TRUE(b->differsFrom(*a));
    EXPECT_FALSE(b->allowsEpipolarCheck(1));
}

TEST_F(PreTracked, IdenticalFramesTrackEverything) {
    const std::vector<Feature> features = scattered(40);
    std::unique_ptr<Image> a = make(features);
    std::unique_ptr<Image> b = make(features);
    const std::vector<cv::Point2f> points = firstPositions(features);
    track(*a, *b, points);
    EXPECT_EQ(tracked, points);
    EXPECT_EQ(status, std::vector<int>(points.size(), 1));
    std::vector<cv::Point2f> detected = {{1, 1}};
    b->detect({}, 0, detected, 0);
    EXPECT_TRUE(detected.empty());
}

// Keys are exact: one unit in the last place is another position.
TEST_F(PreTracked, PositionsMatchExactly) {
    const float x = 123.456f;
    std::unique_ptr<Image> a = make({feature(1, x, 7), feature(2, -0.0f, 8)});
    std::unique_ptr<Image> b = make({feature(1, 200, 9), feature(2, 3, 4)});
    const cv::Point2f nearby(std::nextafter(x, 1000.0f), 7);
    track(*a, *b, {nearby, {x, 7}, {0.0f, 8}});
    EXPECT_EQ(status, (std::vector<int>{3, 1, 1}));  // -0.0 and 0.0 are one key
    EXPECT_EQ(tracked[0], nearby);
    EXPECT_EQ(tracked[1], cv::Point2f(200, 9));
}

// Detection order: ascending ids, then j = next mt19937 output mod (i + 1)
// swapped with i, for i from n - 1 down to 1, seeded with randomSeed; later
// calls continue the generator.
TEST_F(PreTracked, DetectionShuffleIsDeterministic) {
    for (int seed : {0, 42}) {
        parameters.odometry.randomSeed = seed;
        factory = Image::PreTrackedFactory::build(parameters);
        const std::vector<Feature> features = scattered(25);
        std::vector<cv::Point2f> byId(25);
        for (const Feature& f : features) byId[f.id - 1] = cv::Point2f(f.pixel[0].x, f.pixel[0].y);

        std::mt19937 random(static_cast<std::uint32_t>(seed));
        auto shuffled = [&random](std::vector<cv::Point2f> v) {
            for (std::size_t i = v.size() - 1; i >= 1; --i) std::swap(v[i], v[random() % (i + 1)]);
            return v;
        };
        const std::vector<cv::Point2f> first = shuffled(byId);
        const std::vector<cv::Point2f> second = shuffled(byId);

        std::unique_ptr<Image> image = make(features);
        std::vector<cv::Point2f> detected;
        image->detect({{1, 1}}, 30, detected, 5);
        EXPECT_EQ(detected, first) << seed;
        image->detect({}, 0, detected, 0);
        EXPECT_EQ(detected, second) << seed;
        EXPECT_NE(first, second);
        // A fresh image of the same features starts the sequence again.
        make(features)->detect({}, 0, detected, 0);
        EXPECT_EQ(detected, first) << seed;
    }
}

// Images without pixels show the all-zero picture of the first call's size.
TEST_F(PreTracked, ImagesWithoutPixels) {
    std::unique_ptr<Image> first = make({feature(1, 5, 5)});
    std::unique_ptr<Image> later = make({feature(1, 5, 5)}, 64, 48);
    for (const Image* image : {first.get(), later.get()}) {
        const cv::Mat& mat = test::pixelsOf(*image);
        EXPECT_EQ(mat.size(), cv::Size(kPreTrackedWidth, kPreTrackedHeight));
        EXPECT_EQ(cv::countNonZero(mat), 0);
        EXPECT_EQ(image->getBitmap()->getWidth(), kPreTrackedWidth);
        EXPECT_EQ(image->getBitmap()->getData(), mat.data);
        EXPECT_EQ(image->getSharedBitmap(), nullptr);
        EXPECT_FALSE(image->hasImageData());
        EXPECT_FALSE(image->hasDepth());
        EXPECT_EQ(image->getDepthFrame(), nullptr);
        EXPECT_EQ(image->getCamera(), camera);
    }
    EXPECT_EQ(later->width, 64);
}

// The second camera's image tracks by the features' second positions; a
// feature seen by the first camera only is lost there.
TEST_F(PreTracked, StereoTracksSecondPositions) {
    const cv::Mat left = test::texture(kPreTrackedWidth, kPreTrackedHeight, 1);
    cv::Mat right3;
    cv::merge(std::vector<cv::Mat>{test::texture(kPreTrackedWidth, kPreTrackedHeight, 2),
                  test::texture(kPreTrackedWidth, kPreTrackedHeight, 3),
                  test::texture(kPreTrackedWidth, kPreTrackedHeight, 4)},
        right3);
    std::shared_ptr<const tracker::Camera> second = test::pinhole(kPreTrackedWidth, kPreTrackedHeight, 210);
    const std::vector<Feature> features = {
        feature(1, 10, 10, 4, 10.5f), feature(2, 20, 20), feature(3, 30, 30, 25, 31)};
    auto pair = factory->makeStereoFeatureImages(kPreTrackedWidth, kPreTrackedHeight, features, camera, second,
        test::bitmapOf(left).get(), test::bitmapOf(right3).get(), test::stereoImuToCameras(0.1));
    Image& primary = *pair.first;
    Image& stereo = *pair.second;

    stereo.track(primary, {{10, 10}, {20, 20}, {30, 30}, {40, 40}}, tracked, status, false, 0);
    EXPECT_EQ(status, (std::vector<int>{1, 3, 1, 3}));
    EXPECT_EQ(tracked, (std::vector<cv::Point2f>{{4, 10.5f}, {20, 20}, {25, 31}, {40, 40}}));
    std::vector<cv::Point2f> out;
    EXPECT_THROW(stereo.detect({}, 0, out, 0), std::runtime_error);
    try {
        stereo.detect({}, 0, out, 0);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Quorvane error: x:137");
    }

    // Both images carry their prepared grey pixels and their own cameras.
    const cv::Mat& leftMat = test::pixelsOf(primary);
    EXPECT_EQ(cv::norm(leftMat, left, cv::NORM_INF), 0);
    cv::Mat rightGrey;
    cv::cvtColor(right3, rightGrey, cv::COLOR_RGB2GRAY);
    EXPECT_EQ(cv::norm(test::pixelsOf(stereo), rightGrey, cv::NORM_INF), 0);
    EXPECT_TRUE(primary.hasImageData());
    EXPECT_EQ(primary.getSharedBitmap().get(), primary.getBitmap());
    EXPECT_EQ(primary.getCamera(), camera);
    EXPECT_EQ(stereo.getCamera(), second);
    EXPECT_EQ(stereo.cameraIndex, 0);

    // Without bitmaps the images have no pixels and keep the given cameras.
    auto bare = factory->makeStereoFeatureImages(
        kPreTrackedWidth, kPreTrackedHeight, features, camera, second, nullptr, nullptr, test::stereoImuToCameras(0.1));
    EXPECT_FALSE(bare.second->hasImageData());
    EXPECT_EQ(bare.second->getCamera(), second);
}

// Aligned depth of a plane at 2.5 m: the primary answers depth, the depth
// camera's image tracks by projecting it through the camera transforms.
TEST_F(PreTracked, DepthImagesProjectThroughThePrimary) {
    const double baseline = 0.05;
    const double scale = 0.001;
    cv::Mat depth(kPreTrackedHeight, kPreTrackedWidth, CV_16UC1, cv::Scalar(2500));
    depth(cv::Rect(0, 0, 40, 40)).setTo(0);  // a hole
    std::shared_ptr<const tracker::Camera> depthCamera = test::pinhole(kPreTrackedWidth, kPreTrackedHeight, 200);
    const std::vector<Feature> features = {feature(1, 100, 80), feature(2, 10, 10)};
    auto pair = factory->makeDepthFeatureImages(kPreTrackedWidth, kPreTrackedHeight, features, camera, nullptr,
        test::bitmapOf(depth).get(), scale, true, test::stereoImuToCameras(baseline));
    Image& primary = *pair.first;
    ASSERT_TRUE(primary.hasDepth());
    EXPECT_EQ(primary.getDepthScale(), scale);
    EXPECT_NE(primary.getSharedDepthBitmap(), nullptr);
    EXPECT_NE(primary.getDepthFrame(), nullptr);
    // Distance along the ray through pixel (100, 80) to the plane z = 2.5.
    const double x = (100 - kPreTrackedWidth / 2.0) / 200, y = (80 - kPreTrackedHeight / 2.0) / 200;
    EXPECT_NEAR(primary.depthAt({100, 80}), 2.5 * std::sqrt(1 + x * x + y * y), 1e-5);
    EXPECT_LT(primary.depthAt({10, 10}), 0);

    pair.second->track(primary, {{100, 80}, {10, 10}}, tracked, status, false, 0);
    EXPECT_EQ(status, (std::vector<int>{1, 3}));
    // The second camera sits `baseline` to the right: pixels move left by f b / z.
    EXPECT_NEAR(tracked[0].x, 100 - 200 * baseline / 2.5, 1e-3);
    EXPECT_NEAR(tracked[0].y, 80, 1e-3);
    EXPECT_EQ(tracked[1], cv::Point2f(10, 10));
    EXPECT_FALSE(pair.second->hasDepth());
    EXPECT_EQ(pair.second->getCamera(), camera);  // no depth camera given

    // With a depth camera and bitmaps: the primary keeps the given camera, the
    // depth image takes the depth camera and the second bitmap.
    auto withBitmaps =
        factory->makeDepthFeatureImagesWithBitmaps(kPreTrackedWidth, kPreTrackedHeight, features, camera, depthCamera,
            test::bitmapOf(depth).get(), *test::bitmapOf(test::texture(kPreTrackedWidth, kPreTrackedHeight, 1)),
            test::bitmapOf(test::texture(kPreTrackedWidth, kPreTrackedHeight, 2)).get(), scale, true,
            test::stereoImuToCameras(baseline));
    EXPECT_EQ(withBitmaps.first->getCamera(), camera);
    EXPECT_EQ(withBitmaps.first->getDepthCamera(), depthCamera);
    EXPECT_TRUE(withBitmaps.first->hasImageData());
    EXPECT_EQ(withBitmaps.second->getCamera(), depthCamera);
    EXPECT_TRUE(withBitmaps.second->hasImageData());
    std::vector<cv::Point2f> out;
    EXPECT_THROW(withBitmaps.second->detect({}, 0, out, 0), std::runtime_error);
}

}  // namespace
