/*
 * Converts one- or four-channel images to three via cvtColor, passing others through shared;
 * threeChannelCopy clones in the shared case.
 */
#include "util/three_channels.hpp"

#include <opencv2/imgproc.hpp>

namespace util {

cv::Mat threeChannels(const cv::Mat& image) {
    cv::Mat out;
    if (image.channels() == 1) {
        cv::cvtColor(image, out, cv::COLOR_GRAY2BGR);
    } else if (image.channels() == 4) {
        cv::cvtColor(image, out, cv::COLOR_BGRA2BGR);
    } else {
        out = image;
    }
    return out;
}

cv::Mat threeChannelCopy(const cv::Mat& image) {
    cv::Mat out = threeChannels(image);
    // Equal data means no conversion ran.
    if (out.data == image.data) out = image.clone();
    return out;
}

}  // namespace util
