// Undistortion of key-frame images: the image against OpenCV's
// initUndistortRectifyMap and remap into the same pinhole camera, the
// undistorted camera's scale from the borders that OpenCV undistorts, moved
// features, and the per-camera cache across image sizes and bit depths.
#include "slam/mapper_output/key_frame_undistorter.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "camera_frames.hpp"
#include "common/error_text.hpp"
#include "common/smooth_image.hpp"
#include "slam/mapper_output/frame_set_wrapper.hpp"

namespace {

using test::TestCamera;

// A 320 x 240 lens with strong barrel distortion and tangential terms.
TestCamera distortedCamera(int width = 320, int height = 240) {
    // Model 2 passes all eight coefficients to OpenCV unchanged, since testCamera reorders only a
    // three-coefficient pinhole; in OpenCV's order they are k1 -0.28, k2 0.07, p1 0.0012, p2
    // -0.0009 and k3 -0.006, with the rational terms zero.
    return test::testCamera(
        300, 310, 161.3, 118.7, 2, {-0.28, 0.07, 0.0012, -0.0009, -0.006, 0.0, 0.0, 0.0}, width, height);
}

// Each call builds a wrapper with empty caches, so a test can compare a result from a shared
// wrapper with one from a fresh wrapper.
slam::FrameSetWrapper frameSet() {
    return slam::FrameSetWrapper(false, std::make_shared<slam::AlignerCache>(),
        std::make_shared<slam::UndistorterCache>(), slam::KeyFrameMotion());
}

// Copies the public camera's matrix row by row, so K[r][c] lands at row r, column c, and the
// engine's undistorted camera can be handed to OpenCV.
cv::Matx33d intrinsicsOf(const quorvane::Camera& camera) {
    const auto K = camera.getIntrinsicMatrix();
    return cv::Matx33d(K[0][0], K[0][1], K[0][2], K[1][0], K[1][1], K[1][2], K[2][0], K[2][1], K[2][2]);
}

// OpenCV's undistorted pixels of distorted pixels, into the camera newK.
std::vector<cv::Point2d> opencvUndistort(
    const std::vector<cv::Point2d>& pixels, const TestCamera& camera, const cv::Matx33d& newK) {
    // Passing newK as the projection matrix makes OpenCV return pixels of that camera rather than
    // normalized coordinates.
    std::vector<cv::Point2d> out;
    // The tight limits, 200 iterations or 1e-14, let OpenCV's iterative inversion of the strong
    // distortion settle well inside the 1e-3 pixel tolerances used below.
    cv::undistortPoints(pixels, out, camera.K, camera.distortion, cv::noArray(), newK,
        cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 200, 1e-14));
    return out;
}

// The 95th percentile rule on one border, from OpenCV's undistortion.
float borderValue(
    const TestCamera& camera, const cv::Matx33d& K1, bool horizontal, int fixed, int count, bool ascending) {
    // The border is row `fixed` when horizontal, otherwise column `fixed`, walked across all
    // `count` pixels of that edge.
    std::vector<cv::Point2d> pixels;
    for (int i = 0; i < count; ++i) pixels.emplace_back(horizontal ? i : fixed, horizontal ? fixed : i);
    std::vector<float> values;
    // Only the coordinate across the border is kept: y for a row, x for a column.
    for (const auto& p : opencvUndistort(pixels, camera, K1)) values.push_back(float(horizontal ? p.y : p.x));
    if (ascending) {
        std::sort(values.begin(), values.end());
    } else {
        std::sort(values.begin(), values.end(), std::greater<float>());
    }
    // The index is the floored 95% position, e.g. 239 * 0.95 = 227.05 gives 227 for a 240-pixel
    // column and 303 for a 320-pixel row; the sort direction decides which end of the edge that
    // sample comes from.
    return values[std::size_t(float(count - 1) * 0.95f)];
}

