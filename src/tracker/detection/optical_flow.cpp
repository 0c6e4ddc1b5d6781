/*
 * Implements the tracker's optical flow for both point types through one template path. Each call
 * takes its window, levels, iterations and epsilon from the live parameters or the private
 * build-time copy. It runs the own Lucas-Kanade kernel when that supports the pyramids and
 * settings, and OpenCV's pyramidal flow otherwise. It then turns the found flags and image bounds
 * into status codes. A dynamic minimum eigenvalue threshold, when built, feeds every call and is
 * updated after it. OpticalFlowStep::run asks the predictor for initial positions, records them
 * for debugging and flows with the live settings.
 */
#include "tracker/detection/optical_flow.hpp"

#include <functional>
#include <stdexcept>

#include <opencv2/video/tracking.hpp>

#include "tracker/detection/dynamic_threshold.hpp"
#include "tracker/frames/frame.hpp"
#include "tracker/kernels/lucas_kanade.hpp"
#include "util/error.hpp"

namespace tracker {
namespace {

// pointMat views Feature::Point lists as two-float rows, which is only sound if both types have
// the same size.
static_assert(sizeof(Feature::Point) == sizeof(cv::Point2f), "both point types are two packed floats");

struct FlowSettings {
    int windowSize;
    int maxLevel;
    int maxIterations;
    double epsilon;
    double minEigenThreshold;
};

// Two-channel float views of point lists, the layout calcOpticalFlowPyrLK reads
// and writes. The const view is only ever passed as an input array.
template <typename P>
cv::Mat pointMat(std::vector<P>& points) {
    // Wraps the vector's storage without copying; the view goes stale once the vector reallocates.
    return cv::Mat(static_cast<int>(points.size()), 1, CV_32FC2, points.data());
}

template <typename P>
const cv::Mat constPointMat(const std::vector<P>& points) {
    return cv::Mat(static_cast<int>(points.size()), 1, CV_32FC2, const_cast<P*>(points.data()));
}

class OpenCvOpticalFlow : public OpticalFlow {
public:
    explicit OpenCvOpticalFlow(const odometry::ParametersTracker& parameters)
        : live_(&parameters), buildTimeCopy_(parameters) {
        if (parameters.dynamicMinEigenThreshold) minEigen_ = DynamicThreshold::buildForOpticalFlow(parameters);
    }

    void track(const ImagePyramid& from, const ImagePyramid& to, const std::vector<Feature::Point>& points,
        std::vector<Feature::Point>& flowed, std::vector<std::int32_t>& statuses, bool useInitialFlow,
        int maxIterations) override {
        trackPoints(from, to, points, flowed, statuses, useInitialFlow, maxIterations);
    }

    void track(const ImagePyramid& from, const ImagePyramid& to, const std::vector<cv::Point2f>& points,
        std::vector<cv::Point2f>& flowed, std::vector<int>& statuses, bool useInitialFlow, int maxIterations) override {
        trackPoints(from, to, points, flowed, statuses, useInitialFlow, maxIterations);
    }

private:
    template <typename P, typename S>
    void trackPoints(const ImagePyramid& from, const ImagePyramid& to, const std::vector<P>& points,
        std::vector<P>& flowed, std::vector<S>& statuses, bool useInitialFlow, int maxIterations) {
        FlowSettings settings = currentSettings(maxIterations);
        runCore(from, to, points, flowed, statuses, useInitialFlow, settings);
        // Skipped on empty input, which would divide by zero. Only TRACKED counts, so 80 tracked
        // of 100 gives 0.8 and points flowed outside count as failures. This call's settings were
        // read before, so the new threshold applies from the next call.
        if (minEigen_ && !statuses.empty()) {
            std::size_t tracked = 0;
            for (S s : statuses) tracked += s == Feature::TRACKED;
            minEigen_->update(static_cast<float>(tracked) / static_cast<float>(statuses.size()));
        }
    }

    FlowSettings currentSettings(int maxIterations) {
        const odometry::ParametersTracker* p = live_;
        if (maxIterations >= 1) {
            // The override sticks in the private copy, and the other settings
            // come from build time too.
            buildTimeCopy_.opticalFlowMaxIterations = maxIterations;
            p = &buildTimeCopy_;
        }
        // The eigenvalue threshold always comes from the dynamic threshold or the live parameters,
        // even when the other settings come from the copy.
        const double minEigen =
            minEigen_ ? static_cast<double>(minEigen_->value()) : live_->opticalFlowMinEigenThreshold;
        return {p->opticalFlowWindowSize, p->opticalFlowMaxLevel, p->opticalFlowMaxIterations, p->opticalFlowEpsilon,
            minEigen};
    }

