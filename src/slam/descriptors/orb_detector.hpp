// The own ORB detector: FAST corners of the tracker on every level of a scale
// pyramid, oriented by the intensity centroid and described by the rotated
// 256-bit BRIEF test of OpenCV's ORB (patch size 31) on a blurred copy of the
// level; keypoints are scaled to full-image coordinates and optionally merged
// across levels (`orbMergeRadius`).
#ifndef QUORVANE_SLAM_DESCRIPTORS_ORB_DETECTOR_HPP
#define QUORVANE_SLAM_DESCRIPTORS_ORB_DETECTOR_HPP

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "parameters/parameters.hpp"
#include "slam/descriptors/descriptors.hpp"
#include "slam/descriptors/orb_image_pyramid.hpp"
#include "tracker/detection/feature_detector.hpp"
#include "tracker/records/feature.hpp"

namespace slam {

// The 256 point pairs of the test, 512 points (x, y) in order; pair k
// compares point 2k with point 2k + 1.
const std::array<std::array<std::int8_t, 2>, 512>& orbTestPattern();

// Half widths of the circular orientation patch (half size 15) by row offset
// 0..15, as OpenCV's ORB computes them.
std::array<int, 17> orbRowExtent();

// Orientation (degrees, [0, 360)) of the patch centred at the rounded (x, y)
// by its intensity centroid. The patch must lie inside the image.
float orbOrientation(const cv::Mat& image, float x, float y, const std::array<int, 17>& rowExtent);

// The 32-byte descriptor of a keypoint at (x, y) with angle `angle` (degrees)
// on the blurred level. The pattern, rotated, must lie inside the image.
void orbDescriptor(const cv::Mat& blurred, float x, float y, float angle, std::uint8_t* out);

class OrbDetector : public Descriptors::Detector {
public:
    // The detector for images of width x height with a budget of
    // `maxKeyPoints` keypoints over all levels. Keeps a reference to
    // `parameters`, which must outlive it.
    OrbDetector(int width, int height, int maxKeyPoints, const odometry::Parameters& parameters);
    OrbDetector(int width, int height, int maxKeyPoints, const odometry::Parameters&&) = delete;

    // `image` must be 8-bit grey of the construction size.
    void detect(const cv::Mat& image, KeyPointDescriptors& out, const cv::Mat* mask) override;
    cv::Mat& write(cv::Mat& image) override;

    // Keypoint budget of each level (level 0 takes the rounding remainder).
    std::vector<int> levelBudgets() const;

private:
    struct Described {
        cv::KeyPoint keyPoint;
        std::array<std::uint8_t, 32> descriptor;
    };
    struct Merged {
        DescriptorKeyPoint keyPoint;
        std::vector<DescriptorTag> tags;
        std::vector<std::uint8_t> descriptors;  // 32 bytes per tag
    };

    void merge(int level);

    const odometry::Parameters& parameters_;
    std::unique_ptr<ImagePyramid> pyramid_;
    // The FAST detectors keep a pointer to their level's parameter copy, so
    // the copies are created once and never move.
    std::vector<odometry::ParametersTracker> levelParameters_;
    std::vector<std::shared_ptr<tracker::FeatureDetector>> detectors_;
    std::array<int, 17> rowExtent_;
    cv::Mat blurred_;
    std::vector<tracker::Feature::Point> levelPoints_;
    const std::vector<tracker::Feature::Point> noPoints_;
    std::vector<cv::KeyPoint> levelKeyPoints_;
    std::vector<Described> described_;
    std::vector<Merged> merged_;
    std::size_t mergedCount_ = 0;  // live entries of merged_ (the rest keep their capacity)
};

}  // namespace slam

#endif
