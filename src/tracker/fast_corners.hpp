// FAST 9/16 corners with non-maximum suppression under a mask: the corners,
// scores and order of cv::FAST followed by OpenCV's mask filter, found by
// examining only the pixels near the mask's non-zero ones. At the AVX2
// kernel level (util/simd.hpp) the segment test and the score come from one
// vector pass over 32 pixels at a time (a corner's score is the largest
// threshold at which it still is one), which beats OpenCV's whole-image pass
// however much of the mask is open. Below it, pixels are examined one by one
// and masks that leave most of the image open go to OpenCV.
#ifndef QUORVANE_TRACKER_FAST_CORNERS_HPP
#define QUORVANE_TRACKER_FAST_CORNERS_HPP

#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace tracker {

class FastCorners {
public:
    // Corners of the 8-bit grey `image` at pixels where `mask` (8-bit, the
    // image's size; empty for none) is non-zero, in raster order, with the
    // score as response. Other image or mask types, images too narrow for a
    // vector, and thresholds outside 0..255 go to OpenCV itself.
    void detect(const cv::Mat& image, const cv::Mat& mask, int threshold, std::vector<cv::KeyPoint>& keyPoints);

private:
    // Sets open_ from the mask; returns the number of open chunks.
    void markOpenChunks(const cv::Mat& mask, int rows, int cols);
    // Chunks of row y that need examining: open in a row from y - 1 to
    // y + 1, or next to such a chunk.
    void markActiveChunks(int y);

    // Whether this detection runs the AVX2 kernels.
    bool avx2_ = false;
    // Chunks of 16 pixels: per row, bit c of word c / 64 is set where the
    // mask is open anywhere in chunk c; and the active chunks of one row.
    int chunks_ = 0;
    int words_ = 0;
    std::vector<std::uint64_t> open_;
    std::vector<std::uint64_t> active_;
    // Scores of three consecutive rows (0 where no corner), and a row of 0.
    std::vector<std::uint8_t> scores_;
    std::vector<std::uint8_t> zeros_;
};

}  // namespace tracker

#endif
