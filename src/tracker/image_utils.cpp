/*
 * Tells whether a new pyramid holds a different image than the previous one by comparing the cheap
 * coarsest level first, then full resolution, then optionally checking the new pyramid's gradient
 * texture.
 */
#include "tracker/image_utils.hpp"

#include <cstdint>
#include <cstdlib>

#include <opencv2/core.hpp>

namespace tracker {

bool bitmapsEqual(const cv::Mat& a, const cv::Mat& b, double tolerance) {
    if (a.rows != b.rows || a.cols != b.cols) return false;
    // Equal sizes over one shared buffer mean identical pixels, so comparing is skipped.
    if (a.data == b.data) return true;
    if (tolerance <= 0) {
        cv::Mat differs;
        cv::compare(a, b, differs, cv::CMP_NE);
        return cv::sum(differs) == cv::Scalar::all(0);
    }
    // Compares the mean absolute difference per pixel against tolerance: a 10x10 pair with
    // tolerance 2 is equal when the L1 sum is under 200.
    return cv::norm(a, b, cv::NORM_L1) < a.rows * a.cols * tolerance;
}

bool pyramidsDiffer(const std::vector<cv::Mat>& previous, const std::vector<cv::Mat>& current, double tolerance,
    double minTexture, bool checkTexture) {
    // The second-to-last element is the coarsest image, since the last is its derivative level.
    const cv::Mat& coarsestPrevious = previous.at(previous.size() - 2);
    const cv::Mat& coarsestCurrent = current.at(current.size() - 2);
    if (bitmapsEqual(coarsestPrevious, coarsestCurrent, tolerance) &&
        bitmapsEqual(previous.at(0), current.at(0), tolerance)) {
        return false;
    }
    if (checkTexture) {
        const cv::Mat& derivatives = current.back();
        double sum = 0;
        for (int y = 0; y < derivatives.rows; ++y) {
            const std::int16_t* row = derivatives.ptr<std::int16_t>(y);
            // Each pixel stores an interleaved (dx, dy) pair, so a row holds 2 * cols values.
            for (int x = 0; x < 2 * derivatives.cols; ++x) sum += std::abs(row[x]);
        }
        const double mean = sum / (derivatives.rows * static_cast<double>(derivatives.cols));
        if (minTexture > mean) return false;
    }
    return true;
}

}  // namespace tracker
