/*
 * Implements the ORB scale pyramid with a private class whose levels are allocated once in the
 * constructor, each 1/scaleFactor the size of the one before. build refills the levels from each
 * new image, and mosaic draws them into one picture.
 */
#include "slam/descriptors/orb_image_pyramid.hpp"

#include <vector>

#include <opencv2/imgproc.hpp>

namespace slam {
namespace {

class ImagePyramidImpl : public ImagePyramid {
public:
    ImagePyramidImpl(int width, int height, int levelCount, float scaleFactor) {
        float x = 1.0f;
        for (int i = 0; i < levelCount; ++i) {
            // x is divided by the factor step by step. For 640×480 with factor 1.2, level 1 is
            // 533.3, rounded to 533, by 400.
            levels_.emplace_back(static_cast<int>(height * x + 0.5), static_cast<int>(width * x + 0.5), CV_8UC1);
            x /= scaleFactor;
        }
    }

    void build(const cv::Mat& image) override {
        // copyTo reallocates level 0 when the image size differs from it.
        image.copyTo(levels_.at(0));
        for (std::size_t i = 1; i < levels_.size(); ++i) {
            // Each level is resized from the previous level, not from level 0, and keeps its
            // preallocated size.
            cv::resize(levels_[i - 1], levels_[i], cv::Size(levels_[i].cols, levels_[i].rows), 0, 0, cv::INTER_LINEAR);
        }
    }

    std::size_t levelCount() const override { return levels_.size(); }
    cv::Mat& level(std::size_t i) override { return levels_.at(i); }

    void mosaic(cv::Mat& out) override {
        out = levels_.at(0).clone();
        for (std::size_t i = 1; i < levels_.size(); ++i) {
            // Each smaller level overwrites the top-left corner, covering the previous one.
            levels_[i].copyTo(out(cv::Rect(0, 0, levels_[i].cols, levels_[i].rows)));
        }
    }

private:
    std::vector<cv::Mat> levels_;
};

}  // namespace

std::unique_ptr<ImagePyramid> ImagePyramid::build(int width, int height, const odometry::ParametersSlam& slam) {
    return std::make_unique<ImagePyramidImpl>(width, height, slam.orbLevels, slam.orbScaleFactor);
}

}  // namespace slam
