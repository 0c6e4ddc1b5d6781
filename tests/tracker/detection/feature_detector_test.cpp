#include "tracker/detection/feature_detector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <opencv2/features2d.hpp>

#include "common/test_images.hpp"
#include "util/engine_bitmap.hpp"

namespace {

using tracker::Feature;
using tracker::FeatureDetector;

// OpenCV FAST 9/16 with non-maximum suppression under `mask`, strongest first
// (stable, so equal responses keep OpenCV's order).
std::vector<cv::KeyPoint> openCvFast(const cv::Mat& image, const cv::Mat& mask, int threshold) {
    std::vector<cv::KeyPoint> keyPoints;
    cv::FastFeatureDetector::create(threshold, true, cv::FastFeatureDetector::TYPE_9_16)
        ->detect(image, keyPoints, mask);
    std::stable_sort(keyPoints.begin(), keyPoints.end(),
        [](const cv::KeyPoint& a, const cv::KeyPoint& b) { return a.response > b.response; });
    return keyPoints;
}

// The mask the detectors must search under: ones, minus the half-open squares
// [i - r, min(i + r, size - 1)) around the existing points strictly inside.
cv::Mat expectedMask(const cv::Size& size, const std::vector<Feature::Point>& existing, int r) {
    cv::Mat mask(size, CV_8UC1, cv::Scalar(1));
    for (const Feature::Point& p : existing) {
        if (!(p.x > 0 && p.y > 0 && p.x < size.width && p.y < size.height)) continue;
        const int ix = static_cast<int>(p.x), iy = static_cast<int>(p.y);
        for (int y = std::max(iy - r, 0); y < std::min(iy + r, size.height - 1); ++y) {
            for (int x = std::max(ix - r, 0); x < std::min(ix + r, size.width - 1); ++x) mask.at<uchar>(y, x) = 0;
        }
    }
    return mask;
}

class FeatureDetectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        image_ = test::greySample("rubberwhale1.png");
        QUORVANE_REQUIRE_TEST_DATA(!image_.empty(), "OpenCV sample rubberwhale1.png");
        parameters_.debugDetectionMask = true;
        debug_.detectionMasks.resize(3);
        for (int k = 0; k < 12; ++k) existing_.push_back({40.5f + 45 * k, 30.25f + 28 * k});
        existing_.push_back({0.0f, 100.0f});  // x = 0 is treated as unset: blanks nothing
    }

    cv::Mat image_;
    odometry::ParametersTracker parameters_;
    tracker::TrackerDebug debug_;
    std::vector<Feature::Point> existing_;
};

// With radius 0 FAST keeps the maxTracks strongest corners, no distance
// selection, and searches the whole image.
TEST_F(FeatureDetectorTest, FastRadiusZeroKeepsStrongestCorners) {
    parameters_.maxTracks = 150;
    std::unique_ptr<FeatureDetector> detector =
        FeatureDetector::build(image_.cols, image_.rows, parameters_, nullptr, 2);
    std::vector<Feature::Point> out;
    detector->detect(image_, out, existing_, 0, &debug_);
    const std::vector<cv::KeyPoint> reference = openCvFast(image_, cv::Mat(), 10);
    ASSERT_GT(reference.size(), 150u);
    ASSERT_EQ(out.size(), 150u);
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].x, reference[i].pt.x);
        EXPECT_EQ(out[i].y, reference[i].pt.y);
    }
    EXPECT_EQ(cv::countNonZero(debug_.detectionMasks[2] != 1), 0);
}

// Under a radius: the search mask blanks the squares around existing points;
// the output is the greedy selection of OpenCV's corners under that mask,
// strongest first, no two closer than the radius, at most maxTracks. Radii
// from 1 pixel to wide, few and many tracks, other existing points in every
// call of one detector (whose mask must not keep squares of earlier calls).
TEST_F(FeatureDetectorTest, FastUnderMaskIsGreedyDistanceSelection) {
    const std::vector<std::pair<int, int>> cases = {{12, 60}, {1, 100000}, {2, 3000}, {9, 200}, {33, 100000}, {0, 80}};
    std::unique_ptr<FeatureDetector> detector =
        FeatureDetector::buildFast(image_.cols, image_.rows, parameters_, nullptr, 1);
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const auto& [radius, maxTracks] = cases[c];
        SCOPED_TRACE(testing::Message() << "radius " << radius << " maxTracks " << maxTracks);
        parameters_.maxTracks = maxTracks;
        std::vector<Feature::Point> existing = existing_;
        for (Feature::Point& p : existing) p.y += static_cast<float>(7 * c);
        std::vector<Feature::Point> out;
        detector->detect(image_, out, existing, radius, &debug_);

        const cv::Mat mask = expectedMask(image_.size(), existing, radius);
        EXPECT_EQ(cv::norm(debug_.detectionMasks[1], mask, cv::NORM_INF), 0.0);
        const std::vector<cv::KeyPoint> reference = openCvFast(image_, mask, 10);
        std::vector<Feature::Point> kept;
        for (const cv::KeyPoint& k : reference) {
            bool far = true;
            for (const Feature::Point& q : kept) {
                far = far && std::pow(q.x - k.pt.x, 2.0f) + std::pow(q.y - k.pt.y, 2.0f) >= radius * radius;
            }
            if (far) kept.push_back({k.pt.x, k.pt.y});
            if (kept.size() == static_cast<std::size_t>(maxTracks)) break;
        }
        ASSERT_EQ(out.size(), kept.size());
        EXPECT_GT(out.size(), 50u);
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].x, kept[i].x);
            EXPECT_EQ(out[i].y, kept[i].y);
            EXPECT_EQ(mask.at<uchar>(static_cast<int>(out[i].y), static_cast<int>(out[i].x)), 1);
        }
    }
}

