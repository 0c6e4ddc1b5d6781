// Sparse pyramidal Lucas-Kanade optical flow between two image pyramids, with
// the tracker's status codes: 1 tracked, 3 lost, 5 flowed outside the image.
//
// Not thread-safe: track() reuses internal point and status buffers (and
// updates the dynamic threshold), so one flow serves one thread at a time;
// concurrent trackers each build their own.
#ifndef QUORVANE_TRACKER_DETECTION_OPTICAL_FLOW_HPP
#define QUORVANE_TRACKER_DETECTION_OPTICAL_FLOW_HPP

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core/types.hpp>

#include "parameters/parameters.hpp"
#include "tracker/kernels/image_pyramid.hpp"
#include "tracker/records/feature.hpp"
#include "tracker/records/motion_priors.hpp"
#include "tracker/records/tracker_debug.hpp"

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
    static std::unique_ptr<OpticalFlow> build(const odometry::ParametersTracker&&) = delete;
};

// Debug types of a flow step (OpticalFlowStep::debugType).
constexpr int kDebugNone = 0;
constexpr int kDebugHomeCamera = 1;
constexpr int kDebugSecondCamera = 2;

// One flow of feature points from one frame's image into another's, as every
// tracking variant runs it: initial positions from the flow predictor (when
// useFlowPrediction is set), optionally recorded for debugging, then the
// optical flow between the two frames' pyramids. A plain record filled by the
// caller; nothing is owned.
struct OpticalFlowStep {
    const std::vector<Feature::Point>& points;  // source positions
    std::vector<Feature::Point>& flowed;        // output (and initial positions)
    const std::vector<std::int32_t>& trackIds;  // one per point
    std::vector<std::int32_t>& statuses;        // output, one per point
    const Frame* from;
    const Frame* to;
    // Handed to the predictor unchanged: (1, 0) from the previous frame set
    // of the same camera, (0, 0) between two cameras of one frame set.
    int predictorA;
    int predictorB;
    OpticalFlow& opticalFlow;
    const FlowPredictor* predictor;
    const odometry::ParametersTracker& parameters;
    // kDebugNone, kDebugHomeCamera (1) or kDebugSecondCamera (2): with
    // trackerDebugMode equal to it, the predictions are recorded in the debug
    // record's predicted-point map of camera `fromCamera` (type 1) or
    // `toCamera` (type 2).
    int debugType;
    TrackerDebug* debug;
    // VIO frame indices of `from` and `to`, naming the debug maps.
    std::size_t fromCamera;
    std::size_t toCamera;

    // Throws std::bad_function_call when a prediction is needed and the
    // predictor is null or empty, "Quorvane error: x:95" when `from` has no
    // pyramid and "Quorvane error: x:96" when `to` has none (the trackers
    // build them first), std::out_of_range when the debug map is missing.
    void run();
};

}  // namespace tracker

#endif
