/*
 * Compares, normalises and rotates 8-bit images and optical-flow pyramids. pyramidsDiffer compares
 * the second-last matrix (the coarsest image in the image, derivative layout) and level 0 through
 * bitmapsEqual. When the images differ, it can still report no difference if the current last
 * matrix is too flat. matchIntensities hands a reference's mean and deviation to
 * adjustMeanAndDeviation.
 */
#include "tracker/kernels/image_utilities.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>

#include "util/error.hpp"

namespace tracker {
namespace {

// Mean of |dx| + |dy| over a derivative level (two 16-bit signed channels).
double meanTexture(const cv::Mat& derivatives) {
    const double pixels = static_cast<double>(derivatives.rows) * derivatives.cols;
    // An empty level has texture 0 instead of dividing by zero.
    if (pixels <= 0) return 0;
    return cv::norm(derivatives, cv::NORM_L1) / pixels;
}

}  // namespace

bool pyramidsDiffer(const std::vector<cv::Mat>& previous, const std::vector<cv::Mat>& current, double tolerance,
    double minTexture, bool checkTexture) {
    if (previous.empty() || current.empty()) return true;
    // With fewer than two matrices the coarse check passes, and level 0 alone decides.
    const bool coarseEqual = previous.size() < 2 || current.size() < 2 ||
        bitmapsEqual(previous[previous.size() - 2], current[current.size() - 2], tolerance);
    if (coarseEqual && bitmapsEqual(previous[0], current[0], tolerance)) return false;
    // Too little texture in the current coarsest derivatives counts as no difference, even though
    // the images differ.
    if (checkTexture && minTexture > meanTexture(current.back())) return false;
    return true;
}

bool bitmapsEqual(const cv::Mat& a, const cv::Mat& b, double tolerance) {
    if (a.rows != b.rows || a.cols != b.cols) return false;
    // The same buffer, step and type are equal without reading any pixel.
    if (a.data == b.data && a.step == b.step && a.type() == b.type()) return true;
    // Matrices of different element types never compare equal.
    if (a.type() != b.type()) return false;
    if (tolerance <= 0) {
        cv::Mat differs;
        // reshape(1) turns channels into columns, so compare and countNonZero accept multi-channel
        // matrices.
        cv::compare(a.reshape(1), b.reshape(1), differs, cv::CMP_NE);
        return cv::countNonZero(differs) == 0;
    }
    // Mean absolute difference per pixel, summed over channels, must stay below tolerance: 10x10
    // pixels at tolerance 2 must sum under 200.
    return cv::norm(a, b, cv::NORM_L1) < static_cast<double>(a.rows) * a.cols * tolerance;
}

void matchIntensities(const cv::Mat& reference, cv::Mat& image, double blend) {
    cv::Scalar mean, deviation;
    cv::meanStdDev(reference, mean, deviation);
    // Works in place: each pixel is read before it is written.
    adjustMeanAndDeviation(image, image, mean[0], deviation[0], blend);
}

void adjustMeanAndDeviation(
    const cv::Mat& source, cv::Mat& target, double targetMean, double targetDeviation, double blend) {
    if (source.type() != CV_8UC1) util::throwError("adjustMeanAndDeviation needs a single-channel 8-bit image");
    cv::Scalar mean, deviation;
    cv::meanStdDev(source, mean, deviation);
    const double d = deviation[0];
    const double n = static_cast<double>(source.rows) * source.cols;
    const double sum = std::round(cv::sum(source)[0]);
    // gain scales the spread; g is the source mean after scaling, and offset
    // the mean the result gets.
    const double gain = d > 0 ? ((targetDeviation - d) * blend + d) / d : 1.0;
    const double g = n > 0 ? sum * gain / n : 0.0;
    const double offset = (targetMean - g) * blend + g;
    target.create(source.size(), CV_8UC1);
    for (int y = 0; y < source.rows; ++y) {
        const std::uint8_t* in = source.ptr<std::uint8_t>(y);
        std::uint8_t* out = target.ptr<std::uint8_t>(y);
        for (int x = 0; x < source.cols; ++x) {
            const double value = std::round(in[x] * gain + offset - g);
            out[x] = static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
        }
    }
}

void rotateQuarterTurns(const cv::Mat& source, cv::Mat& target, int quarterTurns) {
    // Negative turns wrap around: -1 becomes 3, counterclockwise.
    const int k = ((quarterTurns % 4) + 4) % 4;
    if (k == 0) {
        if (&source != &target) source.copyTo(target);
        return;
    }
    const int code = k == 1 ? cv::ROTATE_90_CLOCKWISE : k == 2 ? cv::ROTATE_180 : cv::ROTATE_90_COUNTERCLOCKWISE;
    // A rotation cannot write over its own input.
    if (source.data == target.data) {
        cv::Mat rotated;
        cv::rotate(source, rotated, code);
        target = rotated;
        return;
    }
    cv::rotate(source, target, code);
}

}  // namespace tracker
