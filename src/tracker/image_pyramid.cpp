#include "tracker/image_pyramid.hpp"

#include <opencv2/video/tracking.hpp>

#include "util/allocator.hpp"
#include "util/bitmap.hpp"

namespace tracker {
namespace {

class CpuImagePyramid : public ImagePyramid {
public:
    const std::vector<cv::Mat>& levels() const override { return levels_; }

    void build(const cv::Mat& image, int windowSize, int maxLevel) {
        // OpenCV fills a non-empty level 0 in place, border included. A level
        // 0 that was an earlier input image (a region with room for the
        // window) is that caller's buffer: let go of it instead.
        if (levelZeroIsInput_ && !levels_.empty()) levels_[0].release();
        levelZeroIsInput_ = true;  // until known otherwise, should OpenCV throw
        cv::buildOpticalFlowPyramid(image, levels_, cv::Size(windowSize, windowSize), maxLevel, true,
            cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
        levelZeroIsInput_ = !levels_.empty() && levels_[0].datastart == image.datastart;
    }

private:
    std::vector<cv::Mat> levels_;
    bool levelZeroIsInput_ = false;
};

class CpuImagePyramidFactory : public ImagePyramid::Factory {
public:
    explicit CpuImagePyramidFactory(const odometry::ParametersTracker& parameters)
        : parameters_(&parameters), pool_("CPU image pyramid") {}

    std::shared_ptr<ImagePyramid> build(const cv::Mat& image) override {
        std::shared_ptr<CpuImagePyramid> pyramid = pool_.acquire();
        // The window and level count match the Lucas-Kanade call, so the
        // pyramid's borders fit the tracking window.
        pyramid->build(image, parameters_->opticalFlowWindowSize, parameters_->opticalFlowMaxLevel);
        return pyramid;
    }

    std::shared_ptr<ImagePyramid> build(const util::Bitmap& bitmap) override { return build(bitmap.asMat()); }

private:
    const odometry::ParametersTracker* parameters_;
    util::Allocator<CpuImagePyramid> pool_;
};

}  // namespace

std::unique_ptr<ImagePyramid::Factory> ImagePyramid::Factory::build(const odometry::ParametersTracker& parameters) {
    return std::make_unique<CpuImagePyramidFactory>(parameters);
}

}  // namespace tracker
