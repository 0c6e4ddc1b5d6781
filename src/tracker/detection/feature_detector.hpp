// Corner detectors of the tracker: FAST (optionally with a self-adjusting
// threshold and a distance-based selection) and OpenCV's good-features-to-track
// (GFTT). Both keep new corners out of the squares around existing features
// and out of the caller's mask.
#ifndef QUORVANE_TRACKER_DETECTION_FEATURE_DETECTOR_HPP
#define QUORVANE_TRACKER_DETECTION_FEATURE_DETECTOR_HPP

#include <cstddef>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "parameters/parameters.hpp"
#include "tracker/records/feature.hpp"
#include "tracker/records/tracker_debug.hpp"

namespace util {
class Bitmap;
}

namespace tracker {

class FeatureDetector {
public:
    virtual ~FeatureDetector() = default;

    // Clears `out` and writes the positions of new corners in the 8-bit grey
    // image. With `radius` > 0 no corner lies in the square of half side
    // `radius` around an existing position. `debug` may be null.
    virtual void detect(const util::Bitmap& image, std::vector<Feature::Point>& out,
        const std::vector<Feature::Point>& existing, int radius, TrackerDebug* debug) = 0;
    // The same on a matrix (the tracker images pass their own grey matrix).
    virtual void detect(const cv::Mat& image, std::vector<Feature::Point>& out,
        const std::vector<Feature::Point>& existing, int radius, TrackerDebug* debug) = 0;
    // Draws the detector's debug picture into `out`; the detectors here draw
    // nothing.
    virtual void drawDebug(cv::Mat& out);

    // The same detection on OpenCV point lists.
    void detect(const cv::Mat& image, std::vector<cv::Point2f>& out, const std::vector<cv::Point2f>& existing,
        int radius, TrackerDebug* debug = nullptr);

    // The detector named by parameters.featureDetector, "FAST" or "GFTT"
    // (exactly); any other name throws "Quorvane error: invalid feature
    // detector <name>". `mask` (8-bit, width x height, copied; null: the whole
    // image) marks where corners may be found; `cameraIndex` places the
    // exported detection mask in the debug record. The parameter group is not
    // owned and must outlive the detector.
    static std::unique_ptr<FeatureDetector> build(int width, int height, const odometry::ParametersTracker& parameters,
        const cv::Mat* mask, std::size_t cameraIndex);
    static std::unique_ptr<FeatureDetector> build(int width, int height, const odometry::ParametersTracker&&,
        const cv::Mat* mask, std::size_t cameraIndex) = delete;
    static std::unique_ptr<FeatureDetector> buildFast(int width, int height,
        const odometry::ParametersTracker& parameters, const cv::Mat* mask, std::size_t cameraIndex);
    static std::unique_ptr<FeatureDetector> buildFast(int width, int height, const odometry::ParametersTracker&&,
        const cv::Mat* mask, std::size_t cameraIndex) = delete;
    static std::unique_ptr<FeatureDetector> buildGftt(int width, int height,
        const odometry::ParametersTracker& parameters, const cv::Mat* mask, std::size_t cameraIndex);
    static std::unique_ptr<FeatureDetector> buildGftt(int width, int height, const odometry::ParametersTracker&&,
        const cv::Mat* mask, std::size_t cameraIndex) = delete;

protected:
    explicit FeatureDetector(const odometry::ParametersTracker& parameters) : parameters_(&parameters) {}
    explicit FeatureDetector(const odometry::ParametersTracker&&) = delete;

    const odometry::ParametersTracker* parameters_;
};

}  // namespace tracker

#endif
