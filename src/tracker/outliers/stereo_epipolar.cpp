#include "tracker/outliers/stereo_epipolar.hpp"

#include <Eigen/Dense>
#include <algorithm>

#include "tracker/frames/frame.hpp"
#include "util/error.hpp"

namespace tracker {
namespace {

constexpr int kCurveSamples = 12;

Eigen::Matrix4d secondFromFirst(const EpipolarFrame& firstFrame, const EpipolarFrame& secondFrame) {
    // second_T_first = second_T_imu * imu_T_first.
    return secondFrame.camera_T_imu * firstFrame.camera_T_imu.inverse();
}

EpipolarFrame epipolarFrame(const Frame& frame) {
    if (!frame.camera) util::throwError("Frame has no camera");
    return {frame.camera.get(), frame.getImuToCamera(), frame.getWidth(), frame.getHeight()};
}

// Element i of every list belongs to one match; other lengths would read past
// the end of the shorter lists. An empty `statuses` is allowed (no statuses).
void checkMatchLists(std::size_t first, std::size_t second, std::size_t statuses, std::size_t moreStatuses) {
    if (second == first && statuses == first && moreStatuses == first) return;
    util::throwError("Epipolar check needs one entry per match in every list (%zu, %zu, %zu, %zu)", first, second,
        statuses, moreStatuses);
}

float squaredDistance(Feature::Point a, Feature::Point b) {
    const float dx = a.x - b.x;
    const float dy = a.y - b.y;
    return dx * dx + dy * dy;
}

float squaredLimit(float distance) {
    return static_cast<float>(static_cast<double>(distance) * static_cast<double>(distance));
}

// Whether p is closer than sqrt(limit) to sample k of the curve or to the
// segment from it to sample k + 1 (when there is one).
bool nearSampleOrSegment(Feature::Point p, const std::vector<Feature::Point>& curve, std::size_t k, float limit) {
    const Feature::Point a = curve[k];
    if (squaredDistance(p, a) < limit) return true;
    if (k + 1 == curve.size()) return false;
    const float dx = curve[k + 1].x - a.x;
    const float dy = curve[k + 1].y - a.y;
    // Foot of the perpendicular from p on the segment, as a fraction of it.
    const float u = ((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy);
    return u > 0 && u < 1 && squaredDistance(p, {a.x + u * dx, a.y + u * dy}) < limit;
}

// epipolarCurve, which calls `stop(curve)` after each new sample and ends
// the curve there when it returns true.
template <typename Stop>
void sampleCurve(Feature::Point pixel, const Camera& firstCamera, const Camera& secondCamera,
    const Eigen::Matrix4d& second_T_first, std::vector<Feature::Point>& curve, float minDepth, const Stop& stop) {
    curve.clear();
    curve.reserve(kCurveSamples);
    Eigen::Vector3d ray_first;
    if (!firstCamera.pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), ray_first)) return;
    float depth = std::max(0.1f, minDepth);
    Eigen::Vector2d previous(pixel.x, pixel.y);
    for (int k = 0; k < kCurveSamples; ++k, depth *= 2) {
        const Eigen::Vector3d p_second =
            second_T_first.topLeftCorner<3, 3>() * (depth * ray_first) + second_T_first.topRightCorner<3, 1>();
        Eigen::Vector2d q;
        if (!secondCamera.rayToPixel(p_second, q)) continue;
        curve.push_back({static_cast<float>(q.x()), static_cast<float>(q.y())});
        if (stop(curve)) return;
        // Samples closer than a pixel: the curve has reached the point at infinity.
        if (curve.size() >= 2 && (q - previous).squaredNorm() < 1.0) return;
        previous = q;
    }
}

// epipolarCurve followed by nearCurve, the same answer: the check of each
// sample and of the segment up to it runs as the sample arrives, and the
// samples after the first near one are not computed.
bool nearOwnCurve(Feature::Point pixel, Feature::Point p, const Camera& firstCamera, const Camera& secondCamera,
    const Eigen::Matrix4d& second_T_first, std::vector<Feature::Point>& curve, float minDepth, float distance) {
    const float limit = squaredLimit(distance);
    bool near = false;
    sampleCurve(pixel, firstCamera, secondCamera, second_T_first, curve, minDepth,
        [&](const std::vector<Feature::Point>& samples) {
            const std::size_t k = samples.size() - 1;
            near =
                nearSampleOrSegment(p, samples, k, limit) || (k > 0 && nearSampleOrSegment(p, samples, k - 1, limit));
            return near;
        });
    return near;
}

}  // namespace

