// Scale pyramid of the ORB detector: a fixed set of pre-allocated 8-bit grey
// levels, each a bilinear down-scaled copy of the level above it.
#ifndef QUORVANE_SLAM_DESCRIPTORS_ORB_IMAGE_PYRAMID_HPP
#define QUORVANE_SLAM_DESCRIPTORS_ORB_IMAGE_PYRAMID_HPP

#include <cstddef>
#include <memory>

#include <opencv2/core/mat.hpp>

#include "parameters/parameters.hpp"

namespace slam {

class ImagePyramid {
public:
    virtual ~ImagePyramid() = default;
    // Copies the grey image into level 0 (resized to the image if needed) and
    // fills every further level from the one above it. Throws
    // std::out_of_range when the pyramid has no levels.
    virtual void build(const cv::Mat& image) = 0;
    virtual std::size_t levelCount() const = 0;
    // Throws std::out_of_range for i >= levelCount().
    virtual cv::Mat& level(std::size_t i) = 0;
    // One picture of all levels: level 0 with every smaller level drawn over
    // its top-left corner in turn.
    virtual void mosaic(cv::Mat& out) = 0;

    // orbLevels levels; level i is (width, height) scaled by
    // orbScaleFactor^-i, rounded to the nearest integer.
    static std::unique_ptr<ImagePyramid> build(int width, int height, const odometry::ParametersSlam& slam);
};

}  // namespace slam

#endif