    template <typename P, typename S>
    // Our Lucas-Kanade reads the source pyramid's derivatives only in the
    // windows around the points, and the target's images.
    void runCore(const ImagePyramid& from, const ImagePyramid& to, const std::vector<P>& points, std::vector<P>& flowed,
        std::vector<S>& statuses, bool useInitialFlow, const FlowSettings& s) {
        const std::vector<cv::Mat>& toLevels = to.imageLevels();
        // Thrown before any output is written, so the outputs are unchanged on this error.
        if (toLevels.empty()) throw std::out_of_range("target pyramid has no levels");
        const int width = toLevels[0].cols;
        const int height = toLevels[0].rows;
        const std::size_t n = points.size();
        statuses.assign(n, Feature::LOST);
        found_.assign(n, 0);
        errors_.clear();
        // Returns before the initial-position check, so an empty point list never errors, whatever
        // flowed holds.
        if (n == 0) {
            flowed.clear();
            return;
        }
        // Without initial flow OpenCV writes every entry; sizing the list first
        // lets it write into our storage instead of reallocating a header.
        if (!useInitialFlow) flowed.resize(n);
        const LucasKanadeSettings settings{
            s.windowSize, s.maxLevel, s.maxIterations, s.epsilon, useInitialFlow, s.minEigenThreshold};
        // A wrong number of initial positions is OpenCV's error to report.
        const bool initialFits = !useInitialFlow || flowed.size() == n;
        if (initialFits && lucasKanadeSupports(from.imageLevels(), toLevels, settings)) {
            sources_.resize(n);
            targets_.resize(n);
            // The own kernel works on cv::Point2f buffers, so both point types are copied in and
            // back; with useInitialFlow the targets start from the given positions.
            for (std::size_t i = 0; i < n; ++i) {
                sources_[i] = {points[i].x, points[i].y};
                targets_[i] = {flowed[i].x, flowed[i].y};
            }
            const std::vector<cv::Mat>& fromLevels = from.levelsAround(sources_.data(), n, settings.windowSize);
            trackLucasKanade(fromLevels, toLevels, sources_.data(), targets_.data(), found_.data(), n, settings);
            for (std::size_t i = 0; i < n; ++i) flowed[i] = {targets_[i].x, targets_[i].y};
        } else {
            openCvCore(from.levels(), to.levels(), points, flowed, useInitialFlow, s);
        }
        // Bounds override the found flag: with width 640, x = 639.5 stays in, while x = 640 or x =
        // -0.1 gives FLOWED_OUTSIDE even when tracking succeeded.
        for (std::size_t i = 0; i < n; ++i) {
            statuses[i] = found_[i] ? Feature::TRACKED : Feature::LOST;
            const P& q = flowed[i];
            if (q.x < 0 || q.x >= width || q.y < 0 || q.y >= height) statuses[i] = Feature::FLOWED_OUTSIDE;
        }
    }

    template <typename P>
    void openCvCore(const std::vector<cv::Mat>& fromLevels, const std::vector<cv::Mat>& toLevels,
        const std::vector<P>& points, std::vector<P>& flowed, bool useInitialFlow, const FlowSettings& s) {
        // flowed already holds n entries, so OpenCV writes through this view into its storage.
        // Iterations stop at maxIterations or once the step falls below epsilon, and errors_ is
        // filled but not read afterwards.
        cv::Mat flowedMat = pointMat(flowed);
        cv::calcOpticalFlowPyrLK(fromLevels, toLevels, constPointMat(points), flowedMat, found_, errors_,
            cv::Size(s.windowSize, s.windowSize), s.maxLevel,
            cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, s.maxIterations, s.epsilon),
            useInitialFlow ? cv::OPTFLOW_USE_INITIAL_FLOW : 0, s.minEigenThreshold);
    }

    std::vector<float> errors_;
    std::vector<std::uint8_t> found_;
    std::vector<cv::Point2f> sources_;
    std::vector<cv::Point2f> targets_;
    std::unique_ptr<DynamicThreshold> minEigen_;
    const odometry::ParametersTracker* live_;
    odometry::ParametersTracker buildTimeCopy_;
};

}  // namespace

std::unique_ptr<OpticalFlow> OpticalFlow::build(const odometry::ParametersTracker& parameters) {
    return std::make_unique<OpenCvOpticalFlow>(parameters);
}

void OpticalFlowStep::run() {
    const bool predict = parameters.useFlowPrediction;
    // The predictor writes the initial positions into flowed before the pyramids are checked, so
    // it runs even when the flow then throws for a missing pyramid.
    if (predict) {
        if (predictor == nullptr) throw std::bad_function_call();
        (*predictor)(points, trackIds, from, to, predictorA, predictorB, flowed);
        const int mode = parameters.trackerDebugMode;
        // Recording needs trackerDebugMode to equal debugType. flowed.at throws when flowed is
        // shorter than trackIds, and a repeated id keeps its last position.
        if (debug != nullptr &&
            ((mode == 1 && debugType == kDebugHomeCamera) || (mode == 2 && debugType == kDebugSecondCamera))) {
            std::map<std::int32_t, Feature::Point>& predicted =
                debug->predictedPoints.at(debugType == kDebugHomeCamera ? fromCamera : toCamera);
            for (std::size_t i = 0; i < trackIds.size(); ++i) predicted[trackIds[i]] = flowed.at(i);
        }
    }
    if (from == nullptr || !from->imagePyramid) util::throwCheckFailure(95);
    if (to == nullptr || !to->imagePyramid) util::throwCheckFailure(96);
    // useInitialFlow follows the prediction, and -1 iterations makes track use the live parameters
    // throughout.
    opticalFlow.track(*from->imagePyramid, *to->imagePyramid, points, flowed, statuses, predict, -1);
}

}  // namespace tracker
