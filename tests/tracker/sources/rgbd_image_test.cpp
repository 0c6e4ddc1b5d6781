#include "tracker/sources/rgbd_image.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "common/image_test_support.hpp"
#include "common/test_images.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frames/depth_frame.hpp"

namespace {

using tracker::Image;

constexpr int kRgbdWidth = 320;
constexpr int kRgbdHeight = 240;
constexpr double kFocal = 250;
constexpr double kScale = 0.001;  // metres per raw unit

// A tilted plane seen by a pinhole camera at the origin: z = z0 + a x.
struct Plane {
    double z0 = 2.0;
    double a = 0.3;
    // The point seen through normalised coordinates (u, v).
    Eigen::Vector3d pointAt(double u, double v) const {
        const double z = z0 / (1 - a * u);
        return {u * z, v * z, z};
    }
};

// Raw depth (z / kScale) of the plane rendered by a pinhole camera of focal
// length `f` placed at `centre` (same orientation as the first camera).
cv::Mat renderDepth(const Plane& plane, double f, int width, int height, const Eigen::Vector3d& centre) {
    cv::Mat depth(height, width, CV_16UC1);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Eigen::Vector3d ray((x - width / 2.0) / f, (y - height / 2.0) / f, 1);
            // centre + t ray on the plane: centre.z + t = z0 + a (centre.x + t ray.x).
            const double t = (plane.z0 + plane.a * centre.x() - centre.z()) / (1 - plane.a * ray.x());
            depth.at<std::uint16_t>(y, x) = static_cast<std::uint16_t>(std::lround(t / kScale));
        }
    }
    return depth;
}

class RGBD : public ::testing::Test {
protected:
    odometry::Parameters parameters;
    std::shared_ptr<const tracker::Camera> colour = test::pinhole(kRgbdWidth, kRgbdHeight, kFocal);
    Plane plane;
};

// Depth registered to the colour image: the primary answers metric depth and
// points, the secondary (the colour camera standing in for the depth camera)
// tracks by projecting them through the second camera transform.
TEST_F(RGBD, AlignedDepthProjectsThroughThePrimary) {
    const double baseline = 0.06;
    const std::vector<Eigen::Matrix4d> transforms = test::stereoImuToCameras(baseline);
    std::unique_ptr<Image::RGBDFactory> factory = Image::RGBDFactory::build(parameters, transforms);
    cv::Mat depth = renderDepth(plane, kFocal, kRgbdWidth, kRgbdHeight, Eigen::Vector3d::Zero());
    depth(cv::Rect(0, 0, 20, 20)).setTo(0);
    cv::Mat rgb;
    cv::merge(std::vector<cv::Mat>{test::texture(kRgbdWidth, kRgbdHeight, 1), test::texture(kRgbdWidth, kRgbdHeight, 2),
                  test::texture(kRgbdWidth, kRgbdHeight, 3)},
        rgb);
    auto images =
        factory->makeRgbdImages(colour, *test::bitmapOf(rgb), nullptr, *test::bitmapOf(depth), kScale, transforms);
    Image& primary = *images.first;
    Image& secondary = *images.second;

    cv::Mat grey;
    cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
    EXPECT_EQ(cv::norm(test::pixelsOf(primary), grey, cv::NORM_INF), 0);
    EXPECT_EQ(secondary.getBitmap(), primary.getBitmap());
    EXPECT_EQ(primary.cameraIndex, 0);
    EXPECT_EQ(secondary.cameraIndex, 1);
    EXPECT_TRUE(primary.hasImageData());
    EXPECT_FALSE(secondary.hasImageData());
    EXPECT_FALSE(primary.isPreTracked());
    EXPECT_FALSE(primary.allowsEpipolarCheck(1));

    ASSERT_TRUE(primary.hasDepth());
    EXPECT_EQ(primary.getDepthScale(), kScale);
    EXPECT_EQ(primary.getCamera(), colour);
    EXPECT_EQ(primary.getDepthCamera(), colour);  // aligned: the colour camera
    EXPECT_FALSE(secondary.hasDepth());
    EXPECT_EQ(secondary.getDepthFrame(), nullptr);
    EXPECT_EQ(secondary.getCamera(), colour);
    // The depth is a pooled copy, not the caller's bitmap.
    EXPECT_NE(primary.getSharedDepthBitmap()->getData(), depth.data);

    const std::vector<cv::Point2f> pixels = {{200, 100}, {60, 180}, {160, 120}, {5, 5}};
    std::vector<cv::Point2f> projected;
    std::vector<int> status;
    secondary.track(primary, pixels, projected, status, false, 0);
    ASSERT_EQ(status, (std::vector<int>{1, 1, 1, 3}));
    for (std::size_t i = 0; i < 3; ++i) {
        const double u = (pixels[i].x - kRgbdWidth / 2.0) / kFocal;
        const double v = (pixels[i].y - kRgbdHeight / 2.0) / kFocal;
        const Eigen::Vector3d p = plane.pointAt(u, v);
        EXPECT_NEAR(primary.depthAt(pixels[i]), p.norm(), 2e-3) << i;
        // In the second camera the point sits `baseline` further left.
        EXPECT_NEAR(projected[i].x, kFocal * (p.x() - baseline) / p.z() + kRgbdWidth / 2.0, 0.05) << i;
        EXPECT_NEAR(projected[i].y, pixels[i].y, 0.05) << i;
    }
    EXPECT_EQ(projected[3], pixels[3]);
    EXPECT_LT(primary.depthAt({5, 5}), 0);

    // The depth point cloud lies on the plane.
    const util::PointCloud* cloud = primary.getPointCloud();
    ASSERT_GT(cloud->points.size(), 100u);
    for (const Eigen::Vector3f& p : cloud->points) EXPECT_NEAR(p.z(), plane.z0 + plane.a * p.x(), 3e-3);

    std::vector<cv::Point2f> out;
    try {
        secondary.detect({}, 0, out, 0);
        ADD_FAILURE() << "detection on the depth camera's image";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Quorvane error: x:82");
    }
}