// Single bright pixels are isolated FAST corners whose response grows with
// their brightness.
cv::Mat twoDots(int dx, uchar brighter) {
    cv::Mat image(60, 80, CV_8UC1, cv::Scalar(20));
    image.at<uchar>(30, 20) = brighter;
    image.at<uchar>(30, 20 + dx) = 150;
    return image;
}

TEST_F(FeatureDetectorTest, FastCornersExactlyAtRadiusAreBothKept) {
    std::unique_ptr<FeatureDetector> detector = FeatureDetector::buildFast(80, 60, parameters_, nullptr, 0);
    std::vector<Feature::Point> out;
    detector->detect(twoDots(10, 250), out, {}, 10, nullptr);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].x, 20.0f);  // the stronger first
    detector->detect(twoDots(9, 250), out, {}, 10, nullptr);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].x, 20.0f);
    // maxTracks 0 still keeps one point.
    parameters_.maxTracks = 0;
    detector->detect(twoDots(30, 250), out, {}, 10, nullptr);
    EXPECT_EQ(out.size(), 1u);
}

TEST_F(FeatureDetectorTest, CallersMaskIsRespected) {
    cv::Mat mask(image_.size(), CV_8UC1, cv::Scalar(255));
    mask(cv::Rect(0, 0, image_.cols / 2, image_.rows)).setTo(0);
    std::unique_ptr<FeatureDetector> detector =
        FeatureDetector::buildFast(image_.cols, image_.rows, parameters_, &mask, 0);
    mask.setTo(0);  // the detector keeps its own copy
    std::vector<Feature::Point> out;
    detector->detect(image_, out, {}, 0, nullptr);
    ASSERT_FALSE(out.empty());
    for (const Feature::Point& p : out) EXPECT_GE(p.x, image_.cols / 2);
}

// FAST searches only around the mask's support, and finds there exactly the
// corners of the whole image, in the same order: a strip at the image edge,
// a box inside, two boxes far apart, nothing.
TEST_F(FeatureDetectorTest, FastAroundTheMaskFindsTheWholeImagesCorners) {
    parameters_.maxTracks = 100000;
    const int w = image_.cols, h = image_.rows;
    std::vector<std::vector<cv::Rect>> cases = {{cv::Rect(w - 30, 0, 30, h)}, {cv::Rect(100, 80, 120, 90)},
        {cv::Rect(4, 4, 90, 60), cv::Rect(w - 120, h - 90, 110, 80)}, {}};
    for (const std::vector<cv::Rect>& boxes : cases) {
        SCOPED_TRACE(boxes.size());
        cv::Mat mask(image_.size(), CV_8UC1, cv::Scalar(0));
        for (const cv::Rect& r : boxes) mask(r).setTo(1);
        std::unique_ptr<FeatureDetector> detector = FeatureDetector::buildFast(w, h, parameters_, &mask, 0);
        std::vector<Feature::Point> out;
        detector->detect(image_, out, {}, 0, nullptr);
        const std::vector<cv::KeyPoint> reference = openCvFast(image_, mask, 10);
        ASSERT_EQ(out.size(), reference.size());
        EXPECT_EQ(out.size() > 5u, !boxes.empty());
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].x, reference[i].pt.x);
            EXPECT_EQ(out[i].y, reference[i].pt.y);
        }
    }
}

// GFTT reports OpenCV's corners under the same mask, in OpenCV's order, with
// the minimum distance scaled from a 720-pixel image.
TEST_F(FeatureDetectorTest, GfttAgreesWithOpenCvUnderMask) {
    parameters_.maxTracks = 80;
    parameters_.gfttMinDistance = 30;
    parameters_.featureDetector = "GFTT";
    std::unique_ptr<FeatureDetector> detector =
        FeatureDetector::build(image_.cols, image_.rows, parameters_, nullptr, 0);
    std::vector<Feature::Point> out;
    detector->detect(image_, out, existing_, 15, &debug_);

    const cv::Mat mask = expectedMask(image_.size(), existing_, 15);
    EXPECT_EQ(cv::norm(debug_.detectionMasks[0], mask, cv::NORM_INF), 0.0);
    std::vector<cv::KeyPoint> reference;
    cv::GFTTDetector::create(80, 0.01, std::min(image_.cols, image_.rows) / 720.0 * 30, 3, false, 0.04)
        ->detect(image_, reference, mask);
    ASSERT_EQ(out.size(), reference.size());
    EXPECT_GT(out.size(), 30u);
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].x, reference[i].pt.x);
        EXPECT_EQ(out[i].y, reference[i].pt.y);
        EXPECT_EQ(mask.at<uchar>(static_cast<int>(out[i].y), static_cast<int>(out[i].x)), 1);
    }
}

