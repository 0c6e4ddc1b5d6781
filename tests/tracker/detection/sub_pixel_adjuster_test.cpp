/*
 * Checks that the sub-pixel adjuster refines points exactly as cv::cornerSubPix does with the same
 * 30 iterations and window of 5, and that a point whose refinement ends outside the image keeps
 * its input position. One synthetic image with two line crossings covers both cases: one crossing
 * lies inside the image, the other just beyond its right edge. The same points then run through
 * the Feature::Point overload, and an empty vector shows nothing is added.
 */
#include "tracker/detection/sub_pixel_adjuster.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

namespace {

using tracker::Feature;
using tracker::SubPixelAdjuster;

// Two anti-aliased lines crossing at `corner` (may lie outside the image):
// their gradients pin cornerSubPix to the crossing.
cv::Mat crossing(cv::Size size, cv::Point2f corner) {
    const int s = 8;  // drawing sub-pixel bits
    cv::Mat big(size, CV_8UC1, cv::Scalar(30));
    // Converts to the fixed point that cv::line expects with shift s. For example, x = 25.3
    // becomes cvRound(25.3 * 256) = 6477, so the crossing is drawn at sub-pixel precision.
    auto fixed = [&](cv::Point2f p) { return cv::Point(cvRound(p.x * (1 << s)), cvRound(p.y * (1 << s))); };
    // Two diagonals, each reaching 60 px either way from the corner, so both lines cross the whole
    // 60 x 40 image.
    const cv::Point2f d1(60, 60), d2(60, -60);
    cv::line(big, fixed(corner - d1), fixed(corner + d1), cv::Scalar(220), 1, cv::LINE_AA, s);
    cv::line(big, fixed(corner - d2), fixed(corner + d2), cv::Scalar(220), 1, cv::LINE_AA, s);
    return big;
}

TEST(SubPixelAdjuster, RefinesLikeCornerSubPixAndRestoresPointsLeavingTheImage) {
    odometry::ParametersTracker parameters;
    parameters.subPixelIterations = 30;
    parameters.subPixelWindow = 5;
    // One crossing inside the image and one just beyond its right edge.
    const cv::Mat outside = crossing(cv::Size(60, 40), cv::Point2f(61.0f, 20.4f));
    const cv::Mat inside = crossing(cv::Size(60, 40), cv::Point2f(25.3f, 20.4f));
    // The pixelwise maximum keeps both crossings' bright lines over the shared background of 30.
    const cv::Mat both = cv::max(outside, inside);

    std::unique_ptr<SubPixelAdjuster> adjuster = SubPixelAdjuster::build(parameters);
    std::vector<cv::Point2f> points = {{24, 21}, {57, 20}};
    std::vector<cv::Point2f> reference = points;
    cv::cornerSubPix(both, reference, cv::Size(5, 5), cv::Size(-1, -1),
        cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.03));
    // Precondition: the reference moves the second point to x >= 60, off the 60-pixel-wide image,
    // so the restore case is really exercised.
    ASSERT_GE(reference[1].x, 60.0f) << "the reference refinement should leave the image";
    adjuster->adjust(both, points);
    EXPECT_EQ(points[0], reference[0]);
    EXPECT_NEAR(points[0].x, 25.3f, 0.2f);
    EXPECT_NEAR(points[0].y, 20.4f, 0.2f);
    // Exact equality: a point whose refinement leaves the image gets its input back, not a clamped
    // value.
    EXPECT_EQ(points[1], cv::Point2f(57, 20));

    std::vector<Feature::Point> featurePoints = {{24, 21}, {57, 20}};
    adjuster->adjust(both, featurePoints);
    // The Feature::Point overload gives the same refined x as the cv::Point2f path.
    EXPECT_EQ(featurePoints[0].x, reference[0].x);
    EXPECT_EQ(featurePoints[1].x, 57.0f);

    std::vector<cv::Point2f> none;
    adjuster->adjust(both, none);
    EXPECT_TRUE(none.empty());
}

}  // namespace