void epipolarCurve(Feature::Point pixel, const Camera& firstCamera, const Camera& secondCamera,
    const Eigen::Matrix4d& second_T_first, std::vector<Feature::Point>& curve, float minDepth) {
    sampleCurve(pixel, firstCamera, secondCamera, second_T_first, curve, minDepth,
        [](const std::vector<Feature::Point>&) { return false; });
}

bool nearCurve(Feature::Point p, const std::vector<Feature::Point>& curve, float distance) {
    const float limit = squaredLimit(distance);
    for (std::size_t k = curve.size(); k-- > 0;) {
        if (nearSampleOrSegment(p, curve, k, limit)) return true;
    }
    return false;
}

void checkStereoEpipolar(const std::vector<Feature::Point>& first, const std::vector<Feature::Point>& second,
    const EpipolarFrame& firstFrame, const EpipolarFrame& secondFrame, std::vector<std::int32_t>& firstStatus,
    std::vector<std::int32_t>& secondStatus, std::vector<Feature::Point>& scratch,
    const odometry::Parameters& parameters, bool keepFirst, TrackerDebug* debug) {
    const float threshold = parameters.tracker.stereoEpipolarThreshold;
    if (threshold <= 0) return;
    checkMatchLists(first.size(), second.size(), firstStatus.size(), secondStatus.size());
    const Eigen::Matrix4d second_T_first = secondFromFirst(firstFrame, secondFrame);
    // The threshold is given for a 720-pixel image.
    const float limit =
        static_cast<float>(std::min(firstFrame.width, firstFrame.height) * static_cast<double>(threshold) / 720.0);
    const float minDepth = static_cast<float>(parameters.odometry.minVisualPointDistance);
    for (std::size_t i = 0; i < first.size(); ++i) {
        if (!Feature::isValid(firstStatus[i]) || !Feature::isValid(secondStatus[i])) continue;
        // A failed match has its whole curve in scratch.
        if (nearOwnCurve(first[i], second[i], *firstFrame.camera, *secondFrame.camera, second_T_first, scratch,
                minDepth, limit)) {
            continue;
        }
        if (debug && parameters.tracker.epipolarDebugMode == 3) {
            debug->epipolarFirst.push_back(first[i]);
            debug->epipolarSecond.push_back(second[i]);
            debug->epipolarCurves.push_back(scratch);
        }
        secondStatus[i] = Feature::EPIPOLAR_FAILED;
        if (!keepFirst) firstStatus[i] = Feature::EPIPOLAR_FAILED;
    }
}

void exportEpipolarCurves(const std::vector<Feature::Point>& first, const std::vector<Feature::Point>& second,
    const EpipolarFrame& firstFrame, const EpipolarFrame& secondFrame, const std::vector<std::int32_t>& statuses,
    TrackerDebug& debug, float minDepth) {
    const std::size_t statusCount = statuses.empty() ? first.size() : statuses.size();
    checkMatchLists(first.size(), second.size(), statusCount, statusCount);
    debug.epipolarFirst.clear();
    debug.epipolarSecond.clear();
    debug.epipolarCurves.clear();
    const Eigen::Matrix4d second_T_first = secondFromFirst(firstFrame, secondFrame);
    std::vector<Feature::Point> curve;
    for (std::size_t i = 0; i < first.size(); ++i) {
        if (!statuses.empty() && !Feature::isValid(statuses[i])) continue;
        epipolarCurve(first[i], *firstFrame.camera, *secondFrame.camera, second_T_first, curve, minDepth);
        debug.epipolarFirst.push_back(first[i]);
        debug.epipolarSecond.push_back(second[i]);
        debug.epipolarCurves.push_back(curve);
    }
}

void checkStereoEpipolar(const std::vector<Feature::Point>& first, const std::vector<Feature::Point>& second,
    const Frame& firstFrame, const Frame& secondFrame, std::vector<std::int32_t>& firstStatus,
    std::vector<std::int32_t>& secondStatus, std::vector<Feature::Point>& scratch,
    const odometry::Parameters& parameters, bool keepFirst, TrackerDebug* debug) {
    if (parameters.tracker.stereoEpipolarThreshold <= 0) return;
    checkStereoEpipolar(first, second, epipolarFrame(firstFrame), epipolarFrame(secondFrame), firstStatus, secondStatus,
        scratch, parameters, keepFirst, debug);
}

void exportEpipolarCurves(const std::vector<Feature::Point>& first, const std::vector<Feature::Point>& second,
    const Frame& firstFrame, const Frame& secondFrame, const std::vector<std::int32_t>& statuses, TrackerDebug& debug,
    float minDepth) {
    exportEpipolarCurves(
        first, second, epipolarFrame(firstFrame), epipolarFrame(secondFrame), statuses, debug, minDepth);
}

}  // namespace tracker