TEST(FrameUndistortion, ImageMatchesOpenCvsUndistortion) {
    const TestCamera camera = distortedCamera();
    const int w = 320, h = 240;
    const cv::Mat image = test::smoothImage(w, h, 1);
    const auto frame = test::frameOf(camera, image);
    const auto result = frameSet().getUndistortedFrame(frame);
    ASSERT_NE(result, frame);
    const cv::Matx33d newK = intrinsicsOf(*result->cameraPose.camera);

    // The undistorted pinhole: mean focal length times the border scale,
    // principal point at the centre.
    const double f1 = (300.0 + 310.0) / 2.0;
    // Integer division gives the exact centre, 160 and 120.
    const cv::Matx33d K1(f1, 0, w / 2, 0, f1, h / 2, 0, 0, 1);
    const float hw = w / 2.0f, hh = h / 2.0f;
    // The two-pixel margins move each border value toward the image centre before the scale is
    // formed.
    const float left = borderValue(camera, K1, false, 0, h, true) + 2.0f;
    const float right = borderValue(camera, K1, false, w - 1, h, false) - 2.0f;
    const float top = borderValue(camera, K1, true, 0, w, true) + 2.0f;
    const float bottom = borderValue(camera, K1, true, h - 1, w, false) - 2.0f;
    // Each term is one inset border's distance from the centre divided by the half size, and the
    // smallest of the four sets the scale that the engine's focal length must match.
    const double scale =
        1.0 / std::min({(hw - left) / hw, (right - w - 1 + hw) / hw, (bottom - h - 1 + hh) / hh, (hh - top) / hh});
    // A scale of 1 would mean the border rule had no effect, so this distortion must change the
    // focal length.
    EXPECT_NE(scale, 1.0);
    EXPECT_NEAR(newK(0, 0), scale * f1, 1e-3 * f1);
    // The engine uses one focal length for both axes and puts the principal point exactly at the
    // image centre.
    EXPECT_EQ(newK(0, 0), newK(1, 1));
    EXPECT_EQ(newK(0, 2), 160.0);
    EXPECT_EQ(newK(1, 2), 120.0);

    cv::Mat mapX, mapY, reference;
    // The reference is OpenCV's bilinear remap into the engine's own camera, so only the
    // resampling is compared, with zeros outside the source.
    cv::initUndistortRectifyMap(camera.K, camera.distortion, cv::noArray(), newK, cv::Size(w, h), CV_32FC1, mapX, mapY);
    cv::remap(image, reference, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
    const cv::Mat ours = test::matOf(*result);
    int compared = 0, worst = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const float u = mapX.at<float>(y, x), v = mapY.at<float>(y, x);
            // The comparison is limited to sources whose whole 2x2 bilinear neighbourhood lies
            // inside the image.
            if (u >= 0 && v >= 0 && u < w - 1 && v < h - 1) {
                ++compared;
                worst = std::max(worst, std::abs(int(ours.at<std::uint8_t>(y, x)) - reference.at<std::uint8_t>(y, x)));
            } else if (u < -1 || v < -1 || u > w || v > h) {
                EXPECT_EQ(ours.at<std::uint8_t>(y, x), 0) << x << "," << y;
            }
        }
    }
    // A difference of one grey level allows for rounding.
    EXPECT_LE(worst, 1);
    // At least 90% of the 76800 pixels, that is 69120, must be compared.
    EXPECT_GT(compared, w * h * 9 / 10);  // the scale keeps little of the empty border
}

