// FAST 9/16 corners with non-maximum suppression under a mask: the corners,
// scores and order of cv::FAST followed by OpenCV's mask filter, found by
// examining only the pixels near the mask's non-zero ones. A mask that leaves
// little of the image open (the squares around existing tracks, the overlap
// of a second camera) then costs little; one that leaves most of it open goes
// to OpenCV's whole-image pass.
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
    // score as response. Other image or mask types, and thresholds outside
    // 0..255, go to OpenCV itself.
    void detect(const cv::Mat& image, const cv::Mat& mask, int threshold, std::vector<cv::KeyPoint>& keyPoints);

private:
    // False, with nothing found, when so much of the image needs examining
    // that OpenCV's whole-image pass is faster.
    bool detectMasked(const cv::Mat& image, const cv::Mat& mask, int threshold, std::vector<cv::KeyPoint>& keyPoints);

    // Per row and 16-pixel chunk: whether the mask is open anywhere there.
    std::vector<std::uint8_t> open_;
    // Per row and chunk: whether any pixel there needs the test; per row:
    // whether any does; per chunk of one row: open in it or a neighbouring row.
    std::vector<std::uint8_t> active_;
    std::vector<std::uint8_t> rowActive_;
    std::vector<std::uint8_t> vertical_;
    // Segment-test results of the current row.
    std::vector<std::uint8_t> flags_;
    // Scores of three consecutive rows (0 where no corner), and a row of 0.
    std::vector<std::uint8_t> scores_;
    std::vector<std::uint8_t> zeros_;
    // Columns of the corners inside the mask, per row of the three.
    std::vector<int> corners_[3];
};

}  // namespace tracker

#endif
