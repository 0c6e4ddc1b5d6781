// FAST 9/16 corners with non-maximum suppression under a mask: the corners,
// scores and order of cv::FAST followed by OpenCV's mask filter, found by
// examining only the pixels near the mask's non-zero ones. At the AVX2
// kernel level (util/simd.hpp) the segment test and the score come from one
// vector pass over 32 pixels at a time (a corner's score is the largest
// threshold at which it still is one), which beats OpenCV's whole-image pass
// however much of the mask is open. Below it, pixels are examined one by one
// and masks that leave most of the image open go to OpenCV.
#ifndef QUORVANE_TRACKER_KERNELS_FAST_CORNERS_HPP
#define QUORVANE_TRACKER_KERNELS_FAST_CORNERS_HPP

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

    // Per mask row y, the columns [first[y], end[y]) outside which the mask
    // equals the one of the previous detect call (first >= end: all of it).
    struct MaskChanges {
        const int* first;
        const int* end;
    };
    // The same for a mask that differs from the previous call's (the same
    // matrix, changed in place) only in `changes`: the chunk map of the
    // other pixels is kept from that call.
    void detect(const cv::Mat& image, const cv::Mat& mask, int threshold, std::vector<cv::KeyPoint>& keyPoints,
        const MaskChanges& changes);

private:
    // detect, with the mask's changes when known (null: none known).
    void detectWith(const cv::Mat& image, const cv::Mat& mask, int threshold, std::vector<cv::KeyPoint>& keyPoints,
        const MaskChanges* changes);
    // Sets open_ from the mask: from scratch, or only in the changed spans
    // when the map is of this mask matrix.
    void markOpenChunks(const cv::Mat& mask, int rows, int cols, const MaskChanges* changes);
    // Chunks [c0, c1) of row y of open_ from the mask row `m`.
    void markRowChunks(const std::uint8_t* m, int cols, int c0, int c1, std::uint64_t* bits) const;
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
    // The mask matrix open_ was made from (null: none), for the kept map.
    const std::uint8_t* openData_ = nullptr;
    std::size_t openStep_ = 0;
    int openRows_ = 0;
    int openCols_ = 0;
    std::vector<std::uint64_t> active_;
    // Scores of three consecutive rows (0 where no corner), and a row of 0.
    std::vector<std::uint8_t> scores_;
    std::vector<std::uint8_t> zeros_;
};

}  // namespace tracker

#endif
