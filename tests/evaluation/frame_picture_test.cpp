// The frame picture of the main program: trails end with their tracks and
// keep their length; tracks, output points and their projections land at
// the pixels a pinhole stereo pair gives them.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <quorvane/output.hpp>

#include "evaluation/frame_picture.hpp"

namespace {

TEST(TrackTrails, KeepTheNewestPixelsOfTracksStillSeen) {
    evaluation::TrackTrails trails(3);
    for (int frame = 0; frame < 5; ++frame) {
        std::vector<evaluation::TrailPoint> points = {{1, cv::Point2f(float(frame), 0)}};
        if (frame < 2) points.push_back({2, cv::Point2f(0, float(frame))});
        trails.add(points);
    }
    ASSERT_EQ(trails.trails().size(), 1u);  // track 2 ended
    EXPECT_EQ(trails.trails().at(1), (std::vector<cv::Point2f>{{2, 0}, {3, 0}, {4, 0}}));

    std::vector<tracker::Feature> features(3);
    features[0].id = 5;
    features[0].cameraIndex[0] = 0;
    features[0].status[0] = tracker::Feature::TRACKED;
    features[0].pixel[0] = {7, 8};
    features[1] = features[0];
    features[1].status[0] = tracker::Feature::LOST;
    features[2] = features[0];
    features[2].cameraIndex[0] = 1;
    const std::vector<evaluation::TrailPoint> points = evaluation::firstCameraPoints(features);
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].id, 5);
    EXPECT_EQ(points[0].pixel, cv::Point2f(7, 8));
}

// Two pinhole cameras (f 100, centre (100, 100)) looking along the world's
// z axis, the second 0.1 m along x.
class StereoOutput : public quorvane::VioOutput {
public:
    quorvane::CameraPose getCameraPose(int cameraIndex) const override {
        quorvane::CameraPose pose{};
        pose.pose.position = {0.1 * cameraIndex, 0, 0};
        pose.pose.orientation = {0, 0, 0, 1};
        pose.camera = quorvane::Camera::buildPinhole({{{100, 0, 100}, {0, 100, 100}, {0, 0, 1}}}, 200, 200);
        return pose;
    }
};

// Near the colour: anti-aliased lines shade their edges.
testing::AssertionResult colourAt(const cv::Mat& image, int x, int y, const cv::Vec3b& colour) {
    const cv::Vec3b pixel = image.at<cv::Vec3b>(y, x);
    if (cv::norm(cv::Vec3d(pixel) - cv::Vec3d(colour)) <= 64) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "(" << x << ", " << y << ") is " << pixel << ", not " << colour;
}

TEST(FramePicture, TracksAndOutputsAtTheirPixelsInEachCamera) {
    odometry::FrameVisualization drawing;
    drawing.image = cv::Mat(200, 400, CV_8UC1, cv::Scalar(0));
    drawing.cameraRectangles = {{0, 0, 200, 200}, {200, 0, 200, 200}};
    StereoOutput output;
    output.status = quorvane::TrackingStatus::TRACKING;
    // Seen at (110, 105) in the first camera and (105, 105) in the second;
    // its output pixel is elsewhere, to tell the two apart.
    output.featurePoints.push_back({1, {60, 120}, {0.2, 0.1, 2}, 1});
    output.featurePoints.push_back({2, {-1, -1}, {0, 0, -2}, 1});  // behind the cameras
    std::vector<tracker::Feature> tracks(1);
    tracks[0].id = 3;
    tracks[0].cameraIndex[0] = 0;
    tracks[0].cameraIndex[1] = 1;
    tracks[0].status[0] = tracker::Feature::TRACKED;
    tracks[0].status[1] = tracker::Feature::TRACKED;
    tracks[0].pixel[0] = {150, 150};
    tracks[0].pixel[1] = {140, 150};
    evaluation::TrackTrails trails;
    trails.add({{3, cv::Point2f(170, 150)}});
    trails.add({{3, cv::Point2f(150, 150)}});

    const cv::Mat picture = evaluation::drawFramePicture(drawing, output, trails, tracks);
    ASSERT_EQ(picture.size(), cv::Size(400, 200));
    ASSERT_EQ(picture.type(), CV_8UC3);
    const cv::Vec3b red(0, 0, 255), blue(255, 128, 0), green(0, 255, 0), yellow(0, 255, 255);
    EXPECT_TRUE(colourAt(picture, 110, 105, red));
    EXPECT_TRUE(colourAt(picture, 305, 105, red));
    EXPECT_TRUE(colourAt(picture, 150, 150, blue));
    EXPECT_TRUE(colourAt(picture, 340, 150, blue));
    EXPECT_TRUE(colourAt(picture, 65, 120, green));  // on the circle of radius 5
    EXPECT_TRUE(colourAt(picture, 160, 150, yellow));
    EXPECT_TRUE(colourAt(picture, 100, 100, cv::Vec3b(0, 0, 0)));  // nothing drawn for the point behind
}

}  // namespace
