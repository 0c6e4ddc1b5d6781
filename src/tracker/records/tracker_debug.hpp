// The tracker's debugging output for one frame set: what the detectors, the
// optical-flow step and the stereo epipolar check record when asked to. The
// frame set's visualisation record holds one; the tracker sizes the
// per-camera lists before use.
#ifndef QUORVANE_TRACKER_RECORDS_TRACKER_DEBUG_HPP
#define QUORVANE_TRACKER_RECORDS_TRACKER_DEBUG_HPP

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "tracker/records/feature.hpp"
#include "tracker/records/mask_rect.hpp"
#include "tracker/records/track_statistics_report.hpp"

namespace tracker {

struct TrackerDebug {
    // Per camera index: predicted position of each track id.
    std::vector<std::map<std::int32_t, Feature::Point>> predictedPoints;
    // Per camera index: the mask the detector searched under (8-bit).
    std::vector<cv::Mat> detectionMasks;
    // Stereo epipolar check, three parallel lists: first pixel, second pixel
    // and the epipolar curve of the first pixel in the second image.
    std::vector<Feature::Point> epipolarFirst;
    std::vector<Feature::Point> epipolarSecond;
    std::vector<std::vector<Feature::Point>> epipolarCurves;
    // Per camera index: a picture for display (left to the display code).
    std::vector<cv::Mat> images;
    // The tracker mask rectangles, once computed.
    std::vector<MaskRect> maskRectangles;
    // Copies of the camera-0 history and of the working list after tracking.
    std::vector<Feature> previousFeatures;
    std::vector<Feature> features;
    // Where tracks start and end, when the tracker keeps track statistics.
    std::shared_ptr<TrackStatisticsReport> statisticsReport;
};

}  // namespace tracker

#endif
