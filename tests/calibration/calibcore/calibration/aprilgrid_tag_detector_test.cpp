#include "calibcore/calibration/aprilgrid_tag_detector.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <opencv2/aruco.hpp>

#include "calibration/calibcore/calibration/aprilgrid_scene.hpp"

namespace {

using calibcore::AprilGridTagDetector;
using calibcore::ManagedImage;

struct TagCorners {
    std::vector<Eigen::Vector2d> positions, rejected_positions;
    std::vector<std::int32_t> ids, rejected_ids;
    std::vector<double> radii, rejected_radii;
};

TagCorners findGridTags(const ManagedImage<std::uint16_t>& image, int tag_count) {
    AprilGridTagDetector detector;
    detector.build(tag_count);
    TagCorners out;
    detector.find_tags(
        image, out.positions, out.ids, out.radii, out.rejected_positions, out.rejected_ids, out.rejected_radii);
    return out;
}

// The ids OpenCV's own AprilTag-family detector (border two bits) reads in
// the image.
std::set<int> arucoIds(const ManagedImage<std::uint16_t>& image) {
    cv::Mat grey(int(image.height()), int(image.width()), CV_8U);
    for (int y = 0; y < grey.rows; ++y)
        for (int x = 0; x < grey.cols; ++x) grey.at<std::uint8_t>(y, x) = std::uint8_t(image(x, y) >> 8);
    cv::Ptr<cv::aruco::DetectorParameters> params = cv::aruco::DetectorParameters::create();
    params->markerBorderBits = 2;
    std::vector<int> ids;
    std::vector<std::vector<cv::Point2f>> corners;
    cv::aruco::detectMarkers(
        grey, cv::aruco::getPredefinedDictionary(cv::aruco::DICT_APRILTAG_36h11), corners, ids, params);
    return {ids.begin(), ids.end()};
}

struct ViewCase {
    const char* name;
    double distance;
    Eigen::Vector3d tilt;
    double roll;
    double blur_sigma, noise_sigma;
    int least_tags;  // of the 36 in view
};

// Every corner found has its id, tags come in id order with corners 0 to 3,
// and the corners lie at their true pixel (RMS under 0.1 px, none off by
// 0.2 px or more: cornerSubPix's fixed small window locks a little to the
// pixel grid), from frontal, tilted, rolled (upside down included) and
// distant views with blur and noise. The library misses some tags of
// oblique views, whose corner squares join them to their neighbours.
TEST(AprilGridTagDetector, FindsCornersInOrderAtSubPixelPrecision) {
    test::AprilGridSpec grid;  // 6 x 6 tags of 5 cm
    grid.tag_size = 0.05;
    const int width = 640, height = 480;
    const calibcore::CameraModelVariant camera = test::pinholeCamera(500, width, height);
    const ViewCase cases[] = {
        {"frontal", 0.6, Eigen::Vector3d::Zero(), 0.0, 1.0, 1.0, 36},
        {"frontal sharp", 0.6, Eigen::Vector3d::Zero(), 0.0, 0.5, 0.0, 36},
        {"frontal blurred", 0.6, Eigen::Vector3d::Zero(), 0.0, 1.5, 2.0, 36},
        {"tilted about x", 0.6, Eigen::Vector3d(0.5, 0, 0), 0.0, 1.0, 2.0, 36},
        {"tilted about y, rolled", 0.65, Eigen::Vector3d(0, -0.6, 0), 0.4, 1.2, 2.0, 20},
        {"oblique, upside down", 0.65, Eigen::Vector3d(0.35, 0.35, 0), 3.1, 1.0, 2.0, 30},
        {"distant", 0.85, Eigen::Vector3d(0.2, 0.1, 0), -1.2, 0.8, 1.5, 30},
    };
    for (const ViewCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::AprilGridRender render;
        render.grid = grid;
        render.blur_sigma = c.blur_sigma;
        render.noise_sigma = c.noise_sigma;
        const util::SE3 T_c_t = test::gridView(grid, c.distance, c.tilt, c.roll);
        const auto image = render.render(camera, T_c_t, width, height);
        const TagCorners found = findGridTags(*image, grid.tag_count());

        EXPECT_TRUE(found.rejected_ids.empty());
        ASSERT_EQ(found.ids.size() % 4, 0u);
        EXPECT_GE(found.ids.size(), std::size_t(4 * c.least_tags));
        double worst = 0, sum2 = 0;
        for (std::size_t i = 0; i < found.ids.size(); ++i) {
            const int id = found.ids[i];
            ASSERT_EQ(id % 4, int(i % 4));
            if (i % 4 == 0 && i > 0) {
                ASSERT_GT(id, found.ids[i - 1]);
            } else if (i % 4 != 0) {
                ASSERT_EQ(id, found.ids[i - 1] + 1);
            }
            const Eigen::Vector2d truth = test::projectTargetPoint(camera, T_c_t, grid.corner(id / 4, id % 4));
            worst = std::max(worst, (found.positions[i] - truth).norm());
            sum2 += (found.positions[i] - truth).squaredNorm();
            EXPECT_GE(found.radii[i], 2.0);
        }
        EXPECT_LT(worst, 0.2);
        EXPECT_LT(std::sqrt(sum2 / double(found.ids.size())), 0.1);
    }
}

// Tags at the image edge, foreign ids and too few tags: the margin drops a
// tag that OpenCV still reads; ids of the grid only; four tags are enough,
// three are not.
TEST(AprilGridTagDetector, KeepsOnlyUsableGridTags) {
    const int width = 640, height = 480;
    const calibcore::CameraModelVariant camera = test::pinholeCamera(500, width, height);
    test::AprilGridSpec grid;
    grid.cols = 2;
    grid.rows = 2;
    const util::SE3 frontal = test::gridView(grid, 0.4, Eigen::Vector3d::Zero(), 0.0);

    {
        SCOPED_TRACE("four tags, then three");
        test::AprilGridRender render;
        render.grid = grid;
        const TagCorners four = findGridTags(*render.render(camera, frontal, width, height), 4);
        EXPECT_EQ(four.ids.size() + four.rejected_ids.size(), 16u);
        render.hidden_tags = {2};
        const TagCorners three = findGridTags(*render.render(camera, frontal, width, height), 4);
        EXPECT_TRUE(three.ids.empty());
        EXPECT_TRUE(three.rejected_ids.empty());
    }
    {
        SCOPED_TRACE("foreign ids");
        test::AprilGridRender render;
        render.grid.cols = 3;
        render.grid.rows = 2;
        const auto image =
            render.render(camera, test::gridView(render.grid, 0.4, Eigen::Vector3d::Zero(), 0.0), width, height);
        const TagCorners found = findGridTags(*image, 4);  // a 2 x 2 grid: tags 4 and 5 are foreign
        ASSERT_EQ(found.ids.size(), 16u);
        EXPECT_EQ(found.ids.back(), 15);
        EXPECT_EQ(arucoIds(*image), (std::set<int>{0, 1, 2, 3, 4, 5}));
    }
    {
        SCOPED_TRACE("border margin");
        // Five tags in a row, the first with its left edge about 2 px from
        // the image's left edge.
        test::AprilGridRender render;
        render.grid.cols = 5;
        render.grid.rows = 1;
        const double f = 500, z = 0.6;
        const Eigen::Vector3d centre(0, 0.02, 0);
        Eigen::Matrix3d R;
        R << 1, 0, 0, 0, -1, 0, 0, 0, -1;
        // Target x = 0 lands at pixel 2: u = f·x/z + cx.
        const double x_at_left = (2.0 - (0.5 * width - 0.5)) * z / f;
        const util::SE3 pose(Eigen::Vector3d(x_at_left, centre.y(), z), Eigen::Quaterniond(R));
        const auto image = render.render(camera, pose, width, height);
        const TagCorners found = findGridTags(*image, 5);
        ASSERT_EQ(found.ids.size(), 16u);
        EXPECT_EQ(found.ids.front(), 4);  // tag 0 dropped
        EXPECT_EQ(arucoIds(*image).count(0), 1u);
    }
}

// A grid tag printed twice empties the result with the message.
TEST(AprilGridTagDetector, RefusesAGridTagSeenTwice) {
    const int width = 640, height = 480;
    const calibcore::CameraModelVariant camera = test::pinholeCamera(500, width, height);
    test::AprilGridRender render;
    render.grid.cols = 3;
    render.grid.rows = 2;
    const util::SE3 view = test::gridView(render.grid, 0.45, Eigen::Vector3d::Zero(), 0.0);
    render.extra_tags = {{4, Eigen::Vector2d(0.0, 2.2 * render.grid.step())}};
    const auto image = render.render(camera, view, width, height);
    testing::internal::CaptureStderr();
    const TagCorners found = findGridTags(*image, 6);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(found.ids.empty());
    EXPECT_TRUE(found.rejected_ids.empty());
    EXPECT_EQ(err, "Wild Apriltag detected. Hide them!\n");
}

TEST(AprilGridTagDetector, RefinementRadiusAndSettings) {
    EXPECT_DOUBLE_EQ(calibcore::tag_refinement_radius(100), 2.0);
    EXPECT_DOUBLE_EQ(calibcore::tag_refinement_radius(800), 14.0);
    AprilGridTagDetector detector;
    detector.build(36);
    EXPECT_TRUE(detector.settings().refine_corners);
    EXPECT_EQ(detector.settings().min_tags, 4u);
    EXPECT_EQ(detector.settings().border_margin, 4.0);
    EXPECT_EQ(detector.settings().black_border, 2);
}

}  // namespace