TEST(FrameUndistortion, FeaturesAndMarkersMoveWithTheImage) {
    const TestCamera camera = distortedCamera();
    auto frame = test::frameOf(camera, test::smoothImage(320, 240, 3));
    frame->sparseFeatures = {
        {7, {12.5f, 30.25f}, {1, 2, 3}, 3}, {8, {NAN, 5.0f}, {0, 0, 0}, 1}, {9, {300.0f, 220.0f}, {0, 0, 0}, 1}};
    quorvane::mapping::VisualMarker marker{
        4, 0.2f, {100, 100}, {{{90, 110}, {110, 110}, {110, 90}, {90, 90}}}, false, {}};
    quorvane::mapping::VisualMarker broken = marker;
    // A NaN corner makes this copy of the marker unusable, so only the first marker should
    // survive.
    broken.corners[2] = {NAN, 1.0f};
    frame->visualMarkers = {marker, broken};
    const auto result = frameSet().getUndistortedFrame(frame);
    const cv::Matx33d newK = intrinsicsOf(*result->cameraPose.camera);

    ASSERT_EQ(result->sparseFeatures.size(), 2u);  // the feature without a pixel is dropped
    // The two features that remain keep their order, so they match the 0th and 1st pixels
    // undistorted here.
    const auto expected = opencvUndistort({{12.5, 30.25}, {300.0, 220.0}}, camera, newK);
    for (int i = 0; i < 2; ++i) {
        const quorvane::FeaturePoint& f = result->sparseFeatures[i];
        EXPECT_NEAR(f.pixelCoordinates.x, expected[i].x, 1e-3);
        EXPECT_NEAR(f.pixelCoordinates.y, expected[i].y, 1e-3);
    }
    // Id and 3D position carry over untouched; only the pixels move.
    EXPECT_EQ(result->sparseFeatures[0].id, 7);
    EXPECT_EQ(result->sparseFeatures[0].position.z, 3.0);
    ASSERT_EQ(result->visualMarkers.size(), 1u);
    // The marker's centre (100, 100) is undistorted as the fifth point, so corners[4] is the
    // expected centre.
    const auto corners = opencvUndistort({{90, 110}, {110, 110}, {110, 90}, {90, 90}, {100, 100}}, camera, newK);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(result->visualMarkers[0].corners[k].x, corners[k].x, 1e-3);
    EXPECT_NEAR(result->visualMarkers[0].center.y, corners[4].y, 1e-3);
    EXPECT_EQ(result->visualMarkers[0].id, 4);
    // The depth scale and the identity pose given by frameOf's defaults pass through unchanged.
    EXPECT_EQ(result->depthScale, -1.0);
    EXPECT_EQ(result->cameraPose.pose.orientation.w, 1.0);
}

TEST(FrameUndistortion, UndistortedCameraReturnsTheFrameItself) {
    // A pinhole camera without coefficients needs no work, so the same frame object comes back.
    const auto plain = test::frameOf(test::testCamera(300, 300, 160, 120), test::smoothImage(320, 240, 1));
    EXPECT_EQ(frameSet().getUndistortedFrame(plain), plain);
    const TestCamera radial = test::testCamera(300, 300, 160, 120, 0, {-0.1, 0.01, 0.0});
    const auto distorted = test::frameOf(radial, test::smoothImage(320, 240, 1));
    EXPECT_NE(frameSet().getUndistortedFrame(distorted), distorted);
}

