/*
 * Turns a rectified stereo pair into block-matching depth. attachStereoDepth checks the pair,
 * builds the StereoDisparity matcher from the first accepted pair, computes the disparity bitmap
 * and gives it to a depth frame taken from the pool, with the matcher as the provider of its pixel
 * queries. That depth frame is then stored in the left frame. The factory owns both the matcher
 * and the pool, so every depth frame it hands out depends on the factory.
 */
#include "tracker/frames/depth_frame_factory.hpp"

#include "tracker/frames/depth_frame.hpp"
#include "tracker/frames/frame.hpp"
#include "tracker/kernels/stereo_disparity.hpp"
#include "util/allocator.hpp"

namespace tracker {
namespace {

class DepthFrameFactoryImpl final : public DepthFrameFactory {
public:
    explicit DepthFrameFactoryImpl(const odometry::Parameters& parameters)
        : pool_([&parameters] { return DepthFrame::build(parameters); }, "depth frame", 0) {}

    void attachStereoDepth(std::vector<Frame*> frames) override {
        if (!isStereoPair(frames)) return;
        Frame& left = *frames[0];
        Frame& right = *frames[1];
        const int width = left.bitmap->getWidth();
        const int height = left.bitmap->getHeight();
        // Built only once, from the first pair's size and matrix; later pairs reuse it as it is.
        if (!matcher_) matcher_ = StereoDisparity::build(width, height, left.disparityToDepth);
        std::shared_ptr<util::Bitmap> disparity = matcher_->compute(*left.bitmap, *right.bitmap);
        std::shared_ptr<DepthFrame> depthFrame = pool_.acquire();
        left.depthFrame = depthFrame;
        const Eigen::Matrix4d leftT = left.getImuToCamera();
        const Eigen::Matrix4d rightT = right.getImuToCamera();
        // Disparity depth uses scale 1 and counts as aligned, and the left camera serves as both
        // the image camera and the depth camera. The right frame's transform is passed as the
        // depth transform.
        depthFrame->reset(width, height, 1.0, true, left.camera, left.camera, &leftT, &rightT);
        depthFrame->setDepth(std::move(disparity), matcher_.get());
    }

private:
    static bool isStereoPair(const std::vector<Frame*>& frames) {
        if (frames.size() < 2 || frames[0] == nullptr || frames[1] == nullptr) return false;
        const Frame& left = *frames[0];
        const Frame& right = *frames[1];
        if (left.depthFrame || !left.bitmap || !right.bitmap) return false;
        if (left.isDepthFrame() || right.isDepthFrame()) return false;
        // isZero(0.0) accepts only exact zeros, so any non-zero entry, such as the one the
        // rectifier writes, enables the pair.
        return !left.disparityToDepth.isZero(0.0);
    }

    std::unique_ptr<StereoDisparity> matcher_;
    util::Allocator<DepthFrame> pool_;
};

}  // namespace

DepthFrameFactory::~DepthFrameFactory() = default;

std::unique_ptr<DepthFrameFactory> DepthFrameFactory::build(const odometry::Parameters& parameters) {
    return std::make_unique<DepthFrameFactoryImpl>(parameters);
}

}  // namespace tracker
