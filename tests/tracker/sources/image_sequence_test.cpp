// The camera-image factory end to end on real image sequences: grey
// conversion, undistortion, detection and tracking, checked against OpenCV's
// own colour conversion, chessboard geometry and Lucas-Kanade tracking.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "common/image_test_support.hpp"
#include "common/test_images.hpp"
#include "parameters/parameters.hpp"
#include "tracker/sources/image_factory.hpp"

namespace {

using tracker::Image;

// Returns an empty Mat when the file cannot be read, so callers can check empty() and skip.
// Otherwise it swaps the channel order to RGB, since the tests below convert these frames with
// COLOR_RGB2GRAY.
cv::Mat rgbSample(const std::string& name) {
    cv::Mat bgr = cv::imread(test::openCvSample(name), cv::IMREAD_COLOR);
    cv::Mat rgb;
    // The guard keeps an unreadable file as an empty result instead of passing an empty Mat to
    // cvtColor.
    if (!bgr.empty()) cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

// OpenCV's pyramidal Lucas-Kanade with the tracker group's settings.
void referenceFlow(const cv::Mat& from, const cv::Mat& to, const std::vector<cv::Point2f>& points,
    const odometry::ParametersTracker& p, std::vector<cv::Point2f>& flowed, std::vector<uchar>& found) {
    // The per-point errors are required by the call but never compared; only positions and found
    // flags are checked.
    std::vector<float> errors;
    // Flags 0 means OpenCV uses no initial guess, so each point starts at its own position in
    // `from`. The eigenvalue threshold lets OpenCV report a point as not found when its window has
    // too little texture.
    cv::calcOpticalFlowPyrLK(from, to, points, flowed, found, errors,
        cv::Size(p.opticalFlowWindowSize, p.opticalFlowWindowSize), p.opticalFlowMaxLevel,
        cv::TermCriteria(
            cv::TermCriteria::COUNT + cv::TermCriteria::EPS, p.opticalFlowMaxIterations, p.opticalFlowEpsilon),
        0, p.opticalFlowMinEigenThreshold);
}

// The real camera of OpenCV's left01..14 chessboard set (left_intrinsics.yml),
// in the Brown-Conrady model's coefficient order.
std::shared_ptr<const tracker::Camera> chessboardCamera() {
    tracker::Camera::Parameters p;
    p.focalLengthX = p.focalLengthY = 535.91573396163199;
    p.principalPointX = 342.28315473308373;
    p.principalPointY = 235.57082909788173;
    p.model = 2;
    p.distortionCoefficients = {-0.26637260909660682, -0.038588898922304653, 0.0017831947042852964,
        -0.00028122100441115472, 0.23839153080878486, 0, 0, 0};
    return tracker::Camera::build(p, 640, 480);
}

// Largest distance of a chessboard row's corners from their fitted line.
double worstRowResidual(const std::vector<cv::Point2f>& corners, cv::Size board) {
    // Stays 0 for a board with no rows; otherwise it holds the largest absolute perpendicular
    // distance seen so far.
    double worst = 0;
    for (int row = 0; row < board.height; ++row) {
        // Corners come row by row, board.width per row, so row r is [r*width, (r+1)*width). For a
        // 9x6 board, row 2 is indices 18..26.
        const std::vector<cv::Point2f> line(
            corners.begin() + row * board.width, corners.begin() + (row + 1) * board.width);
        cv::Vec4f fit;
        // fitLine gives (vx, vy, x0, y0) with (vx, vy) a unit direction, so the cross product
        // below is the perpendicular distance.
        cv::fitLine(line, fit, cv::DIST_L2, 0, 0.01, 0.01);
        for (const cv::Point2f& p : line) {
            worst = std::max(worst, std::abs(static_cast<double>((p.x - fit[2]) * fit[1] - (p.y - fit[3]) * fit[0])));
        }
    }
    return worst;
}

// Colour frames become grey, corners are detected away from existing ones and
// tracked into the next frame exactly as OpenCV tracks them.
TEST(ImageSequence, DetectsAndTracksColourFrames) {
    // Both sequences run the same checks, and each failure message names the sequence.
    for (const char* sequence : {"rubberwhale", "basketball"}) {
        const cv::Mat first = rgbSample(std::string(sequence) + "1.png");
        const cv::Mat second = rgbSample(std::string(sequence) + "2.png");
        // Missing sample files skip the test instead of failing it.
        QUORVANE_REQUIRE_TEST_DATA(!first.empty() && !second.empty(), "OpenCV sample sequence");
        odometry::Parameters parameters;
        const std::shared_ptr<const tracker::Camera> camera = test::pinhole(first.cols, first.rows, 500);
        std::unique_ptr<Image::Factory> factory = Image::Factory::build(parameters);
        std::unique_ptr<Image> a = factory->makeImage(*test::bitmapOf(first), camera, 0, test::monoImuToCameras());
        std::unique_ptr<Image> b = factory->makeImage(*test::bitmapOf(second), camera, 0, test::monoImuToCameras());

        cv::Mat greyA, greyB;
        cv::cvtColor(first, greyA, cv::COLOR_RGB2GRAY);
        cv::cvtColor(second, greyB, cv::COLOR_RGB2GRAY);
        // A NORM_INF of 0 means every grey pixel equals OpenCV's own conversion exactly. This is
        // also what makes greyA and greyB a fair input for the reference flow.
        ASSERT_EQ(cv::norm(test::pixelsOf(*a), greyA, cv::NORM_INF), 0) << sequence;
        ASSERT_EQ(cv::norm(test::pixelsOf(*b), greyB, cv::NORM_INF), 0) << sequence;
        EXPECT_TRUE(b->differsFrom(*a));

        std::vector<cv::Point2f> points;
        // Detection starts with an empty first argument. The count must reach 50 and stay within
        // maxTracks.
        a->detect({}, 0, points, 0);
        ASSERT_GE(points.size(), 50u) << sequence;
        EXPECT_LE(points.size(), static_cast<std::size_t>(parameters.tracker.maxTracks));

        std::vector<cv::Point2f> tracked;
        std::vector<int> status;
        // Tracking from a into b yields one position and one status per input point, in input
        // order.
        b->track(*a, points, tracked, status, false, 0);
        ASSERT_EQ(tracked.size(), points.size());
        ASSERT_EQ(status.size(), points.size());

        std::vector<cv::Point2f> expected;
        std::vector<uchar> found;
        referenceFlow(greyA, greyB, points, parameters.tracker, expected, found);
        int good = 0;
        for (std::size_t i = 0; i < points.size(); ++i) {
            // Status 1 must hold exactly when OpenCV found the point. Status 5 may appear for a
            // point OpenCV found, while any other status requires OpenCV to have lost the point
            // too.
            EXPECT_EQ(status[i] == 1, found[i] != 0 && status[i] != 5) << sequence << " point " << i;
            if (status[i] != 1) continue;
            ++good;
            EXPECT_NEAR(tracked[i].x, expected[i].x, 1e-2) << sequence << " point " << i;
            EXPECT_NEAR(tracked[i].y, expected[i].y, 1e-2) << sequence << " point " << i;
        }
        // This uses integer division: with 80 points, 80*3/4 = 60, so at least 61 must track.
        EXPECT_GT(good, static_cast<int>(points.size()) * 3 / 4) << sequence;
    }
}

// Undistortion with the real lens of the chessboard set: the board's rows,
// curved in the raw image, are straight in the prepared one, and each corner
// maps back through the two cameras onto its raw position.
TEST(ImageSequence, UndistortsARealLens) {
    const cv::Mat raw = test::greySample("left01.jpg");
    QUORVANE_REQUIRE_TEST_DATA(!raw.empty(), "OpenCV sample left01.jpg");
    odometry::Parameters parameters;
    // Rectification makes the factory undistort, so the image carries a new target camera of the
    // same pixel size.
    parameters.tracker.useRectification = true;
    const std::shared_ptr<const tracker::Camera> lens = chessboardCamera();
    std::unique_ptr<Image::Factory> factory = Image::Factory::build(parameters);
    std::unique_ptr<Image> image = factory->makeImage(*test::bitmapOf(raw), lens, 0, test::monoImuToCameras());
    const std::shared_ptr<const tracker::Camera> target = image->getCamera();
    ASSERT_NE(target, lens);
    EXPECT_EQ(test::pixelsOf(*image).size(), raw.size());

    const cv::Size board(9, 6);
    std::vector<cv::Point2f> rawCorners, corners;
    // The board has 9x6 inner corners, and both detections must succeed on the same board.
    ASSERT_TRUE(cv::findChessboardCorners(raw, board, rawCorners));
    ASSERT_TRUE(cv::findChessboardCorners(test::pixelsOf(*image), board, corners));
    const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.01);
    // A half-window of 5x5 searches an 11x11 area. Refinement stops after 30 iterations or once a
    // step moves less than 0.01 px.
    cv::cornerSubPix(raw, rawCorners, cv::Size(5, 5), cv::Size(-1, -1), criteria);
    cv::cornerSubPix(test::pixelsOf(*image), corners, cv::Size(5, 5), cv::Size(-1, -1), criteria);
    // Raw rows bow by more than 1.2 px, while prepared rows must be straight to under 0.4 px.
    EXPECT_GT(worstRowResidual(rawCorners, board), 1.2);
    EXPECT_LT(worstRowResidual(corners, board), 0.4);  // the calibration's own error

    // Corner i is taken to be the same board corner in both lists, because detection orders both
    // boards the same way.
    for (std::size_t i = 0; i < corners.size(); ++i) {
        Eigen::Vector3d ray;
        Eigen::Vector2d back;
        // Each corner is mapped from an undistorted pixel to a ray through the target camera, then
        // back to a raw pixel through the lens model. The result must land within 0.3 px of the
        // raw corner.
        ASSERT_TRUE(target->pixelToRay(Eigen::Vector2d(corners[i].x, corners[i].y), ray));
        ASSERT_TRUE(lens->rayToPixel(ray, back));
        EXPECT_NEAR(back.x(), rawCorners[i].x, 0.3) << i;
        EXPECT_NEAR(back.y(), rawCorners[i].y, 0.3) << i;
    }
}

// Detection and tracking in undistorted images agree with OpenCV's tracking
// of the raw frames once positions are mapped through the cameras.
TEST(ImageSequence, TracksInUndistortedFrames) {
    const cv::Mat first = rgbSample("rubberwhale1.png");
    const cv::Mat second = rgbSample("rubberwhale2.png");
    QUORVANE_REQUIRE_TEST_DATA(!first.empty() && !second.empty(), "OpenCV sample sequence");
    odometry::Parameters parameters;
    parameters.tracker.useRectification = true;
    tracker::Camera::Parameters p;
    p.focalLengthX = p.focalLengthY = 400;
    p.principalPointX = first.cols / 2.0;
    p.principalPointY = first.rows / 2.0;
    p.model = 2;
    // Only the first two distortion coefficients are non-zero, which is enough to make the target
    // camera differ from the lens.
    p.distortionCoefficients = {-0.05, 0.01, 0, 0, 0, 0, 0, 0};
    const std::shared_ptr<const tracker::Camera> lens = tracker::Camera::build(p, first.cols, first.rows);
    std::unique_ptr<Image::Factory> factory = Image::Factory::build(parameters);
    std::unique_ptr<Image> a = factory->makeImage(*test::bitmapOf(first), lens, 0, test::monoImuToCameras());
    std::unique_ptr<Image> b = factory->makeImage(*test::bitmapOf(second), lens, 0, test::monoImuToCameras());
    const std::shared_ptr<const tracker::Camera> target = a->getCamera();
    // Both frames share one target camera object, so their tracked positions are in the same pixel
    // space.
    ASSERT_EQ(b->getCamera(), target);

    std::vector<cv::Point2f> points, tracked;
    std::vector<int> status;
    a->detect({}, 0, points, 0);
    ASSERT_GE(points.size(), 50u);
    b->track(*a, points, tracked, status, false, 0);

    // Maps a point of the undistorted image to the raw image through a ray. It returns false when
    // either camera cannot map the point.
    auto toRaw = [&](const cv::Point2f& q, cv::Point2f& out) {
        Eigen::Vector3d ray;
        Eigen::Vector2d pixel;
        if (!target->pixelToRay(Eigen::Vector2d(q.x, q.y), ray) || !lens->rayToPixel(ray, pixel)) return false;
        out = cv::Point2f(static_cast<float>(pixel.x()), static_cast<float>(pixel.y()));
        return true;
    };
    std::vector<cv::Point2f> rawPoints, rawTracked;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < points.size(); ++i) {
        cv::Point2f p0, p1;
        // Only points with status 1 whose start and end both map to the raw image are kept, so
        // rawPoints[k] and rawTracked[k] stay paired.
        if (status[i] == 1 && toRaw(points[i], p0) && toRaw(tracked[i], p1)) {
            rawPoints.push_back(p0);
            rawTracked.push_back(p1);
            index.push_back(i);
        }
    }
    // More than half of the detected points must survive this filter.
    ASSERT_GT(rawPoints.size(), points.size() / 2);
    cv::Mat greyA, greyB;
    cv::cvtColor(first, greyA, cv::COLOR_RGB2GRAY);
    cv::cvtColor(second, greyB, cv::COLOR_RGB2GRAY);
    std::vector<cv::Point2f> expected;
    std::vector<uchar> found;
    // OpenCV tracks the raw grey frames from the mapped start points. Its results are then
    // compared with the tracker's mapped end points.
    referenceFlow(greyA, greyB, rawPoints, parameters.tracker, expected, found);
    int agree = 0;
    int compared = 0;
    for (std::size_t k = 0; k < rawPoints.size(); ++k) {
        if (!found[k]) continue;
        ++compared;
        // The comparison adds 1 to the count when the two positions are within 0.3 px.
        agree += cv::norm(expected[k] - rawTracked[k]) < 0.3;
    }
    // Points OpenCV lost are left out of `compared`. For example, with 100 compared, 100*8/10 =
    // 80, so at least 81 must agree.
    EXPECT_GT(agree, compared * 8 / 10) << agree << " of " << compared;
}

}  // namespace
