// Images of RGB-D frames: the colour image prepared by the plain image
// factory (grey conversion, undistortion) with the depth image in its depth
// frame, and a second image that stands for the depth camera and tracks by
// projecting the primary's depth.
#ifndef QUORVANE_TRACKER_SOURCES_RGBD_IMAGE_HPP
#define QUORVANE_TRACKER_SOURCES_RGBD_IMAGE_HPP

#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "tracker/frames/image.hpp"

namespace tracker {

class Image::RGBDFactory {
public:
    // (colour image with the depth, depth-camera image). `depthCamera` may be
    // empty: the depth is then aligned to the colour image and the colour
    // camera stands in for the depth camera. The depth bitmap is copied.
    virtual std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> makeRgbdImages(
        std::shared_ptr<const Camera> colorCamera, const util::Bitmap& color, std::shared_ptr<const Camera> depthCamera,
        const util::Bitmap& depth, double depthScale, const std::vector<Eigen::Matrix4d>& imuToCameras) = 0;
    virtual ~RGBDFactory() = default;

    // The shared data is made here from `imuToCameras` (colour camera first);
    // the transforms given to makeRgbdImages are used only by the plain
    // factory's first call. `parameters` is not owned and must outlive the
    // factory and its images.
    static std::unique_ptr<RGBDFactory> build(
        const odometry::Parameters& parameters, const std::vector<Eigen::Matrix4d>& imuToCameras);
};

}  // namespace tracker

#endif
