// Small image utilities: telling a new camera image from a repeated one by
// its pyramid, matrix equality under a tolerance, brightness matching, and
// rotation by quarter turns. Images are 8-bit unless said otherwise.
#ifndef QUORVANE_TRACKER_KERNELS_IMAGE_UTILITIES_HPP
#define QUORVANE_TRACKER_KERNELS_IMAGE_UTILITIES_HPP

#include <vector>

#include <opencv2/core/mat.hpp>

namespace tracker {

// Whether `current` shows another picture than `previous`. Both are image
// pyramids in cv::buildOpticalFlowPyramid's layout with derivatives (image
// and derivative levels alternate, finest first). The coarsest image levels
// are compared first, then the full images, each with bitmapsEqual and
// `tolerance`; equal pyramids do not differ. With `checkTexture`, a current
// image whose coarsest derivative level has a mean |dx| + |dy| below
// `minTexture` does not differ either (a blank picture is no news). An empty
// pyramid differs from everything; with fewer than two levels only the
// full images are compared.
bool pyramidsDiffer(const std::vector<cv::Mat>& previous, const std::vector<cv::Mat>& current, double tolerance,
    double minTexture, bool checkTexture);

// Equal size and type, and: the same pixel buffer; or, with tolerance <= 0,
// every element equal; otherwise an L1 norm of a - b below
// rows * cols * tolerance.
bool bitmapsEqual(const cv::Mat& a, const cv::Mat& b, double tolerance);

// Moves the mean and standard deviation of `image` towards those of
// `reference` (blend 0: unchanged, 1: equal), in place.
void matchIntensities(const cv::Mat& reference, cv::Mat& image, double blend);

// target = source with its mean and standard deviation moved towards
// (targetMean, targetDeviation) by `blend`, rounded half away from zero and
// clamped to 0..255. `target` may be `source`. A source without spread
// (deviation 0) only has its mean moved. Throws "Quorvane error:
// adjustMeanAndDeviation needs a single-channel 8-bit image" otherwise.
void adjustMeanAndDeviation(
    const cv::Mat& source, cv::Mat& target, double targetMean, double targetDeviation, double blend);

// `source` rotated clockwise by `quarterTurns` quarter turns (any integer;
// -1 is a counter-clockwise turn). `target` may be `source`.
void rotateQuarterTurns(const cv::Mat& source, cv::Mat& target, int quarterTurns);

}  // namespace tracker

#endif
