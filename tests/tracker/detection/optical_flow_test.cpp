#include "tracker/detection/optical_flow.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "common/kernel_levels.hpp"
#include "common/test_images.hpp"

namespace {

using tracker::Feature;
using tracker::ImagePyramid;
using tracker::OpticalFlow;

struct FlowReference {
    std::vector<cv::Point2f> points;
    std::vector<uchar> found;
};

// OpenCV's own tracker on the plain images, as the reference.
FlowReference openCvFlow(const cv::Mat& from, const cv::Mat& to, const std::vector<cv::Point2f>& points,
    const std::vector<cv::Point2f>* initial, int window, int maxLevel, int iterations, double epsilon,
    double minEigen) {
    FlowReference r;
    if (initial) r.points = *initial;
    std::vector<float> errors;
    cv::calcOpticalFlowPyrLK(from, to, points, r.points, r.found, errors, cv::Size(window, window), maxLevel,
        cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, iterations, epsilon),
        initial ? cv::OPTFLOW_USE_INITIAL_FLOW : 0, minEigen);
    return r;
}

std::vector<Feature::Point> toFeaturePoints(const std::vector<cv::Point2f>& points) {
    std::vector<Feature::Point> out;
    for (const cv::Point2f& p : points) out.push_back({p.x, p.y});
    return out;
}

// Base: ::testing::Test, or test::KernelLevelTest to run at every kernel
// level (the pyramids and the flow then use that level's kernels).
template <class Base>
class OpticalFlowFixture : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        if (this->IsSkipped()) return;
        from_ = test::greySample("rubberwhale1.png");
        to_ = test::greySample("rubberwhale2.png");
        QUORVANE_REQUIRE_TEST_DATA(!from_.empty() && !to_.empty(), "OpenCV samples rubberwhale1.png, rubberwhale2.png");
        cv::goodFeaturesToTrack(from_, points_, 200, 0.01, 8);
        factory_ = ImagePyramid::Factory::build(parameters_);
        fromPyramid_ = factory_->build(from_);
        toPyramid_ = factory_->build(to_);
    }

    // Our statuses against OpenCV's found flags and positions: equal
    // positions, 1 where found inside the image, 3 where lost.
    void expectAgreement(const std::vector<cv::Point2f>& flowed, const std::vector<int>& statuses,
        const FlowReference& reference) const {
        ASSERT_EQ(flowed.size(), reference.points.size());
        ASSERT_EQ(statuses.size(), reference.points.size());
        int tracked = 0;
        for (size_t i = 0; i < flowed.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(flowed[i], reference.points[i]);
            const cv::Point2f& q = reference.points[i];
            const bool inside = q.x >= 0 && q.x < from_.cols && q.y >= 0 && q.y < from_.rows;
            const int expected = !inside ? 5 : reference.found[i] ? 1 : 3;
            EXPECT_EQ(statuses[i], expected);
            tracked += statuses[i] == 1;
        }
        EXPECT_GT(tracked, static_cast<int>(flowed.size()) * 3 / 4);
    }

    odometry::ParametersTracker parameters_;
    cv::Mat from_, to_;
    std::vector<cv::Point2f> points_;
    std::unique_ptr<ImagePyramid::Factory> factory_;
    std::shared_ptr<ImagePyramid> fromPyramid_, toPyramid_;
};

using OpticalFlowTest = OpticalFlowFixture<::testing::Test>;
class OpticalFlowLevels : public OpticalFlowFixture<test::KernelLevelTest> {};

TEST_P(OpticalFlowLevels, AgreesWithOpenCvOnRealPair) {
    std::unique_ptr<OpticalFlow> flow = OpticalFlow::build(parameters_);
    std::vector<cv::Point2f> flowed;
    std::vector<int> statuses;
    flow->track(*fromPyramid_, *toPyramid_, points_, flowed, statuses, false, -1);
    expectAgreement(flowed, statuses, openCvFlow(from_, to_, points_, nullptr, 11, 3, 20, 0.03, 0.001));

    // The tracker's own point type gives the same result.
    std::vector<Feature::Point> flowedPoints;
    std::vector<std::int32_t> statuses32;
    flow->track(*fromPyramid_, *toPyramid_, toFeaturePoints(points_), flowedPoints, statuses32, false, -1);
    ASSERT_EQ(flowedPoints.size(), flowed.size());
    for (size_t i = 0; i < flowed.size(); ++i) {
        EXPECT_EQ(flowedPoints[i].x, flowed[i].x);
        EXPECT_EQ(flowedPoints[i].y, flowed[i].y);
        EXPECT_EQ(statuses32[i], statuses[i]);
    }
}

