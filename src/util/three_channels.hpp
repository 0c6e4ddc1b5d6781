// Three-channel (blue-green-red) forms of an image, for pictures drawn in
// colour over it.
#ifndef QUORVANE_UTIL_THREE_CHANNELS_HPP
#define QUORVANE_UTIL_THREE_CHANNELS_HPP

#include <opencv2/core.hpp>

namespace util {

// Grey (one channel) as three equal channels, blue-green-red-alpha without
// its alpha; any other image as it is, sharing its pixels. The depth is kept.
cv::Mat threeChannels(const cv::Mat& image);

// The same, always in pixels of its own, so that drawing on it leaves the
// image alone.
cv::Mat threeChannelCopy(const cv::Mat& image);

}  // namespace util

#endif
