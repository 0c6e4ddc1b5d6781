#include "util/three_channels.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

namespace {

// Grey becomes three equal channels, an alpha channel is dropped, three
// channels stay; only the copy never shares the image's pixels.
TEST(ThreeChannels, GreyAndAlphaBecomeBlueGreenRedAndTheCopyOwnsItsPixels) {
    struct Case {
        cv::Mat image;
        cv::Vec3b expected;
    };
    const Case cases[] = {
        {cv::Mat(2, 3, CV_8UC1, cv::Scalar(7)), {7, 7, 7}},
        {cv::Mat(2, 3, CV_8UC3, cv::Scalar(1, 2, 3)), {1, 2, 3}},
        {cv::Mat(2, 3, CV_8UC4, cv::Scalar(1, 2, 3, 200)), {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image.channels());
        const cv::Mat shared = util::threeChannels(c.image);
        const cv::Mat copy = util::threeChannelCopy(c.image);
        for (const cv::Mat& out : {shared, copy}) {
            ASSERT_EQ(out.type(), CV_8UC3);
            ASSERT_EQ(out.size(), c.image.size());
            EXPECT_EQ(out.at<cv::Vec3b>(1, 2), c.expected);
        }
        EXPECT_EQ(shared.data == c.image.data, c.image.channels() == 3);
        EXPECT_NE(copy.data, c.image.data);
    }
}

}  // namespace
