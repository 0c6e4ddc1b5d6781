/*
 * Chooses a feature detector implementation from the configured name and adapts OpenCV point
 * vectors to the detectors' Feature::Point interface. The cv::Point2f overload copies the existing
 * points, calls the virtual detect, and copies the found points back out.
 */
#include "tracker/detection/feature_detector.hpp"

#include "tracker/detection/masked_feature_detector.hpp"
#include "util/error.hpp"

namespace tracker {

// By default there is nothing to draw.
void FeatureDetector::drawDebug(cv::Mat&) {}

void FeatureDetector::detect(const cv::Mat& image, std::vector<cv::Point2f>& out,
    const std::vector<cv::Point2f>& existing, int radius, TrackerDebug* debug) {
    std::vector<Feature::Point> existingPoints;
    existingPoints.reserve(existing.size());
    for (const cv::Point2f& p : existing) existingPoints.push_back({p.x, p.y});
    std::vector<Feature::Point> found;
    detect(image, found, existingPoints, radius, debug);
    // Any previous contents of out are discarded.
    out.clear();
    out.reserve(found.size());
    for (const Feature::Point& p : found) out.emplace_back(p.x, p.y);
}

std::unique_ptr<FeatureDetector> FeatureDetector::build(int width, int height,
    const odometry::ParametersTracker& parameters, const cv::Mat* mask, std::size_t cameraIndex) {
    const std::string& name = parameters.featureDetector;
    // The names are matched exactly and case-sensitively; anything other than "FAST" or "GFTT"
    // goes to throwError.
    if (name == "FAST") return buildFast(width, height, parameters, mask, cameraIndex);
    if (name == "GFTT") return buildGftt(width, height, parameters, mask, cameraIndex);
    util::throwError("invalid feature detector %s", name.c_str());
}

std::unique_ptr<FeatureDetector> FeatureDetector::buildFast(int width, int height,
    const odometry::ParametersTracker& parameters, const cv::Mat* mask, std::size_t cameraIndex) {
    return std::make_unique<CustomFastFeatureDetector>(width, height, parameters, mask, cameraIndex);
}

std::unique_ptr<FeatureDetector> FeatureDetector::buildGftt(int width, int height,
    const odometry::ParametersTracker& parameters, const cv::Mat* mask, std::size_t cameraIndex) {
    return std::make_unique<GFTTFeatureDetector>(width, height, parameters, mask, cameraIndex);
}

}  // namespace tracker
