/*
 * Checks that ImagePyramid fixes its level sizes from orbLevels and orbScaleFactor, and that
 * build(image) copies the image into level 0 and fills each further level by bilinear resize of
 * the one before. mosaic draws each smaller level over the top-left corner of the larger ones.
 */
#include "slam/descriptors/orb_image_pyramid.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

namespace {

TEST(OrbImagePyramid, LevelSizesFollowScaleFactor) {
    odometry::ParametersSlam slam;
    slam.orbLevels = 8;
    slam.orbScaleFactor = 1.2f;
    std::unique_ptr<slam::ImagePyramid> pyramid = slam::ImagePyramid::build(640, 480, slam);
    // These sizes match level 0's sides divided by 1.2^k and rounded. For level 4, 640 / 2.0736 =
    // 308.6 gives 309.
    const std::vector<cv::Size> expected = {
        {640, 480}, {533, 400}, {444, 333}, {370, 278}, {309, 231}, {257, 193}, {214, 161}, {179, 134}};
    ASSERT_EQ(pyramid->levelCount(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(pyramid->level(i).size(), expected[i]) << i;
    EXPECT_THROW(pyramid->level(8), std::out_of_range);
}

TEST(OrbImagePyramid, EachLevelIsResizedFromThePreviousOne) {
    odometry::ParametersSlam slam;
    slam.orbLevels = 3;
    slam.orbScaleFactor = 2.0f;
    std::unique_ptr<slam::ImagePyramid> pyramid = slam::ImagePyramid::build(64, 48, slam);
    cv::Mat image(48, 64, CV_8UC1);
    cv::randu(image, 0, 256);
    pyramid->build(image);
    EXPECT_EQ(cv::norm(pyramid->level(0), image, cv::NORM_INF), 0.0);
    cv::Mat one, two;
    // Exact equality with this chain shows that level 2 is resized from level 1.
    cv::resize(image, one, cv::Size(32, 24), 0, 0, cv::INTER_LINEAR);
    cv::resize(one, two, cv::Size(16, 12), 0, 0, cv::INTER_LINEAR);
    EXPECT_EQ(cv::norm(pyramid->level(1), one, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(pyramid->level(2), two, cv::NORM_INF), 0.0);

    cv::Mat mosaic;
    pyramid->mosaic(mosaic);
    // Level 2 covers the top-left 16x12. Columns 16 to 31 still show level 1, and columns 32 to 63
    // show level 0.
    EXPECT_EQ(cv::norm(mosaic(cv::Rect(0, 0, 16, 12)), two, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(mosaic(cv::Rect(16, 0, 16, 24)), one(cv::Rect(16, 0, 16, 24)), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(mosaic(cv::Rect(32, 0, 32, 48)), image(cv::Rect(32, 0, 32, 48)), cv::NORM_INF), 0.0);
}

TEST(OrbImagePyramid, OneLevelMosaicIsCopyAndNoLevelsThrow) {
    odometry::ParametersSlam slam;
    slam.orbLevels = 1;
    std::unique_ptr<slam::ImagePyramid> pyramid = slam::ImagePyramid::build(20, 10, slam);
    cv::Mat image(10, 20, CV_8UC1, cv::Scalar(9));
    pyramid->build(image);
    cv::Mat mosaic;
    pyramid->mosaic(mosaic);
    EXPECT_EQ(cv::norm(mosaic, image, cv::NORM_INF), 0.0);
    // With one level the mosaic is an exact copy that owns its own pixel buffer.
    EXPECT_NE(mosaic.data, pyramid->level(0).data);

    slam.orbLevels = 0;
    std::unique_ptr<slam::ImagePyramid> empty = slam::ImagePyramid::build(20, 10, slam);
    EXPECT_EQ(empty->levelCount(), 0u);
    // With zero levels, build(image) throws out_of_range.
    EXPECT_THROW(empty->build(image), std::out_of_range);
}

}  // namespace
