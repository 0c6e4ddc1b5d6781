// Sparse pyramidal Lucas-Kanade optical flow between two image pyramids, with
// the tracker's status codes: 1 tracked, 3 lost, 5 flowed outside the image.
//
// Not thread-safe: track() reuses internal point and status buffers (and
// updates the dynamic threshold), so one flow serves one thread at a time;
// concurrent trackers each build their own.
#ifndef QUORVANE_TRACKER_OPTICAL_FLOW_HPP
#define QUORVANE_TRACKER_OPTICAL_FLOW_HPP

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core/types.hpp>

#include "odometry/parameters/parameters.hpp"
#include "tracker/feature.hpp"
#include "tracker/image_pyramid.hpp"

namespace tracker {

class OpticalFlow {
public:
    virtual ~OpticalFlow() = default;

    // Tracks `points` of `from` into `to`. `flowed` holds the initial
    // positions when `useInitialFlow` is set (it must then have one entry per
    // point) and receives the tracked positions; `statuses` gets one code per
    // point. A `maxIterations` of 1 or more overrides the iteration limit and
    // makes this call use the window, levels and epsilon of build time;
    // otherwise the live parameters apply. Throws std::out_of_range when `to`
    // has no levels.
    virtual void track(const ImagePyramid& from, const ImagePyramid& to, const std::vector<Feature::Point>& points,
        std::vector<Feature::Point>& flowed, std::vector<std::int32_t>& statuses, bool useInitialFlow,
        int maxIterations) = 0;
    // The same for OpenCV point lists (the tracker images' form).
    virtual void track(const ImagePyramid& from, const ImagePyramid& to, const std::vector<cv::Point2f>& points,
        std::vector<cv::Point2f>& flowed, std::vector<int>& statuses, bool useInitialFlow, int maxIterations) = 0;

    // Keeps a pointer to the live parameter group (not owned, must outlive the
    // flow) and a private copy of it taken now. With dynamicMinEigenThreshold
    // set, the minimum eigenvalue threshold follows the tracked fraction.
    static std::unique_ptr<OpticalFlow> build(const odometry::ParametersTracker& parameters);
};

}  // namespace tracker

#endif
