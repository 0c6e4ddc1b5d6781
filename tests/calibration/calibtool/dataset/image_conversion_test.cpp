// Decoded frames as the engine's 16-bit grey images: OpenCV's BGR weighting
// applied to rgb24 bytes, the 8-bit to 16-bit shift, and the repeated-image
// test.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "calibtool/dataset/image_conversion.hpp"
#include "common/smooth_image.hpp"

namespace {

using quorvane::calibration::convertFrame;

// Copies the image into a CV_16UC1 Mat. The Mat is built without a row step, so it assumes rows
// are width * 2 bytes apart, as the pitch check below confirms. clone() lets the result outlive
// the image, and the const_cast only satisfies the Mat constructor.
cv::Mat asMat(const calibcore::ManagedImage<std::uint16_t>& image) {
    return cv::Mat(int(image.height()), int(image.width()), CV_16UC1, const_cast<std::uint16_t*>(image.data())).clone();
}

TEST(ImageConversion, ThreeChannelsWeightedAsOpenCvsBgrAndShiftedBy8Bits) {
    const cv::Mat rgb = test::smoothImage(37, 23, 3, 5);
    cv::Mat previous;
    // A negative tolerance skips the repeat test and leaves `previous` untouched.
    const auto image = convertFrame(rgb, previous, -1);
    ASSERT_EQ(image->width(), 37u);
    ASSERT_EQ(image->height(), 23u);
    // Pitch is in bytes: 37 pixels * 2 bytes = 74, with no row padding.
    EXPECT_EQ(image->pitch(), 74u);
    EXPECT_TRUE(previous.empty()) << "a negative tolerance stores nothing";
    cv::Mat grey, expected;
    cv::cvtColor(rgb, grey, cv::COLOR_BGR2GRAY);
    // The expected image is OpenCV's own BGR-to-grey result on the same bytes, times 256 (the
    // 8-bit shift).
    grey.convertTo(expected, CV_16UC1, 256);
    EXPECT_EQ(cv::norm(asMat(*image), expected, cv::NORM_INF), 0);

    // The first byte (red on the pipe) weighs 0.114.
    const cv::Mat red(1, 1, CV_8UC3, cv::Scalar(255, 0, 0));
    // 255 * 0.114 = 29.07, which rounds to 29. That is 29 << 8 = 7424 in 16 bits.
    EXPECT_EQ((*convertFrame(red, previous, -1))(0, 0), std::uint16_t(29 << 8));
    const cv::Mat white(1, 1, CV_8UC3, cv::Scalar(255, 255, 255));
    // Full white is 255 << 8 = 65280, not 65535, because the conversion shifts rather than
    // rescales.
    EXPECT_EQ((*convertFrame(white, previous, -1))(0, 0), 65280);
}

TEST(ImageConversion, RepeatedImagesComeBackBlankAndAreComparedWithTheLastNewOne) {
    const cv::Mat a = test::smoothImage(16, 8, 1, 1);
    const cv::Mat b = test::smoothImage(16, 8, 1, 2);
    cv::Mat previous;
    // The first image is new: it comes back with content and is stored in `previous`.
    EXPECT_NE(cv::countNonZero(asMat(*convertFrame(a, previous, 0))), 0);
    EXPECT_EQ(cv::countNonZero(asMat(*convertFrame(a, previous, 0))), 0) << "a repeat";
    EXPECT_EQ(cv::countNonZero(asMat(*convertFrame(a, previous, 0))), 0) << "still the same as the last new one";
    // b differs from a, so it comes back with content and replaces a as the stored image.
    EXPECT_NE(cv::countNonZero(asMat(*convertFrame(b, previous, 0))), 0);
    EXPECT_EQ(cv::norm(previous, b, cv::NORM_INF), 0);
    const cv::Mat nearB = b + cv::Scalar(1);
    // nearB is b plus 1 per pixel (saturating at 255). With tolerance 0 any difference makes a new
    // image, and nearB becomes the stored one.
    EXPECT_NE(cv::countNonZero(asMat(*convertFrame(nearB, previous, 0))), 0) << "tolerance 0: exact";
    // b now differs from the stored nearB by at most 1 per pixel, which is within 2, so it is a
    // repeat.
    EXPECT_EQ(cv::countNonZero(asMat(*convertFrame(b, previous, 2))), 0) << "within a tolerance of 2 per pixel";
}

TEST(ImageConversion, RefusesOtherPixelTypes) {
    cv::Mat previous;
    // A 16-bit single-channel frame and a four-channel 8-bit frame both throw
    // std::invalid_argument.
    EXPECT_THROW(convertFrame(cv::Mat(2, 2, CV_16UC1, cv::Scalar(0)), previous, -1), std::invalid_argument);
    EXPECT_THROW(convertFrame(cv::Mat(2, 2, CV_8UC4, cv::Scalar(0)), previous, -1), std::invalid_argument);
}

}  // namespace
