// A smooth, seeded test pattern: bilinear resampling of it differs from
// OpenCV's (which quantises positions to 1/32 pixel) by far less than a grey
// level, so remapping results can be compared within one level.
#ifndef QUORVANE_TESTS_COMMON_SMOOTH_IMAGE_HPP
#define QUORVANE_TESTS_COMMON_SMOOTH_IMAGE_HPP

#include <cmath>
#include <cstdint>
#include <random>

#include <opencv2/core.hpp>

namespace test {

inline cv::Mat smoothImage(int width, int height, int channels, unsigned seed = 11) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> phase(0, 6.28);
    cv::Mat image(height, width, CV_8UC(channels));
    for (int c = 0; c < channels; ++c) {
        const double a = phase(rng), b = phase(rng);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const double v = 127.5 + 60 * std::sin(x / 13.0 + a) + 60 * std::cos(y / 17.0 + x / 29.0 + b);
                image.ptr<std::uint8_t>(y)[x * channels + c] = cv::saturate_cast<std::uint8_t>(v);
            }
        }
    }
    return image;
}

}  // namespace test

#endif
