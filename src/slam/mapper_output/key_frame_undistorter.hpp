// Key-frame images re-rendered as undistorted pinhole images. Built once per
// camera and image size: a pinhole camera with the mean focal length of the
// distorted one, scaled so that the undistorted image keeps little of the
// distorted image's empty border, its principal point at the image centre,
// and the resampling table from the distorted to the undistorted image.
#ifndef QUORVANE_SLAM_MAPPER_OUTPUT_KEY_FRAME_UNDISTORTER_HPP
#define QUORVANE_SLAM_MAPPER_OUTPUT_KEY_FRAME_UNDISTORTER_HPP

#include <memory>
#include <vector>

#include <quorvane/mapping.hpp>

namespace util {
class ImageRemap;
}

namespace slam {

class Undistorter {
public:
    // For images of width x height of `camera`, resampled bilinearly when
    // `eightBit` (one byte per channel), else by nearest pixel. A camera is
    // distorted unless it is an engine pinhole model without distortion
    // coefficients. Throws "Quorvane error: x:3401" for a size below 1 or a
    // null camera and "Quorvane error: x:3402" when the undistorted image
    // would have a non-positive focal length.
    Undistorter(std::shared_ptr<const quorvane::Camera> camera, int width, int height, bool eightBit);
    ~Undistorter();

    // `frame` itself for an undistorted camera; otherwise a new frame with
    // the undistorted camera, the resampled image and the sparse features
    // and visual markers whose points re-project (the others are dropped).
    // Throws "Quorvane error: x:3403" for an image of another size or, when
    // eight-bit, with more than one byte per channel.
    std::shared_ptr<const quorvane::mapping::Frame> undistort(
        const std::shared_ptr<const quorvane::mapping::Frame>& frame) const;

    // True when this undistorter was built for these.
    bool serves(const quorvane::Camera* camera, int width, int height) const;

    bool isDistorted() const { return distorted_; }
    bool isEightBit() const { return eightBit_; }
    // Focal-length factor of the undistorted camera (1 for an undistorted one).
    double scale() const { return scale_; }
    // Null for an undistorted camera.
    const std::shared_ptr<const quorvane::Camera>& undistortedCamera() const { return undistortedCamera_; }

private:
    void buildUndistortedCamera(double focalLength);
    void computeScale();
    void initUndistortionMap();
    // The pixel of the undistorted image showing distorted pixel `in`.
    bool reproject(const quorvane::PixelCoordinates& in, quorvane::PixelCoordinates& out) const;

    std::shared_ptr<const quorvane::Camera> undistortedCamera_;
    std::shared_ptr<const quorvane::Camera> distortedCamera_;
    std::unique_ptr<util::ImageRemap> remap_;
    bool distorted_ = false;
    double scale_ = 1.0;
    int width_;
    int height_;
    bool eightBit_;
    std::vector<float> scratch_;
};

}  // namespace slam

#endif
