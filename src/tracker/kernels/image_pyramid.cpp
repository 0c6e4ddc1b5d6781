#include "tracker/kernels/image_pyramid.hpp"

#include <cstddef>
#include <mutex>

#include "tracker/kernels/flow_pyramid.hpp"
#include "util/allocator.hpp"
#include "util/engine_bitmap.hpp"

namespace tracker {
namespace {

class CpuImagePyramid : public ImagePyramid {
public:
    const std::vector<cv::Mat>& levels() const override {
        const std::lock_guard<std::mutex> lock(mutex_);
        builder_.completeDerivatives();
        return levels_;
    }

    const std::vector<cv::Mat>& levelsAround(const cv::Point2f* points, std::size_t count, int window) const override {
        const std::lock_guard<std::mutex> lock(mutex_);
        builder_.derivativesNearEdges(points, count, window);
        builder_.completeDerivatives(levelCount() - 1);
        return levels_;
    }

    const std::vector<cv::Mat>& imageLevels() const override {
        const std::lock_guard<std::mutex> lock(mutex_);
        builder_.completeDerivatives(levelCount() - 1);
        return levels_;
    }

    // The levels of cv::buildOpticalFlowPyramid(image, levels, Size(w, w),
    // maxLevel, true, BORDER_REFLECT_101, BORDER_CONSTANT, true), from the
    // own builder (same matrices bit for bit, its buffers kept between
    // builds). The derivative images are computed where they are first
    // read: a frame tracks from only a few hundred windows.
    void build(const cv::Mat& image, int windowSize, int maxLevel) {
        const std::lock_guard<std::mutex> lock(mutex_);
        builder_.build(image, windowSize, maxLevel, true, levels_, true);
    }

private:
    std::size_t levelCount() const { return levels_.size() / 2; }

    // Guards the filling in of derivatives by concurrent readers.
    mutable std::mutex mutex_;
    FlowPyramidBuilder builder_;
    std::vector<cv::Mat> levels_;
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