// The bitmap and OpenCV point-list forms detect the same corners.
TEST_F(FeatureDetectorTest, BitmapAndPointListFormsAgree) {
    std::unique_ptr<FeatureDetector> detector =
        FeatureDetector::buildFast(image_.cols, image_.rows, parameters_, nullptr, 0);
    std::unique_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(image_);
    image_.copyTo(bitmap->asMat());
    std::vector<Feature::Point> fromBitmap;
    detector->detect(*bitmap, fromBitmap, existing_, 20, nullptr);
    std::vector<cv::Point2f> existing, fromMat;
    for (const Feature::Point& p : existing_) existing.emplace_back(p.x, p.y);
    detector->detect(image_, fromMat, existing, 20);
    ASSERT_EQ(fromMat.size(), fromBitmap.size());
    for (size_t i = 0; i < fromMat.size(); ++i) EXPECT_EQ(fromMat[i], cv::Point2f(fromBitmap[i].x, fromBitmap[i].y));
}

// The dynamic FAST threshold falls while fewer raw corners than the target
// are found: after 30 detections the threshold is round(10 * 1.02^-30) = 6.
TEST_F(FeatureDetectorTest, DynamicFastThresholdFollowsRawCount) {
    parameters_.dynamicFastThreshold = true;
    parameters_.maxTracks = 100000;  // target far above any raw count
    const cv::Mat image = image_(cv::Rect(0, 0, 200, 150)).clone();
    std::unique_ptr<FeatureDetector> detector = FeatureDetector::buildFast(200, 150, parameters_, nullptr, 0);
    std::vector<Feature::Point> out;
    for (int i = 0; i < 30; ++i) detector->detect(image, out, {}, 0, nullptr);
    detector->detect(image, out, {}, 0, nullptr);
    EXPECT_EQ(out.size(), openCvFast(image, cv::Mat(), 6).size());
    EXPECT_GT(out.size(), openCvFast(image, cv::Mat(), 7).size());
}

// One detector over calls with changing existing points and radii: each
// call searches under the caller's mask minus exactly this call's squares
// (the squares of earlier calls are gone again).
TEST_F(FeatureDetectorTest, SquaresOfEarlierCallsAreRestored) {
    cv::Mat base(image_.size(), CV_8UC1, cv::Scalar(1));
    base(cv::Rect(300, 100, 80, 200)).setTo(0);
    std::unique_ptr<FeatureDetector> detector =
        FeatureDetector::buildFast(image_.cols, image_.rows, parameters_, &base, 0);
    std::vector<Feature::Point> shifted;
    for (const Feature::Point& p : existing_) shifted.push_back({p.x + 17, p.y + 9});
    const std::vector<std::pair<std::vector<Feature::Point>, int>> calls = {
        {existing_, 20}, {shifted, 6}, {{}, 9}, {existing_, 40}, {shifted, 0}, {shifted, 25}};
    std::vector<Feature::Point> out;
    for (const auto& call : calls) {
        detector->detect(image_, out, call.first, call.second, &debug_);
        cv::Mat expected = call.second > 0 ? expectedMask(image_.size(), call.first, call.second)
                                           : cv::Mat(image_.size(), CV_8UC1, cv::Scalar(1));
        expected.setTo(0, base == 0);
        EXPECT_EQ(cv::countNonZero(debug_.detectionMasks[0] != expected), 0) << "radius " << call.second;
    }
}

TEST_F(FeatureDetectorTest, MaskExportNeedsItsListEntry) {
    std::unique_ptr<FeatureDetector> detector =
        FeatureDetector::buildFast(image_.cols, image_.rows, parameters_, nullptr, 5);
    std::vector<Feature::Point> out;
    EXPECT_THROW(detector->detect(image_, out, {}, 0, &debug_), std::out_of_range);
}

TEST(FeatureDetectorFactory, AcceptsExactlyFastAndGftt) {
    odometry::ParametersTracker parameters;
    for (const char* name : {"FAST", "GFTT"}) {
        parameters.featureDetector = name;
        EXPECT_NE(FeatureDetector::build(64, 48, parameters, nullptr, 0), nullptr);
    }
    for (const char* name : {"fast", "Gftt", "ORB", ""}) {
        parameters.featureDetector = name;
        try {
            FeatureDetector::build(64, 48, parameters, nullptr, 0);
            ADD_FAILURE() << "accepted " << name;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Quorvane error: invalid feature detector ") + name);
        }
    }
}

}  // namespace