// A separate depth camera (other focal length, `baseline` to the right): the
// primary finds depth by the epipolar search, the secondary is the depth
// camera and tracks into its pixels.
TEST_F(RGBD, SeparateDepthCamera) {
    const double baseline = 0.05;
    const double depthFocal = 200;
    const std::vector<Eigen::Matrix4d> transforms = test::stereoImuToCameras(baseline);
    std::unique_ptr<Image::RGBDFactory> factory = Image::RGBDFactory::build(parameters, transforms);
    std::shared_ptr<const tracker::Camera> depthCamera = test::pinhole(kRgbdWidth, kRgbdHeight, depthFocal);
    const cv::Mat depth = renderDepth(plane, depthFocal, kRgbdWidth, kRgbdHeight, Eigen::Vector3d(baseline, 0, 0));
    auto images = factory->makeRgbdImages(colour, *test::bitmapOf(test::texture(kRgbdWidth, kRgbdHeight, 1)),
        depthCamera, *test::bitmapOf(depth), kScale, transforms);
    Image& primary = *images.first;
    Image& secondary = *images.second;
    EXPECT_EQ(primary.getCamera(), colour);
    EXPECT_EQ(primary.getDepthCamera(), depthCamera);
    EXPECT_EQ(secondary.getCamera(), depthCamera);

    const std::vector<cv::Point2f> pixels = {{200, 100}, {100, 180}, {160, 120}};
    std::vector<cv::Point2f> projected;
    std::vector<int> status;
    secondary.track(primary, pixels, projected, status, false, 0);
    ASSERT_EQ(status, (std::vector<int>{1, 1, 1}));
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const Eigen::Vector3d p =
            plane.pointAt((pixels[i].x - kRgbdWidth / 2.0) / kFocal, (pixels[i].y - kRgbdHeight / 2.0) / kFocal);
        EXPECT_NEAR(primary.depthAt(pixels[i]), p.norm(), 0.02) << i;
        const Eigen::Vector3d q = p - Eigen::Vector3d(baseline, 0, 0);
        EXPECT_NEAR(projected[i].x, depthFocal * q.x() / q.z() + kRgbdWidth / 2.0, 1.0) << i;
        EXPECT_NEAR(projected[i].y, depthFocal * q.y() / q.z() + kRgbdHeight / 2.0, 1.0) << i;
    }
}

// The primary hands detection, tracking and the duplicate test to the wrapped
// colour image of the previous primary.
TEST_F(RGBD, PrimaryTracksLikeACameraImage) {
    const std::vector<Eigen::Matrix4d> transforms = test::monoImuToCameras();
    std::unique_ptr<Image::RGBDFactory> factory = Image::RGBDFactory::build(parameters, transforms);
    const cv::Mat depth = renderDepth(plane, kFocal, kRgbdWidth, kRgbdHeight, Eigen::Vector3d::Zero());
    const cv::Mat scene = test::texture(kRgbdWidth, kRgbdHeight, 9);
    auto a =
        factory->makeRgbdImages(colour, *test::bitmapOf(scene), nullptr, *test::bitmapOf(depth), kScale, transforms);
    auto again =
        factory->makeRgbdImages(colour, *test::bitmapOf(scene), nullptr, *test::bitmapOf(depth), kScale, transforms);
    auto b = factory->makeRgbdImages(
        colour, *test::bitmapOf(test::shifted(scene, 1.5, -1)), nullptr, *test::bitmapOf(depth), kScale, transforms);
    EXPECT_FALSE(again.first->differsFrom(*a.first));
    EXPECT_TRUE(b.first->differsFrom(*a.first));
    EXPECT_TRUE(b.second->differsFrom(*a.second));

    std::vector<cv::Point2f> points, tracked;
    std::vector<int> status;
    a.first->detect({}, 0, points, 0);
    ASSERT_GT(points.size(), 10u);
    b.first->track(*a.first, points, tracked, status, false, 0);
    int good = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (status[i] != 1) continue;
        ++good;
        EXPECT_NEAR(tracked[i].x - points[i].x, 1.5, 0.25);
        EXPECT_NEAR(tracked[i].y - points[i].y, -1, 0.25);
    }
    EXPECT_GT(good, static_cast<int>(points.size()) * 3 / 4);
}

}  // namespace
