// The detectors behind tracker::FeatureDetector. The masked base blanks the
// squares around existing features in a copy of the caller's mask before
// detecting, so OpenCV never reports corners there.
#ifndef QUORVANE_TRACKER_DETECTION_MASKED_FEATURE_DETECTOR_HPP
#define QUORVANE_TRACKER_DETECTION_MASKED_FEATURE_DETECTOR_HPP

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core/types.hpp>
#include <opencv2/features2d.hpp>

#include "tracker/detection/dynamic_threshold.hpp"
#include "tracker/detection/feature_detector.hpp"
#include "tracker/kernels/fast_corners.hpp"

namespace tracker {

class MaskedFeatureDetector : public FeatureDetector {
public:
    using FeatureDetector::detect;
    void detect(const util::Bitmap& image, std::vector<Feature::Point>& out,
        const std::vector<Feature::Point>& existing, int radius, TrackerDebug* debug) override;
    void detect(const cv::Mat& image, std::vector<Feature::Point>& out, const std::vector<Feature::Point>& existing,
        int radius, TrackerDebug* debug) override;

protected:
    // Keeps a reference to `parameters`, which must outlive the detector (so
    // do the detectors below).
    MaskedFeatureDetector(int width, int height, const odometry::ParametersTracker& parameters, const cv::Mat* mask,
        std::size_t cameraIndex);
    MaskedFeatureDetector(int width, int height, const odometry::ParametersTracker&&, const cv::Mat* mask,
        std::size_t cameraIndex) = delete;

    // Detects in `image` under workMask_ into `out`.
    virtual void detectMasked(const cv::Mat& image, std::vector<Feature::Point>& out, TrackerDebug* debug) = 0;
    // Copies workMask_ into the debug record when asked to.
    void exportMask(TrackerDebug* debug) const;
    // Brings workMask_ back to baseMask_: in each row only the columns
    // between the first and the last ones blanked since.
    void restoreMask();

    std::int32_t radius_ = 0;
    cv::Mat workMask_;
    cv::Mat baseMask_;
    // Per row of workMask_, the columns [first, end) that may differ from
    // baseMask_ (first >= end: none).
    std::vector<int> changedFirst_;
    std::vector<int> changedEnd_;
    // Per row, the columns [first, end) where workMask_ may differ from the
    // one of the detection before (the spans restored and those blanked),
    // when workMask_ is still the same matrix (maskKept_).
    std::vector<int> sinceFirst_;
    std::vector<int> sinceEnd_;
    bool maskKept_ = false;
    std::shared_ptr<cv::Feature2D> detector_;
    std::uint64_t cameraIndex_;
    bool exportMask_;
    std::vector<cv::KeyPoint> keyPoints_;
};

// FAST (9/16, non-maximum suppression) keeping the strongest corners at least
// `radius` apart, at most maxTracks of them.
class CustomFastFeatureDetector : public MaskedFeatureDetector {
public:
    CustomFastFeatureDetector(int width, int height, const odometry::ParametersTracker& parameters, const cv::Mat* mask,
        std::size_t cameraIndex);
    CustomFastFeatureDetector(int width, int height, const odometry::ParametersTracker&&, const cv::Mat* mask,
        std::size_t cameraIndex) = delete;

protected:
    void detectMasked(const cv::Mat& image, std::vector<Feature::Point>& out, TrackerDebug* debug) override;

private:
    // FAST under workMask_ into keyPoints_ (OpenCV's corners), examining only
    // the pixels around the mask's non-zero ones.
    void detectInSupport(const cv::Mat& image);
    // Stable sort of keyPoints_ by response, largest first.
    void sortByResponse();
    // Keeps, in order, each point not closer than radius_ to one kept before
    // (at most maxTracks, and at least one point when there are any).
    void selectByDistance(std::vector<Feature::Point>& out);
    // The same by comparing with every point kept before.
    void selectByDistanceQuadratic(std::vector<Feature::Point>& out) const;

    std::unique_ptr<DynamicThreshold> threshold_;
    std::shared_ptr<cv::FastFeatureDetector> fast_;
    FastCorners corners_;
    // Whether corners_ saw the mask of the detection before.
    bool cornersFollowMask_ = false;
    std::vector<cv::KeyPoint> sorted_;
    // Grid of the selection: per cell the last point kept there, per kept
    // point the one kept before it in its cell (-1: none).
    std::vector<std::int32_t> cellLast_;
    std::vector<std::int32_t> previousInCell_;
};

// Shi-Tomasi corners (cv::GFTTDetector), all that OpenCV reports.
class GFTTFeatureDetector : public MaskedFeatureDetector {
public:
    GFTTFeatureDetector(int width, int height, const odometry::ParametersTracker& parameters, const cv::Mat* mask,
        std::size_t cameraIndex);
    GFTTFeatureDetector(int width, int height, const odometry::ParametersTracker&&, const cv::Mat* mask,
        std::size_t cameraIndex) = delete;

protected:
    void detectMasked(const cv::Mat& image, std::vector<Feature::Point>& out, TrackerDebug* debug) override;
};

}  // namespace tracker

#endif
