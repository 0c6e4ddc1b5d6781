#include "tracker/image_pyramid.hpp"

#include <opencv2/video/tracking.hpp>

#include "util/allocator.hpp"
#include "util/bitmap.hpp"

namespace tracker {
namespace {

class CpuImagePyramid : public ImagePyramid {
public:
    const std::vector<cv::Mat>& levels() const override { return levels_; }
    std::vector<cv::Mat>& mutableLevels() { return levels_; }

private:
    std::vector<cv::Mat> levels_;
};

class CpuImagePyramidFactory : public ImagePyramid::Factory {
public:
    explicit CpuImagePyramidFactory(const odometry::ParametersTracker& parameters)
        : parameters_(&parameters), pool_("CPU image pyramid") {}

    std::shared_ptr<ImagePyramid> build(const cv::Mat& image) override {
        std::shared_ptr<CpuImagePyramid> pyramid = pool_.acquire();
        const int w = parameters_->opticalFlowWindowSize;
        // The window and level count match the Lucas-Kanade call, so the
        // pyramid's borders fit the tracking window.
        cv::buildOpticalFlowPyramid(image, pyramid->mutableLevels(), cv::Size(w, w),
            parameters_->opticalFlowMaxLevel, true, cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
        return pyramid;
    }

    std::shared_ptr<ImagePyramid> build(const util::Bitmap& bitmap) override { return build(bitmap.asMat()); }

private:
    const odometry::ParametersTracker* parameters_;
    util::Allocator<CpuImagePyramid> pool_;
};

}  // namespace

std::unique_ptr<ImagePyramid::Factory> ImagePyramid::Factory::build(
    const odometry::ParametersTracker& parameters) {
    return std::make_unique<CpuImagePyramidFactory>(parameters);
}

}  // namespace tracker
