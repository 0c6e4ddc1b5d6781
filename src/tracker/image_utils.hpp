// Comparison of two optical-flow image pyramids, which tells a new camera
// image from a repeated one.
#ifndef QUORVANE_TRACKER_IMAGE_UTILS_HPP
#define QUORVANE_TRACKER_IMAGE_UTILS_HPP

#include <vector>

#include <opencv2/core/mat.hpp>

namespace tracker {

// Pyramids in cv::buildOpticalFlowPyramid's layout with derivatives: image
// and derivative levels alternate, finest first. False when the coarsest
// images and then the full images are equal under `tolerance`, or when
// `checkTexture` is set and the coarsest derivative level of `current` has a
// mean |dx| + |dy| below `minTexture`.
bool pyramidsDiffer(const std::vector<cv::Mat>& previous, const std::vector<cv::Mat>& current, double tolerance,
    double minTexture, bool checkTexture);

// Same size and either the same pixels (tolerance <= 0) or an L1 difference
// below rows * cols * tolerance. Matrices sharing one buffer are equal.
bool bitmapsEqual(const cv::Mat& a, const cv::Mat& b, double tolerance);

}  // namespace tracker

#endif
