/*
 * Implements the public frame set over shared aligner and undistorter caches. Each service checks
 * the frames it gets and looks up the cache entry by the address of the relevant camera. It
 * rebuilds the entry when it no longer serves the camera and sizes at hand, then hands the pixel
 * work to it. copy gives the same caches to the new set, so entries built for one set serve the
 * others.
 */
#include "slam/mapper_output/frame_set_wrapper.hpp"

#include <cmath>
#include <stdexcept>

#include <Eigen/Core>
#include <quorvane/bitmap.hpp>

#include "util/error.hpp"

namespace slam {
namespace {

// Copies a row-major 4 x 4 array entry by entry into an Eigen matrix.
Eigen::Matrix4d matrixOf(const std::array<std::array<double, 4>, 4>& rows) {
    Eigen::Matrix4d m;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) m(r, c) = rows[r][c];
    }
    return m;
}

// Makes a new Frame record copied from the old one, and a null frame stays null.
std::shared_ptr<quorvane::mapping::Frame> copyOf(const std::shared_ptr<quorvane::mapping::Frame>& frame) {
    return frame ? std::make_shared<quorvane::mapping::Frame>(*frame) : nullptr;
}

// Any format other than 16-bit grey and 32-bit float counts as 8-bit.
bool isEightBit(quorvane::ColorFormat format) {
    return format != quorvane::ColorFormat::GRAY16 && format != quorvane::ColorFormat::FLOAT32;
}

}  // namespace

FrameSetWrapper::FrameSetWrapper(bool depthAligned, std::shared_ptr<AlignerCache> aligners,
    std::shared_ptr<UndistorterCache> undistorters, const KeyFrameMotion& motion)
    : depthAligned_(depthAligned),
      aligners_(std::move(aligners)),
      undistorters_(std::move(undistorters)),
      motion_(motion) {
    if (!aligners_ || !undistorters_) throw std::invalid_argument("a frame set needs its caches");
}

std::shared_ptr<const quorvane::mapping::Frame> FrameSetWrapper::getAlignedDepthFrame(
    const std::shared_ptr<const quorvane::mapping::Frame>& target) const {
    if (!target) util::throwError("getAlignedDepthFrame called with null target");
    if (!depthFrame || !depthFrame->image) util::throwError("getAlignedDepthFrame called with null depth frame");
    if (!target->image || !target->cameraPose.camera) {
        util::throwError("getAlignedDepthFrame called with target frame without image or camera");
    }
    const quorvane::mapping::Frame& depth = *depthFrame;
    // The negated comparison also rejects a NaN scale.
    if (!depth.cameraPose.camera || !(depth.depthScale > 0.0) || !std::isfinite(depth.depthScale)) {
        util::throwError("getAlignedDepthFrame called with depth frame without camera or depth scale");
    }
    const int width = target->image->getWidth(), height = target->image->getHeight();
    const int depthWidth = depth.image->getWidth(), depthHeight = depth.image->getHeight();
    // With an aligned depth frame, the same camera and the same size there is nothing to
    // reproject, so the stored depth frame itself is returned.
    if (depthAligned_ && target->cameraPose.camera == depth.cameraPose.camera && width == depthWidth &&
        height == depthHeight) {
        return depthFrame;
    }
    const quorvane::Camera* key = target->cameraPose.camera.get();
    // operator[] inserts an empty entry on first use. The reference lets the rebuild below replace
    // the entry in the cache.
    std::shared_ptr<Aligner>& aligner = (*aligners_)[key];
    // The aligner is rebuilt also when only the depth camera or a size changed, since its rays and
    // splat radii depend on both.
    if (!aligner || !aligner->serves(depth.cameraPose.camera.get(), key, width, height, depthWidth, depthHeight)) {
        aligner = std::make_shared<Aligner>(
            depth.cameraPose.camera, target->cameraPose.camera, width, height, depthWidth, depthHeight);
    }
    // Per call: the target may belong to another key frame than the depth.
    const Eigen::Matrix4d depthToTarget = depthAligned_
        ? Eigen::Matrix4d::Identity()
        : Eigen::Matrix4d(matrixOf(target->cameraPose.getWorldToCameraMatrix()) *
              matrixOf(depth.cameraPose.getCameraToWorldMatrix()));
    return aligner->align(*target, depth, depthToTarget);
}

std::shared_ptr<const quorvane::mapping::Frame> FrameSetWrapper::getUndistortedFrame(
    const std::shared_ptr<const quorvane::mapping::Frame>& distortedFrame) const {
    if (!distortedFrame || !distortedFrame->image || !distortedFrame->cameraPose.camera) {
        util::throwError("getUndistortedFrame called with null distortedFrame");
    }
    const quorvane::Bitmap& image = *distortedFrame->image;
    const std::shared_ptr<const quorvane::Camera>& camera = distortedFrame->cameraPose.camera;
    // One undistorter per distorted camera, found by the camera's address.
    std::shared_ptr<Undistorter>& undistorter = (*undistorters_)[camera.get()];
    // A new size rebuilds the entry; the first frame's bit depth stays.
    if (!undistorter || !undistorter->serves(camera.get(), image.getWidth(), image.getHeight())) {
        // If the kept flag is eight-bit, Undistorter::undistort later throws for a frame with more
        // than one byte per channel.
        const bool eightBit = undistorter ? undistorter->isEightBit() : isEightBit(image.getColorFormat());
        undistorter = std::make_shared<Undistorter>(camera, image.getWidth(), image.getHeight(), eightBit);
    }
    return undistorter->undistort(distortedFrame);
}

std::shared_ptr<FrameSetWrapper> FrameSetWrapper::copy() const {
    // The caches are shared, not duplicated, so the new set reuses the aligners and undistorters
    // already built.
    auto result = std::make_shared<FrameSetWrapper>(depthAligned_, aligners_, undistorters_, motion_);
    result->primaryFrame = copyOf(primaryFrame);
    result->secondaryFrame = copyOf(secondaryFrame);
    result->rgbFrame = copyOf(rgbFrame);
    result->depthFrame = copyOf(depthFrame);
    return result;
}

}  // namespace slam
