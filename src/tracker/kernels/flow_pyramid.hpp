// Optical-flow pyramids of 8-bit grey images, built exactly as
// cv::buildOpticalFlowPyramid(image, levels, Size(window, window), maxLevel,
// withDerivatives, BORDER_REFLECT_101, BORDER_CONSTANT, true) builds them:
// the same level images (5x5 Gaussian down-sampling), Scharr derivative
// images, window-sized borders, level count and reuse of the input as level
// 0, bit for bit. All of it is integer arithmetic, so the vector kernels (at
// the AVX2 kernel level, util/simd.hpp) and the portable ones agree exactly.
#ifndef QUORVANE_TRACKER_KERNELS_FLOW_PYRAMID_HPP
#define QUORVANE_TRACKER_KERNELS_FLOW_PYRAMID_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace tracker {

// Whether the derivatives of pixels [x, x + window] x [y, y + window] of a
// level of cols x rows pixels stay off its outermost pixels: there they
// follow from the level image alone, without its border, and the
// Lucas-Kanade computes them from the image instead of reading the
// derivative image.
inline bool derivativesFromImage(int x, int y, int window, int cols, int rows) {
    return x >= 1 && y >= 1 && x <= cols - 2 - window && y <= rows - 2 - window;
}

class FlowPyramidBuilder {
public:
    // Fills `levels` (image of level 0, its derivatives when asked for, image
    // of level 1, ...) and returns the index of the top level, as OpenCV's
    // builder. The levels are views of this builder's buffers, valid until
    // the next build, or the input itself as level 0 when it is a region
    // with room for the window around it. The buffers are kept, so building
    // from images of one size allocates nothing after the first time. Other
    // than 8-bit grey images, and arguments OpenCV refuses, go to OpenCV.
    // With `lazyDerivatives` the derivative images are left to compute where
    // they are read: derivativesAround and completeDerivatives fill them in
    // blocks (the same values bit for bit), each block once per build.
    int build(const cv::Mat& image, int window, int maxLevel, bool withDerivatives, std::vector<cv::Mat>& levels,
        bool lazyDerivatives = false);

    // Lazy derivatives: computes those a Lucas-Kanade window of `window`
    // pixels around each point (level 0 pixels) reads at any level. A point
    // far outside completes them all.
    void derivativesAround(const cv::Point2f* points, std::size_t count, int window) const;
    // The same for only the windows that the Lucas-Kanade reads from the
    // derivative images: those that derivativesFromImage refuses.
    void derivativesNearEdges(const cv::Point2f* points, std::size_t count, int window) const;
    // Lazy derivatives: computes all of levels firstLevel and coarser.
    void completeDerivatives(std::size_t firstLevel = 0) const;

private:
    // Derivatives are computed in blocks of one row and kBlockColumns
    // columns (one vector kernel call).
    static constexpr int kBlockColumns = 32;

    // A level with lazy derivatives: its image, the derivative image to
    // fill, and per row a bit for each block that is done.
    struct LazyLevel {
        cv::Mat image;
        cv::Mat derivative;
        int words = 0;  // 64-bit words per row
        std::vector<std::uint64_t> done;
    };

    // derivativesAround; with `edgesOnly` only for the windows near edges.
    void derivativesFor(const cv::Point2f* points, std::size_t count, int window, bool edgesOnly) const;
    // Scharr derivatives of rows [y0, y1) and columns [x0, x1).
    void derivativeRegion(const cv::Mat& source, cv::Mat& destination, int y0, int y1, int x0, int x1) const;
    // The blocks in `need` (per row as `done`; null: all) not done yet.
    void computeMissing(LazyLevel& level, const std::uint64_t* need) const;

    // Per level of the last build with lazy derivatives (empty otherwise);
    // filling in is not a change of the pyramid's content.
    mutable std::vector<LazyLevel> lazy_;
    // The blocks a derivativesAround call reads, per row.
    mutable std::vector<std::uint64_t> need_;

    // Whether this build runs the AVX2 kernels.
    bool avx2_ = false;
    // Whole buffers (level and border) per level.
    std::vector<cv::Mat> images_;
    std::vector<cv::Mat> derivatives_;
    // Per level, the derivative buffer whose border was last zeroed and the
    // region it surrounds: a rebuild into the same buffer and region leaves
    // the zeros in place (nothing writes into a level's border).
    std::vector<const std::uint8_t*> zeroedData_;
    std::vector<cv::Rect> zeroedRegion_;
    // Five rows of the horizontal pass of the down-sampling.
    std::vector<std::uint16_t> ring_;
    // Source columns of the border columns.
    std::vector<int> columns_;
};

}  // namespace tracker

#endif
