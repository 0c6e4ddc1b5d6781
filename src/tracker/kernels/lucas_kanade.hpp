// Sparse pyramidal Lucas-Kanade for 8-bit grey pyramids with derivatives in
// cv::buildOpticalFlowPyramid's layout: the same positions and found flags as
// cv::calcOpticalFlowPyrLK (OpenCV 4 on x86-64, bit for bit), computed with
// wider vectors and with exact integer sums where the floating-point sums are
// known to be exact.
#ifndef QUORVANE_TRACKER_KERNELS_LUCAS_KANADE_HPP
#define QUORVANE_TRACKER_KERNELS_LUCAS_KANADE_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace tracker {

struct LucasKanadeSettings {
    int windowSize;
    int maxLevel;
    int maxIterations;
    double epsilon;
    bool useInitialFlow;
    double minEigenThreshold;
};

// True when this implementation handles pyramids of this layout and
// settings, which it does at the AVX2 kernel level (util/simd.hpp) only;
// otherwise the caller uses OpenCV's.
bool lucasKanadeSupports(
    const std::vector<cv::Mat>& from, const std::vector<cv::Mat>& to, const LucasKanadeSettings& settings);

// Moves `count` points of `from` into `to`: `flowed` holds the initial
// positions when useInitialFlow is set and receives the results; found[i]
// is 1 where tracked, 0 where lost. Only for layouts that
// lucasKanadeSupports accepts.
void trackLucasKanade(const std::vector<cv::Mat>& from, const std::vector<cv::Mat>& to, const cv::Point2f* points,
    cv::Point2f* flowed, std::uint8_t* found, std::size_t count, const LucasKanadeSettings& settings);

}  // namespace tracker

#endif
