// Dense stereo disparity by block matching (cv::StereoBM) on a rectified pair,
// and the points and distances it implies through the disparity-to-depth
// matrix Q of the rectifier.
//
// Disparity images hold OpenCV's block-matching output: 16-bit signed values
// in units of 1/16 pixel, indexed [row][column] of the left image.
#ifndef QUORVANE_TRACKER_KERNELS_STEREO_DISPARITY_HPP
#define QUORVANE_TRACKER_KERNELS_STEREO_DISPARITY_HPP

#include <memory>

#include <Eigen/Core>

#include "util/engine_bitmap.hpp"

namespace tracker {

class StereoDisparity {
public:
    virtual ~StereoDisparity() = default;

    // A new RGBA (four 8-bit channels) bitmap of the disparity size, for the
    // pictures below.
    virtual std::unique_ptr<util::Bitmap> createVisualization() const = 0;
    // Disparity of the rectified 8-bit grey pair, in a bitmap from the pool
    // "disparity image factory". The matcher is created on the first call.
    // Not safe to call from two threads at once.
    virtual std::shared_ptr<util::Bitmap> compute(const util::Bitmap& left, const util::Bitmap& right) = 0;
    // Distance of the point seen at the pixel (truncated to integers) from
    // the first camera, or -1 when there is none.
    virtual float getDistance(const util::Bitmap& disparity, const Eigen::Vector2f& pixel) const = 0;
    // The point seen at the pixel, in the first input camera's frame, and its
    // squared distance; -1 (point not written) outside the image, for a
    // disparity below one pixel or a point not in front of the cameras.
    virtual float getPoint(
        const util::Bitmap& disparity, const Eigen::Vector2f& pixel, Eigen::Vector3f& point) const = 0;
    // Colour-coded disparity and depth pictures into `out` (resized to RGBA of
    // the disparity size when it differs). Grey (170, 170, 170) where there is
    // none, red (bytes 0, 0, 255) below one pixel or one metre.
    virtual void visualizeDisparity(const util::Bitmap& disparity, util::Bitmap& out) const = 0;
    virtual void visualizeDepth(const util::Bitmap& disparity, util::Bitmap& out) const = 0;

    // `width`, `height`: size of the rectified images; `Q` from
    // StereoRectifier::getDisparityToDepth. The disparity range is a tenth of
    // the width rounded up to a multiple of 32.
    static std::unique_ptr<StereoDisparity> build(int width, int height, const Eigen::Matrix4d& Q);
};

}  // namespace tracker

#endif