// A later frame of another size rebuilds its camera's entry; the first
// frame's bit depth stays with the camera.
TEST(FrameUndistortion, CacheFollowsTheImageSize) {
    const TestCamera camera = distortedCamera();
    // One wrapper, and so one undistorter cache, serves every call in this test.
    const slam::FrameSetWrapper shared = frameSet();
    const auto large = test::frameOf(camera, test::smoothImage(320, 240, 1));
    const auto small = test::frameOf(camera, test::smoothImage(200, 150, 1, 5));
    const cv::Mat first = test::matOf(*shared.getUndistortedFrame(large)).clone();
    const auto smaller = shared.getUndistortedFrame(small);
    EXPECT_EQ(test::matOf(*smaller).size(), cv::Size(200, 150));
    const auto fresh = frameSet().getUndistortedFrame(small);
    // The smaller image from the shared cache must equal, bit for bit, the result of a cache that
    // never saw the larger size.
    EXPECT_EQ(cv::norm(test::matOf(*smaller), test::matOf(*fresh), cv::NORM_INF), 0.0);
    EXPECT_EQ(intrinsicsOf(*smaller->cameraPose.camera), intrinsicsOf(*fresh->cameraPose.camera));
    // Returning to the first size gives the first result again, so the rebuilt entry does not
    // leave stale maps behind.
    EXPECT_EQ(cv::norm(test::matOf(*shared.getUndistortedFrame(large)), first, cv::NORM_INF), 0.0);

    cv::Mat deep(240, 320, CV_16UC1, cv::Scalar(1000));
    EXPECT_EQ(
        test::errorText([&] { shared.getUndistortedFrame(test::frameOf(camera, deep)); }), "Quorvane error: x:3403");
    // A camera first seen with 16-bit images resamples them by nearest pixel.
    const TestCamera other = distortedCamera();
    const auto depth = shared.getUndistortedFrame(test::frameOf(other, deep, large->cameraPose.pose, 0.001));
    EXPECT_EQ(test::matOf(*depth).type(), CV_16UC1);
    // The image is constant, so nearest-pixel resampling must keep exactly 1000 near the centre.
    EXPECT_EQ(test::matOf(*depth).at<std::uint16_t>(120, 160), 1000);
    EXPECT_EQ(depth->depthScale, 0.001);
}

TEST(FrameUndistortion, MatchesOpenCvsNearestRemapFor16BitImages) {
    const TestCamera camera = distortedCamera();
    cv::Mat deep;
    // Scaling the 8-bit image by 200 gives 16-bit values that differ between neighbouring pixels,
    // so picking the wrong source pixel would show.
    test::smoothImage(320, 240, 1).convertTo(deep, CV_16UC1, 200.0);
    const auto result = frameSet().getUndistortedFrame(test::frameOf(camera, deep));
    cv::Mat mapX, mapY, reference;
    cv::initUndistortRectifyMap(camera.K, camera.distortion, cv::noArray(), intrinsicsOf(*result->cameraPose.camera),
        deep.size(), CV_32FC1, mapX, mapY);
    // The reference is built with the engine's undistorted camera, so only nearest-pixel selection
    // is compared.
    cv::remap(deep, reference, mapX, mapY, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
    const cv::Mat ours = test::matOf(*result);
    int compared = 0, same = 0;
    for (int y = 0; y < 240; ++y) {
        for (int x = 0; x < 320; ++x) {
            const float u = mapX.at<float>(y, x), v = mapY.at<float>(y, x);
            // Sources near the border are skipped, since an out-of-image choice there may differ
            // from OpenCV's.
            if (!(u >= 0.5f && v >= 0.5f && u < 318.5f && v < 238.5f)) continue;
            ++compared;
            same += ours.at<std::uint16_t>(y, x) == reference.at<std::uint16_t>(y, x);
        }
    }
    // Of 76800 pixels, more than 60000 must lie well inside the source.
    EXPECT_GT(compared, 60000);
    EXPECT_GT(same, compared * 99 / 100);  // rounding ties of the source position may differ
}

TEST(FrameUndistortion, Refusals) {
    const slam::FrameSetWrapper set = frameSet();
    EXPECT_EQ(test::errorText([&] { set.getUndistortedFrame(nullptr); }),
        "Quorvane error: getUndistortedFrame called with null distortedFrame");
    // A frame with a camera but no image is refused with the same message as a null frame.
    auto frame = std::make_shared<quorvane::mapping::Frame>();
    frame->cameraPose.camera = distortedCamera().camera;
    EXPECT_EQ(test::errorText([&] { set.getUndistortedFrame(frame); }),
        "Quorvane error: getUndistortedFrame called with null distortedFrame");
    // The Undistorter constructor refuses these arguments with its own error text.
    EXPECT_EQ(
        test::errorText([&] { slam::Undistorter(distortedCamera().camera, 0, 10, true); }), "Quorvane error: x:3401");
}

}  // namespace
