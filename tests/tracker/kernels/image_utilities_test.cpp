// Pyramid comparison, matrix equality, brightness matching and quarter-turn
// rotation against OpenCV and closed forms.
#include "tracker/kernels/image_utilities.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include "common/test_images.hpp"

namespace {

// One tolerance case: the name becomes the test-name suffix and expected is the result for the
// pair differing in one element.
struct EqualCase {
    const char* name;
    double tolerance;
    bool expected;
};

class BitmapsEqual : public ::testing::TestWithParam<EqualCase> {};

// Two 2 x 2 matrices differing by 1 in one element: L1 norm 1 against
// 4 * tolerance.
TEST_P(BitmapsEqual, OneElementDiffering) {
    const cv::Mat a = (cv::Mat_<std::uint8_t>(2, 2) << 10, 20, 30, 40);
    const cv::Mat b = (cv::Mat_<std::uint8_t>(2, 2) << 10, 20, 31, 40);
    EXPECT_EQ(tracker::bitmapsEqual(a, b, GetParam().tolerance), GetParam().expected);
    EXPECT_TRUE(tracker::bitmapsEqual(a, a, GetParam().tolerance));
    EXPECT_TRUE(tracker::bitmapsEqual(a, a.clone(), GetParam().tolerance));
}

// With norm 1: AboveNorm gives 4 * 0.3 = 1.2, which exceeds 1, so the pair counts as equal; AtNorm
// gives exactly 1 and counts as different. Identical matrices stay equal even at zero or negative
// tolerance.
INSTANTIATE_TEST_SUITE_P(Tolerances, BitmapsEqual,
    ::testing::Values(EqualCase{"Exact", 0, false}, EqualCase{"Negative", -1, false}, EqualCase{"AboveNorm", 0.3, true},
        EqualCase{"AtNorm", 0.25, false}),
    [](const ::testing::TestParamInfo<EqualCase>& info) { return std::string(info.param.name); });

// A 6 x 4 matrix has the same element count as a 4 x 6 one, yet shape and type mismatches are
// unequal even with a generous tolerance.
TEST(BitmapsEqualShapes, SizesTypesAndChannels) {
    const cv::Mat a(4, 6, CV_8UC1, cv::Scalar(3));
    EXPECT_FALSE(tracker::bitmapsEqual(a, cv::Mat(6, 4, CV_8UC1, cv::Scalar(3)), 1.0));
    EXPECT_FALSE(tracker::bitmapsEqual(a, cv::Mat(4, 6, CV_16UC1, cv::Scalar(3)), 1.0));
    // Every channel counts in the exact comparison.
    cv::Mat c(4, 6, CV_16SC2, cv::Scalar(1, 2));
    cv::Mat d = c.clone();
    // Only the second channel of the last element changes.
    d.at<cv::Vec2s>(3, 5)[1] = 0;
    EXPECT_FALSE(tracker::bitmapsEqual(c, d, 0));
    EXPECT_TRUE(tracker::bitmapsEqual(c, c.clone(), 0));
}

// With derivatives requested, the levels vector holds each level's image followed by its
// derivative image.
std::vector<cv::Mat> pyramid(const cv::Mat& image) {
    std::vector<cv::Mat> levels;
    cv::buildOpticalFlowPyramid(
        image, levels, cv::Size(11, 11), 3, true, cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
    return levels;
}

TEST(PyramidsDiffer, NewPicturesAndBlankOnes) {
    const cv::Mat image = test::texture(160, 120);
    const std::vector<cv::Mat> a = pyramid(image), same = pyramid(image.clone());
    EXPECT_FALSE(tracker::pyramidsDiffer(a, same, 0.1, 0, false));
    EXPECT_TRUE(tracker::pyramidsDiffer(a, pyramid(test::texture(160, 120, 9)), 0.1, 0, false));
    // A small change vanishes at the coarse level but not in the full image.
    cv::Mat touched = image.clone();
    touched(cv::Rect(50, 50, 3, 3)) += cv::Scalar(90);
    // A 3 x 3 patch is caught at a 0.01 threshold but not at 0.5.
    EXPECT_TRUE(tracker::pyramidsDiffer(a, pyramid(touched), 0.01, 0, false));
    EXPECT_FALSE(tracker::pyramidsDiffer(a, pyramid(touched), 0.5, 0, false));

    // A uniform new picture has no texture: no news when the check is on.
    const std::vector<cv::Mat> blank = pyramid(cv::Mat(120, 160, CV_8UC1, cv::Scalar(128)));
    EXPECT_TRUE(tracker::pyramidsDiffer(a, blank, 0.1, 1.0, false));
    // With the last flag set, a textureless second pyramid reports no difference even though its
    // content changed.
    EXPECT_FALSE(tracker::pyramidsDiffer(a, blank, 0.1, 1.0, true));
    // The texture of the textured picture is well above 1.
    EXPECT_TRUE(tracker::pyramidsDiffer(blank, a, 0.1, 1.0, true));
}

TEST(AdjustMeanAndDeviation, BlendMovesTowardsTheTarget) {
    const cv::Mat source = test::texture(80, 60);
    cv::Scalar mean, deviation;
    cv::Mat target;
    tracker::adjustMeanAndDeviation(source, target, 100, 20, 1.0);
    cv::meanStdDev(target, mean, deviation);
    EXPECT_NEAR(mean[0], 100, 0.5);
    EXPECT_NEAR(deviation[0], 20, 0.5);

    tracker::adjustMeanAndDeviation(source, target, 100, 20, 0.0);
    // A blend of 0 leaves the source values unchanged.
    EXPECT_EQ(cv::norm(target, source, cv::NORM_INF), 0.0);

    // Halfway, in place: pixel = round(gain (s - m) + m'), gain and m' the
    // averages of source and target values.
    cv::Scalar m0, d0;
    cv::meanStdDev(source, m0, d0);
    cv::Mat inPlace = source.clone();
    tracker::adjustMeanAndDeviation(inPlace, inPlace, 100, 20, 0.5);
    // The gain is the blended deviation over the source deviation: halfway between 20 and d0,
    // divided by d0.
    const double gain = (20 + d0[0]) / 2 / d0[0];
    const double shifted = (100 + m0[0] * gain) / 2;  // the blended mean
    const double s = source.at<std::uint8_t>(7, 9);
    // Allows 1 for rounding.
    EXPECT_NEAR(inPlace.at<std::uint8_t>(7, 9), std::round(s * gain + shifted - m0[0] * gain), 1.0);

    // No spread: only the mean moves.
    cv::Mat flat(10, 10, CV_8UC1, cv::Scalar(50));
    // With zero spread no gain can be derived, so every pixel just moves from 50 to the target
    // mean 80.
    tracker::adjustMeanAndDeviation(flat, flat, 80, 20, 1.0);
    EXPECT_EQ(cv::norm(flat, cv::Mat(10, 10, CV_8UC1, cv::Scalar(80)), cv::NORM_INF), 0.0);

    // Only single-channel images are accepted.
    EXPECT_THROW(tracker::adjustMeanAndDeviation(cv::Mat(4, 4, CV_8UC3), target, 1, 1, 1), std::runtime_error);
}

TEST(MatchIntensities, TakesTheReferencesStatistics) {
    // Halving and adding 60 gives the reference a mean and spread different from those of image.
    const cv::Mat reference = test::texture(80, 60, 3) / 2 + 60;
    cv::Mat image = test::texture(80, 60, 4);
    tracker::matchIntensities(reference, image, 1.0);
    cv::Scalar m0, d0, m1, d1;
    cv::meanStdDev(reference, m0, d0);
    cv::meanStdDev(image, m1, d1);
    EXPECT_NEAR(m1[0], m0[0], 0.5);
    EXPECT_NEAR(d1[0], d0[0], 0.5);
}

TEST(RotateQuarterTurns, MatchesOpenCvForEveryCount) {
    // A 7 x 5 source is not square, so the size checks catch any rotation that fails to swap width
    // and height.
    const cv::Mat source = test::texture(7, 5);
    // Counts are taken modulo 4: -1 acts as 3, 5 as 1 and -6 as 2.
    const std::vector<std::pair<int, int>> cases = {{1, cv::ROTATE_90_CLOCKWISE}, {2, cv::ROTATE_180},
        {3, cv::ROTATE_90_COUNTERCLOCKWISE}, {-1, cv::ROTATE_90_COUNTERCLOCKWISE}, {5, cv::ROTATE_90_CLOCKWISE},
        {-6, cv::ROTATE_180}};
    for (const auto& [k, code] : cases) {
        SCOPED_TRACE(k);
        cv::Mat expected, out;
        cv::rotate(source, expected, code);
        tracker::rotateQuarterTurns(source, out, k);
        ASSERT_EQ(out.size(), expected.size());
        EXPECT_EQ(cv::norm(out, expected, cv::NORM_INF), 0.0);
        cv::Mat inPlace = source.clone();
        // Rotating in place must give the same result despite the changed size.
        tracker::rotateQuarterTurns(inPlace, inPlace, k);
        ASSERT_EQ(inPlace.size(), expected.size());
        EXPECT_EQ(cv::norm(inPlace, expected, cv::NORM_INF), 0.0);
    }
    cv::Mat copy;
    tracker::rotateQuarterTurns(source, copy, 4);
    EXPECT_EQ(cv::norm(copy, source, cv::NORM_INF), 0.0);
    // Four turns still produce a separate buffer, not a view of the source.
    EXPECT_NE(copy.data, source.data);
}

}  // namespace
