/*
 * Refines corner positions in place with OpenCV's cornerSubPix, which writes straight into the
 * caller's vector through a two-channel float view of its x, y pairs. Detected positions are saved
 * first so that a point refined outside the image can be restored. The parameters are held by
 * reference and read on every call.
 */
#include "tracker/detection/sub_pixel_adjuster.hpp"

#include <opencv2/imgproc.hpp>

namespace tracker {
namespace {

class SubPixelAdjusterImplementation : public SubPixelAdjuster {
public:
    explicit SubPixelAdjusterImplementation(const odometry::ParametersTracker& parameters) : parameters_(parameters) {}

    void adjust(const cv::Mat& image, std::vector<cv::Point2f>& points) override { adjustPoints(image, points); }
    void adjust(const cv::Mat& image, std::vector<Feature::Point>& points) override { adjustPoints(image, points); }

private:
    // P: two packed floats x, y (cv::Point2f or Feature::Point), refined in
    // place through a two-channel float view.
    template <typename P>
    void adjustPoints(const cv::Mat& image, std::vector<P>& points) {
        if (points.empty()) return;
        // before_ is reused across calls; resize keeps its capacity, so repeated calls do not
        // reallocate.
        before_.resize(points.size());
        for (std::size_t i = 0; i < points.size(); ++i) before_[i] = {points[i].x, points[i].y};
        // cornerSubPix takes this as the half side of the search window: w = 5 gives an 11 by 11
        // window.
        const int w = parameters_.subPixelWindow;
        // Size(-1, -1) asks for no dead zone at the window's centre.
        cv::cornerSubPix(image, cv::Mat(static_cast<int>(points.size()), 1, CV_32FC2, points.data()), cv::Size(w, w),
            cv::Size(-1, -1),
            cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, parameters_.subPixelIterations,
                parameters_.subPixelEpsilon));
        // A point that left the image gets its detected position back.
        for (std::size_t i = 0; i < points.size(); ++i) {
            const P& p = points[i];
            // The bounds are half-open: with 640 columns, x = 640.0 is restored but x = 639.9 is
            // kept.
            if (p.x < 0 || p.x >= image.cols || p.y < 0 || p.y >= image.rows) points[i] = {before_[i].x, before_[i].y};
        }
    }

    const odometry::ParametersTracker& parameters_;
    std::vector<cv::Point2f> before_;
};

}  // namespace

std::unique_ptr<SubPixelAdjuster> SubPixelAdjuster::build(const odometry::ParametersTracker& parameters) {
    return std::make_unique<SubPixelAdjusterImplementation>(parameters);
}

}  // namespace tracker