// Points along the four edges, from outside to well inside, on pyramids
// that compute their derivatives where the flow reads them: the flow
// computes the derivatives of windows away from the edges itself and reads
// the others, with the same result as OpenCV's on its own pyramids.
TEST_P(OpticalFlowLevels, AgreesWithOpenCvNearTheEdges) {
    std::vector<cv::Point2f> points;
    cv::RNG rng(12);
    for (float d = -2.f; d <= 30.f; d += 0.75f) {
        points.emplace_back(d, rng.uniform(0.f, from_.rows - 1.f));
        points.emplace_back(from_.cols - 1.f - d, rng.uniform(0.f, from_.rows - 1.f));
        points.emplace_back(rng.uniform(0.f, from_.cols - 1.f), d);
        points.emplace_back(rng.uniform(0.f, from_.cols - 1.f), from_.rows - 1.f - d);
    }
    std::unique_ptr<OpticalFlow> flow = OpticalFlow::build(parameters_);
    std::vector<cv::Point2f> flowed;
    std::vector<int> statuses;
    // Fresh pyramids: nothing computed yet.
    fromPyramid_ = factory_->build(from_);
    toPyramid_ = factory_->build(to_);
    flow->track(*fromPyramid_, *toPyramid_, points, flowed, statuses, false, -1);
    const FlowReference reference = openCvFlow(from_, to_, points, nullptr, 11, 3, 20, 0.03, 0.001);
    ASSERT_EQ(flowed.size(), points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        SCOPED_TRACE(testing::Message() << i << " " << points[i]);
        EXPECT_EQ(flowed[i], reference.points[i]);
        const cv::Point2f& q = reference.points[i];
        const bool inside = q.x >= 0 && q.x < from_.cols && q.y >= 0 && q.y < from_.rows;
        EXPECT_EQ(statuses[i], !inside ? 5 : reference.found[i] ? 1 : 3);
    }
}

QUORVANE_INSTANTIATE_KERNEL_LEVELS(OpticalFlowLevels);

// A large motion that a single level cannot follow from the source positions
// is found from a good prediction, exactly as OpenCV's initial-flow mode does.
TEST_F(OpticalFlowTest, PredictionIsHonoured) {
    const cv::Mat image = test::texture(320, 240);
    const cv::Mat moved = test::shifted(image, 25, 10);
    parameters_.opticalFlowMaxLevel = 0;
    std::shared_ptr<ImagePyramid> a = factory_->build(image);
    std::shared_ptr<ImagePyramid> b = factory_->build(moved);
    std::unique_ptr<OpticalFlow> flow = OpticalFlow::build(parameters_);

    std::vector<cv::Point2f> points, truth, predicted;
    for (int y = 60; y < 200; y += 20) {
        for (int x = 60; x < 260; x += 20) {
            points.emplace_back(x, y);
            truth.emplace_back(x + 25, y + 10);
            predicted.emplace_back(x + 23.5f, y + 11.0f);
        }
    }
    std::vector<cv::Point2f> flowed = predicted;
    std::vector<int> statuses;
    flow->track(*a, *b, points, flowed, statuses, true, -1);
    const FlowReference reference = openCvFlow(image, moved, points, &predicted, 11, 0, 20, 0.03, 0.001);
    int recovered = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(flowed[i], reference.points[i]);
        if (statuses[i] == 1 && cv::norm(flowed[i] - truth[i]) < 0.1) ++recovered;
    }
    EXPECT_EQ(recovered, static_cast<int>(points.size()));

    // Without the flag the list is ignored and the flow starts at the source
    // positions: the 25-pixel motion is out of reach of one level.
    flowed = predicted;
    flow->track(*a, *b, points, flowed, statuses, false, -1);
    int followed = 0;
    for (size_t i = 0; i < points.size(); ++i) followed += statuses[i] == 1 && cv::norm(flowed[i] - truth[i]) < 0.1;
    EXPECT_LT(followed, static_cast<int>(points.size()) / 4);
}

// Lost points get 3, points that flow outside the image get 5 whether or not
// OpenCV found them.
TEST_F(OpticalFlowTest, StatusCodesForLostAndOutsidePoints) {
    cv::Mat image = test::texture(160, 120);
    image(cv::Rect(100, 0, 60, 120)).setTo(128);  // flat: no eigenvalue to track
    const cv::Mat moved = test::shifted(image, -6, 0);
    std::shared_ptr<ImagePyramid> a = factory_->build(image);
    std::shared_ptr<ImagePyramid> b = factory_->build(moved);
    std::unique_ptr<OpticalFlow> flow = OpticalFlow::build(parameters_);
    const std::vector<cv::Point2f> points = {{40, 60}, {135, 60}, {3, 60}};
    std::vector<cv::Point2f> flowed;
    std::vector<int> statuses;
    flow->track(*a, *b, points, flowed, statuses, false, -1);
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses[0], 1);
    EXPECT_NEAR(flowed[0].x, 34, 0.1);
    EXPECT_EQ(statuses[1], 3);
    EXPECT_LT(flowed[2].x, 0);
    EXPECT_EQ(statuses[2], 5);
}

