// Sub-pixel refinement of freshly detected corners (OpenCV cornerSubPix). The
// trackers create one only when subPixelIterations > 0.
#ifndef QUORVANE_TRACKER_DETECTION_SUB_PIXEL_ADJUSTER_HPP
#define QUORVANE_TRACKER_DETECTION_SUB_PIXEL_ADJUSTER_HPP

#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "parameters/parameters.hpp"
#include "tracker/records/feature.hpp"

namespace tracker {

class SubPixelAdjuster {
public:
    virtual ~SubPixelAdjuster() = default;
    // Refines the points in place on the grey image; a point whose refinement
    // leaves the image keeps its position from before. Nothing for an empty
    // list.
    virtual void adjust(const cv::Mat& image, std::vector<cv::Point2f>& points) = 0;
    virtual void adjust(const cv::Mat& image, std::vector<Feature::Point>& points) = 0;

    // Reads subPixelWindow, subPixelIterations and subPixelEpsilon at every
    // call; the group is not owned and must outlive the adjuster.
    static std::unique_ptr<SubPixelAdjuster> build(const odometry::ParametersTracker& parameters);
    static std::unique_ptr<SubPixelAdjuster> build(const odometry::ParametersTracker&&) = delete;
};

}  // namespace tracker

#endif
