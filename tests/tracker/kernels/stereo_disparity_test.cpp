#include "tracker/kernels/stereo_disparity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "common/test_images.hpp"

namespace {

using tracker::StereoDisparity;

// Disparity-to-depth matrix of an ideal rectified pair: focal length f,
// principal point (cx, cy), baseline b (second camera at +b along x).
Eigen::Matrix4d idealQ(double f, double cx, double cy, double b) {
    Eigen::Matrix4d Q;
    Q << 1, 0, 0, -cx, 0, 1, 0, -cy, 0, 0, 0, f, 0, 0, 1 / b, 0;
    return Q;
}

std::unique_ptr<util::Bitmap> disparityBitmap(int width, int height, std::int16_t value) {
    std::unique_ptr<util::Bitmap> b = util::Bitmap::createWithType(width, height, 1, util::Bitmap::DataType::INT16);
    b->asMat().setTo(value);
    return b;
}

cv::Vec4b pixel(const util::Bitmap& b, int x, int y) { return b.asMat().at<cv::Vec4b>(y, x); }

TEST(StereoDisparity, PointsAndDistancesFromQ) {
    const Eigen::Matrix4d Q = idealQ(500, 320, 240, 0.1);
    std::unique_ptr<StereoDisparity> disparity = StereoDisparity::build(640, 480, Q);
    std::unique_ptr<util::Bitmap> d = disparityBitmap(640, 480, 25 * 16);
    d->asMat().at<std::int16_t>(10, 20) = 8;    // half a pixel
    d->asMat().at<std::int16_t>(10, 21) = 0;    // none
    d->asMat().at<std::int16_t>(10, 22) = -16;  // OpenCV's invalid value
    d->asMat().at<std::int16_t>(0, 0) = 50 * 16;

    Eigen::Vector3f point;
    const float r = disparity->getPoint(*d, Eigen::Vector2f(100.7f, 200.2f), point);
    const double z = 500 * 0.1 / 25;  // 2 m
    EXPECT_NEAR(point.z(), z, 1e-5);
    EXPECT_NEAR(point.x(), (100 - 320) * z / 500, 1e-5);
    EXPECT_NEAR(point.y(), (200 - 240) * z / 500, 1e-5);
    EXPECT_NEAR(r, point.squaredNorm(), 1e-5);
    EXPECT_NEAR(disparity->getDistance(*d, Eigen::Vector2f(100.7f, 200.2f)), point.norm(), 1e-5);

    // No point: -1, and the output is not written.
    point.setConstant(7);
    for (const Eigen::Vector2f& p : {Eigen::Vector2f(20, 10), Eigen::Vector2f(21, 10), Eigen::Vector2f(22, 10),
             Eigen::Vector2f(640, 0), Eigen::Vector2f(0, 480), Eigen::Vector2f(-1, 5)}) {
        EXPECT_EQ(disparity->getPoint(*d, p, point), -1.0f) << p.transpose();
        EXPECT_EQ(disparity->getDistance(*d, p), -1.0f);
    }
    EXPECT_EQ(point, Eigen::Vector3f::Constant(7));
    // Truncation towards zero: -0.5 reads column 0.
    const float corner = disparity->getPoint(*d, Eigen::Vector2f(-0.5f, 0), point);
    EXPECT_NEAR(corner, point.squaredNorm(), 1e-5);
    EXPECT_NEAR(point.z(), 500 * 0.1 / 50, 1e-6);

    // A smaller bitmap than the computer's size is never read beyond its edge.
    std::unique_ptr<util::Bitmap> small = disparityBitmap(10, 10, 25 * 16);
    EXPECT_EQ(disparity->getPoint(*small, Eigen::Vector2f(15, 5), point), -1.0f);
}

// Shifted principal points give disparities below the shift for points at or
// beyond infinity: no distance for them.
TEST(StereoDisparity, PointsBehindInfinityHaveNoDistance) {
    Eigen::Matrix4d Q = idealQ(500, 320, 240, 0.1);
    Q(3, 3) = -4 / 0.1;  // principal points 4 pixels apart
    std::unique_ptr<StereoDisparity> disparity = StereoDisparity::build(640, 480, Q);
    std::unique_ptr<util::Bitmap> d = disparityBitmap(640, 480, 3 * 16);
    EXPECT_EQ(disparity->getDistance(*d, Eigen::Vector2f(5, 5)), -1.0f);
    d->asMat().setTo(9 * 16);
    EXPECT_NEAR(disparity->getDistance(*d, Eigen::Vector2f(320, 240)), 500 * 0.1 / 5, 1e-5);
}

// The disparity range is a tenth of the width rounded up to a multiple of 32;
// the disparity picture divides by a third of it.
class DisparityRange : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(DisparityRange, SetsDisparityPictureScale) {
    const int width = GetParam().first;
    const float n = static_cast<float>(GetParam().second);
    std::unique_ptr<StereoDisparity> disparity = StereoDisparity::build(width, 4, idealQ(500, width / 2.0, 2, 0.1));
    std::unique_ptr<util::Bitmap> d = disparityBitmap(width, 4, 8 * 16);
    d->asMat().at<std::int16_t>(1, 0) = 8;
    d->asMat().at<std::int16_t>(2, 0) = 0;
    std::unique_ptr<util::Bitmap> picture = disparity->createVisualization();
    EXPECT_EQ(picture->getChannelCount(), 4);
    disparity->visualizeDisparity(*d, *picture);
    const float v = 255.0f * 8;
    EXPECT_EQ(pixel(*picture, 3, 3),
        cv::Vec4b(static_cast<uchar>(v / n), static_cast<uchar>(v / (2 * n / 3)),
            static_cast<uchar>(std::min(255.0f, v / (n / 3))), 255));
    EXPECT_EQ(pixel(*picture, 0, 1), cv::Vec4b(0, 0, 255, 255));
    EXPECT_EQ(pixel(*picture, 0, 2), cv::Vec4b(170, 170, 170, 255));
}

INSTANTIATE_TEST_SUITE_P(Widths, DisparityRange,
    ::testing::Values(
        std::make_pair(640, 64), std::make_pair(752, 96), std::make_pair(1280, 128), std::make_pair(100, 32)));

TEST(StereoDisparity, DepthPicture) {
    std::unique_ptr<StereoDisparity> disparity = StereoDisparity::build(64, 4, idealQ(500, 32, 2, 0.1));
    std::unique_ptr<util::Bitmap> d = disparityBitmap(64, 4, 25 * 16);  // 2 m
    d->asMat().at<std::int16_t>(0, 1) = 60 * 16;                        // 0.83 m
    d->asMat().at<std::int16_t>(0, 2) = -16;
    std::unique_ptr<util::Bitmap> picture = disparity->createVisualization();
    disparity->visualizeDepth(*d, *picture);
    EXPECT_EQ(pixel(*picture, 5, 3), cv::Vec4b(12, 19, 38, 255));  // 510 / (40, 26.7, 13.3)
    EXPECT_EQ(pixel(*picture, 1, 0), cv::Vec4b(0, 0, 255, 255));
    EXPECT_EQ(pixel(*picture, 2, 0), cv::Vec4b(170, 170, 170, 255));
}

// Block matching on the real Middlebury "Aloe" pair (already rectified) at
// half size against its ground-truth disparities.
TEST(StereoDisparity, AloePairMatchesGroundTruth) {
    const cv::Mat leftFull = test::greySample("aloeL.jpg");
    const cv::Mat rightFull = test::greySample("aloeR.jpg");
    const cv::Mat truthFull = test::greySample("aloeGT.png");
    QUORVANE_REQUIRE_TEST_DATA(!leftFull.empty() && !rightFull.empty() && !truthFull.empty(),
        "OpenCV samples aloeL.jpg, aloeR.jpg, aloeGT.png");
    cv::Mat left, right;
    cv::resize(leftFull, left, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    cv::resize(rightFull, right, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    std::unique_ptr<util::Bitmap> leftBitmap = util::Bitmap::createLike(left);
    std::unique_ptr<util::Bitmap> rightBitmap = util::Bitmap::createLike(right);
    left.copyTo(leftBitmap->asMat());
    right.copyTo(rightBitmap->asMat());

    // Depth = f b / d with f = 700 px, b = 0.16 m at this size.
    const double f = 700, b = 0.16;
    std::unique_ptr<StereoDisparity> matcher =
        StereoDisparity::build(left.cols, left.rows, idealQ(f, left.cols / 2.0, left.rows / 2.0, b));
    std::shared_ptr<util::Bitmap> disparity = matcher->compute(*leftBitmap, *rightBitmap);
    ASSERT_EQ(disparity->asMat().size(), left.size());
    ASSERT_EQ(disparity->asMat().type(), CV_16SC1);

    int compared = 0, valid = 0, close = 0;
    std::vector<double> depthErrors;
    for (int y = 0; y < left.rows; y += 3) {
        for (int x = 0; x < left.cols; x += 3) {
            const double truth = truthFull.at<uchar>(2 * y, 2 * x) / 2.0;  // full-size pixels, 0 unknown
            if (truth < 2) continue;
            ++compared;
            const float distance = matcher->getDistance(*disparity, Eigen::Vector2f(x + 0.5f, y + 0.5f));
            if (distance < 0) continue;
            ++valid;
            const double d = disparity->asMat().at<std::int16_t>(y, x) / 16.0;
            if (std::abs(d - truth) <= 1.5) ++close;
            Eigen::Vector3d ray((x - left.cols / 2.0) / f, (y - left.rows / 2.0) / f, 1);
            const double truthDistance = f * b / truth * ray.norm();
            depthErrors.push_back(std::abs(distance - truthDistance) / truthDistance);
        }
    }
    ASSERT_GT(compared, 10000);
    EXPECT_GT(valid, compared / 2);
    EXPECT_GT(close, valid * 9 / 10);  // within 1.5 px
    ASSERT_FALSE(depthErrors.empty());
    std::nth_element(depthErrors.begin(), depthErrors.begin() + depthErrors.size() / 2, depthErrors.end());
    EXPECT_LT(depthErrors[depthErrors.size() / 2], 0.02);  // median relative depth error

    // A second result while the first is held comes from another pooled bitmap.
    std::shared_ptr<util::Bitmap> second = matcher->compute(*leftBitmap, *rightBitmap);
    EXPECT_NE(second.get(), disparity.get());
    EXPECT_EQ(cv::norm(second->asMat(), disparity->asMat(), cv::NORM_INF), 0.0);
}

}  // namespace
