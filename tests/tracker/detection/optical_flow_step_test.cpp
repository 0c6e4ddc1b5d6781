// The flow step every tracking variant runs: the predictor's positions seed
// the flow, predictions are recorded for debugging, and missing pyramids or
// predictors are refused.
#include <gtest/gtest.h>

#include <functional>

#include "common/error_text.hpp"
#include "common/test_images.hpp"
#include "parameters/parameters.hpp"
#include "tracker/detection/optical_flow.hpp"
#include "tracker/frames/frame.hpp"
#include "tracker/kernels/image_pyramid.hpp"

namespace {

using tracker::Feature;
using tracker::FlowPredictor;
using tracker::OpticalFlowStep;

class OpticalFlowStepTest : public ::testing::Test {
protected:
    void SetUp() override {
        image_ = test::texture(320, 240);
        moved_ = test::shifted(image_, 6.0, -4.0);
        factory_ = tracker::ImagePyramid::Factory::build(parameters_);
        from_.imagePyramid = factory_->build(image_);
        to_.imagePyramid = factory_->build(moved_);
        flow_ = tracker::OpticalFlow::build(parameters_);
        // The true motion, so the flow starts where the points are.
        predictor_ = [this](const std::vector<Feature::Point>& points, const std::vector<std::int32_t>& ids,
                         const tracker::Frame* from, const tracker::Frame* to, int a, int b,
                         std::vector<Feature::Point>& predicted) {
            ++calls_;
            EXPECT_EQ(ids, ids_);
            EXPECT_EQ(from, &from_);
            EXPECT_EQ(to, &to_);
            EXPECT_EQ(a, 1);
            EXPECT_EQ(b, 0);
            predicted.clear();
            for (const Feature::Point& p : points) predicted.push_back({p.x + 6.0f, p.y - 4.0f});
        };
    }

    OpticalFlowStep step(const FlowPredictor* predictor, int debugType = 0, tracker::TrackerDebug* debug = nullptr) {
        return OpticalFlowStep{points_, flowed_, ids_, statuses_, &from_, &to_, 1, 0, *flow_, predictor, parameters_,
            debugType, debug, 0, 1};
    }

    odometry::ParametersTracker parameters_;
    cv::Mat image_, moved_;
    std::unique_ptr<tracker::ImagePyramid::Factory> factory_;
    std::unique_ptr<tracker::OpticalFlow> flow_;
    tracker::FrameImpl from_, to_;
    FlowPredictor predictor_;
    int calls_ = 0;
    std::vector<Feature::Point> points_ = {{100, 80}, {150.5f, 120}, {200, 60}};
    std::vector<std::int32_t> ids_ = {7, 3, 12};
    std::vector<Feature::Point> flowed_;
    std::vector<std::int32_t> statuses_;
};

// The predicted positions are the flow's initial positions: the result is the
// optical flow's own with initial flow from the prediction.
TEST_F(OpticalFlowStepTest, PredictionSeedsTheFlow) {
    step(&predictor_).run();
    EXPECT_EQ(calls_, 1);

    std::vector<Feature::Point> expected = {{106, 76}, {156.5f, 116}, {206, 56}};
    std::vector<std::int32_t> expectedStatuses;
    flow_->track(*from_.imagePyramid, *to_.imagePyramid, points_, expected, expectedStatuses, true, -1);
    ASSERT_EQ(flowed_.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(flowed_[i].x, expected[i].x);
        EXPECT_EQ(flowed_[i].y, expected[i].y);
        EXPECT_NEAR(flowed_[i].x, points_[i].x + 6, 0.05);
        EXPECT_NEAR(flowed_[i].y, points_[i].y - 4, 0.05);
    }
    EXPECT_EQ(statuses_, (std::vector<std::int32_t>{1, 1, 1}));
}

// Without prediction the predictor is never consulted (even a missing one),
// and the flow starts from the source positions.
TEST_F(OpticalFlowStepTest, WithoutPredictionTheFlowStartsAtTheSource) {
    parameters_.useFlowPrediction = false;
    flowed_ = {{-50, -50}, {-50, -50}, {-50, -50}};
    step(nullptr).run();
    EXPECT_EQ(calls_, 0);
    std::vector<Feature::Point> expected;
    std::vector<std::int32_t> expectedStatuses;
    flow_->track(*from_.imagePyramid, *to_.imagePyramid, points_, expected, expectedStatuses, false, -1);
    ASSERT_EQ(flowed_.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(flowed_[i].x, expected[i].x);
    EXPECT_EQ(statuses_, expectedStatuses);
}

TEST_F(OpticalFlowStepTest, MissingPredictorOrPyramidIsRefused) {
    const FlowPredictor empty;
    EXPECT_THROW(step(nullptr).run(), std::bad_function_call);
    EXPECT_THROW(step(&empty).run(), std::bad_function_call);

    std::shared_ptr<tracker::ImagePyramid> kept = from_.imagePyramid;
    from_.imagePyramid.reset();
    EXPECT_EQ(test::errorText([&] { step(&predictor_).run(); }), "Quorvane error: x:95");
    from_.imagePyramid = kept;
    to_.imagePyramid.reset();
    EXPECT_EQ(test::errorText([&] { step(&predictor_).run(); }), "Quorvane error: x:96");
}

// Predictions are recorded by track id in the map of the source camera (home
// camera flows, mode 1) or of the target camera (second camera flows, mode
// 2); other combinations record nothing.
TEST_F(OpticalFlowStepTest, DebugRecordKeepsPredictionsOfTheChosenKind) {
    struct Case {
        int mode;
        int type;
        std::size_t camera;  // the map that fills, 2: none
    };
    for (const Case c : {Case{1, 1, 0}, Case{2, 2, 1}, Case{1, 2, 2}, Case{2, 1, 2}, Case{0, 1, 2}}) {
        SCOPED_TRACE(testing::Message() << c.mode << " " << c.type);
        parameters_.trackerDebugMode = c.mode;
        tracker::TrackerDebug debug;
        debug.predictedPoints.resize(2);
        debug.predictedPoints[0][3] = {1, 1};  // overwritten when that map fills
        step(&predictor_, c.type, &debug).run();
        for (std::size_t camera = 0; camera < 2; ++camera) {
            const auto& map = debug.predictedPoints[camera];
            if (camera != c.camera) {
                EXPECT_EQ(map.size(), camera == 0 ? 1u : 0u);
                continue;
            }
            ASSERT_EQ(map.size(), 3u);
            EXPECT_EQ(map.at(3).x, 156.5f);
            EXPECT_EQ(map.at(12).y, 56.0f);
        }
    }
    // The map of the camera must exist.
    parameters_.trackerDebugMode = 2;
    tracker::TrackerDebug debug;
    debug.predictedPoints.resize(1);
    EXPECT_THROW(step(&predictor_, 2, &debug).run(), std::out_of_range);
}

}  // namespace