TEST_F(OpticalFlowTest, EdgeOfImageDecidesOutside) {
    // On a flat image OpenCV finds nothing and leaves each prediction in
    // place, so only the border test tells the statuses apart: x = width or
    // y = height is outside, x = width - 0.5 is not.
    const cv::Mat flat(40, 50, CV_8UC1, cv::Scalar(90));
    std::shared_ptr<ImagePyramid> a = factory_->build(flat);
    std::shared_ptr<ImagePyramid> b = factory_->build(flat);
    std::unique_ptr<OpticalFlow> flow = OpticalFlow::build(parameters_);
    const std::vector<Feature::Point> points = {{49.0f, 10}, {49.0f, 20}, {20, 39.0f}};
    std::vector<Feature::Point> flowed = {{50.0f, 10}, {49.5f, 20}, {20, 40.0f}};
    std::vector<std::int32_t> statuses;
    flow->track(*a, *b, points, flowed, statuses, true, -1);
    EXPECT_EQ(flowed[0].x, 50.0f);
    EXPECT_EQ(flowed[1].x, 49.5f);
    EXPECT_EQ(flowed[2].y, 40.0f);
    EXPECT_EQ(statuses, (std::vector<std::int32_t>{5, 3, 5}));
}

TEST_F(OpticalFlowTest, EmptyListAndEmptyPyramid) {
    std::unique_ptr<OpticalFlow> flow = OpticalFlow::build(parameters_);
    std::vector<Feature::Point> flowed = {{1, 2}};
    std::vector<std::int32_t> statuses = {1, 1};
    flow->track(*fromPyramid_, *toPyramid_, {}, flowed, statuses, true, -1);
    EXPECT_TRUE(flowed.empty());
    EXPECT_TRUE(statuses.empty());

    struct EmptyPyramid : ImagePyramid {
        const std::vector<cv::Mat>& levels() const override { return none; }
        std::vector<cv::Mat> none;
    } empty;
    EXPECT_THROW(flow->track(*fromPyramid_, empty, {{1, 2}}, flowed, statuses, false, -1), std::out_of_range);

    // Predictions must come one per point: other lengths are refused, never
    // read past their end.
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
        flowed.assign(n, {5, 5});
        EXPECT_THROW(
            flow->track(*fromPyramid_, *toPyramid_, {{10, 10}, {20, 20}}, flowed, statuses, true, -1), std::exception)
            << n;
    }
}

// An iteration override switches every Lucas-Kanade setting to the values of
// build time, for this and later overriding calls; other calls read the live
// group.
TEST_F(OpticalFlowTest, IterationOverrideUsesBuildTimeSettings) {
    std::unique_ptr<OpticalFlow> flow = OpticalFlow::build(parameters_);
    parameters_.opticalFlowMaxLevel = 0;
    parameters_.opticalFlowEpsilon = 0.5;
    std::vector<cv::Point2f> flowed;
    std::vector<int> statuses;

    flow->track(*fromPyramid_, *toPyramid_, points_, flowed, statuses, false, 5);
    expectAgreement(flowed, statuses, openCvFlow(from_, to_, points_, nullptr, 11, 3, 5, 0.03, 0.001));

    flow->track(*fromPyramid_, *toPyramid_, points_, flowed, statuses, false, -1);
    const FlowReference live = openCvFlow(from_, to_, points_, nullptr, 11, 0, 20, 0.5, 0.001);
    for (size_t i = 0; i < flowed.size(); ++i) EXPECT_EQ(flowed[i], live.points[i]);
}

// With the dynamic threshold and every point tracked, the minimum eigenvalue
// grows by a factor 1.1 per call; a threshold far above the image's
// eigenvalues loses every point.
TEST_F(OpticalFlowTest, DynamicMinimumEigenvalueRisesWhileTrackingIsFull) {
    parameters_.dynamicMinEigenThreshold = true;
    std::unique_ptr<OpticalFlow> flow = OpticalFlow::build(parameters_);
    // One point: the ratio is 1 (step up) until the point is lost.
    const std::vector<cv::Point2f> strong(points_.begin(), points_.begin() + 1);
    std::vector<cv::Point2f> flowed;
    std::vector<int> statuses;
    int calls = 0;
    int firstAllLost = -1;
    for (; calls < 100; ++calls) {
        flow->track(*fromPyramid_, *fromPyramid_, strong, flowed, statuses, false, -1);
        if (std::count(statuses.begin(), statuses.end(), 1) == 0) {
            firstAllLost = calls;
            break;
        }
    }
    ASSERT_GT(firstAllLost, 0);
    // The threshold of that call is 0.001 * 1.1^calls; OpenCV agrees that the
    // point fails it and passed the one before.
    const double threshold = 0.001f * std::pow(1.1f, static_cast<float>(firstAllLost));
    const double previous = 0.001f * std::pow(1.1f, static_cast<float>(firstAllLost - 1));
    const FlowReference lost = openCvFlow(from_, from_, strong, nullptr, 11, 3, 20, 0.03, threshold);
    const FlowReference kept = openCvFlow(from_, from_, strong, nullptr, 11, 3, 20, 0.03, previous);
    EXPECT_EQ(lost.found[0], 0);
    EXPECT_EQ(kept.found[0], 1);
}

}  // namespace
