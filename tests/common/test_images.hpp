// Real and synthetic images shared by the image tests of several suites.
#ifndef QUORVANE_TESTS_COMMON_TEST_IMAGES_HPP
#define QUORVANE_TESTS_COMMON_TEST_IMAGES_HPP

#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/test_data.hpp"

namespace test {

// OpenCV's sample images (Debian package opencv-doc); tests that read them
// check with QUORVANE_REQUIRE_TEST_DATA.
inline std::string openCvSample(const std::string& name) { return "/usr/share/doc/opencv-doc/examples/data/" + name; }

// The sample as 8-bit grey; empty when the file is missing.
inline cv::Mat greySample(const std::string& name) { return cv::imread(openCvSample(name), cv::IMREAD_GRAYSCALE); }

// Smooth random texture with corners everywhere, fixed seed.
inline cv::Mat texture(int width, int height, unsigned seed = 7) {
    cv::RNG rng(seed);
    cv::Mat noise(height / 4 + 1, width / 4 + 1, CV_8UC1);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat image;
    cv::resize(noise, image, cv::Size(width, height), 0, 0, cv::INTER_CUBIC);
    cv::GaussianBlur(image, image, cv::Size(3, 3), 0.8);
    return image;
}

// Uniform 8-bit noise, every value equally likely, from `seed`.
inline cv::Mat noise(int width, int height, unsigned seed) {
    cv::Mat image(height, width, CV_8UC1);
    cv::RNG(seed).fill(image, cv::RNG::UNIFORM, 0, 256);
    return image;
}

// `image` moved by (dx, dy) pixels, borders replicated.
inline cv::Mat shifted(const cv::Mat& image, double dx, double dy) {
    const cv::Matx23d M(1, 0, dx, 0, 1, dy);
    cv::Mat out;
    cv::warpAffine(image, out, M, image.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return out;
}

}  // namespace test

#endif
