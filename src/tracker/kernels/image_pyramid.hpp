// Optical-flow image pyramids: the down-sampled images with their gradients
// that pyramidal Lucas-Kanade tracking reads, in cv::buildOpticalFlowPyramid's
// layout. Pyramids come from the factory's pool "CPU image pyramid" so that the
// steady state allocates no image memory.
#ifndef QUORVANE_TRACKER_KERNELS_IMAGE_PYRAMID_HPP
#define QUORVANE_TRACKER_KERNELS_IMAGE_PYRAMID_HPP

#include <cstddef>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "parameters/parameters.hpp"

namespace util {
class Bitmap;
}

namespace tracker {

class ImagePyramid {
public:
    // Finest level first; each level's image is followed by its derivative
    // image (two-channel 16-bit signed x and y gradients).
    virtual const std::vector<cv::Mat>& levels() const = 0;
    // The same levels for trackLucasKanade (lucas_kanade.hpp) from windows
    // of `window` pixels around the points (level 0 pixels): it reads the
    // derivatives of windows near a level's edges (derivativesFromImage in
    // flow_pyramid.hpp) and the coarsest level's; pyramids that compute
    // their derivatives where they are read need not compute the rest.
    virtual const std::vector<cv::Mat>& levelsAround(const cv::Point2f* points, std::size_t count, int window) const {
        static_cast<void>(points);
        static_cast<void>(count);
        static_cast<void>(window);
        return levels();
    }
    // The same levels for reading the images and only the coarsest level's
    // derivatives (the target of tracking, comparisons of frames).
    virtual const std::vector<cv::Mat>& imageLevels() const { return levels(); }
    virtual ~ImagePyramid() = default;

    class Factory;
};

class ImagePyramid::Factory {
public:
    // Takes a pyramid from the pool and fills it from the image (8-bit grey).
    // The image is reused as level 0 where OpenCV can, so it must outlive the
    // pyramid. The pyramid returns to the pool when its last holder lets go.
    // Throws the pool's capacity error when 100 pyramids are held at once.
    virtual std::shared_ptr<ImagePyramid> build(const cv::Mat& image) = 0;
    // The same from the bitmap's own matrix (no copy).
    virtual std::shared_ptr<ImagePyramid> build(const util::Bitmap& bitmap) = 0;
    virtual ~Factory() = default;

    // Window size and level count are read from `parameters` at every build;
    // the group is not owned and must outlive the factory.
    static std::unique_ptr<Factory> build(const odometry::ParametersTracker& parameters);
    static std::unique_ptr<Factory> build(const odometry::ParametersTracker&&) = delete;
};

}  // namespace tracker

#endif
