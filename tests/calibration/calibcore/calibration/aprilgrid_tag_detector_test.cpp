#include "calibcore/calibration/aprilgrid_tag_detector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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
    Eigen::Vector3d tilt;  // angle-axis, radians
    double roll;
    double blur_sigma, noise_sigma;
};

// Every tag of the 6 x 6 grid is found with its id, tags come in id order
// with corners 0 to 3, no corner is rejected, and every corner lies within
// 0.1 px of its true pixel (root mean square under 0.04 px): frontal, tilted
// by up to 45 degrees (where the blurred crossings with the corner squares
// join the tags to their neighbours), rolled (upside down included) and
// distant views, with blur and noise. The images are blurred before the
// pixels integrate them, as by a lens: blurring the pixels instead moves the
// crossings of the smallest tags by up to 0.1 px against the true
// projection. OpenCV's detector of the same family and border misses tags
// in some of these views.
TEST(AprilGridTagDetector, FindsCornersInOrderAtSubPixelPrecision) {
    test::AprilGridSpec grid;  // 6 x 6 tags of 5 cm
    grid.tag_size = 0.05;
    const int width = 640, height = 480;
    const calibcore::CameraModelVariant camera = test::pinholeCamera(500, width, height);
    const ViewCase cases[] = {
        {"frontal", 0.6, Eigen::Vector3d::Zero(), 0.0, 1.0, 1.0},
        {"frontal blurred, rolled", 0.6, Eigen::Vector3d::Zero(), 0.3, 1.5, 2.0},
        {"45 degrees about x", 0.56, Eigen::Vector3d(0.785, 0, 0), 0.0, 1.0, 1.5},
        // The far tags of this view are about 24 px wide.
        {"45 degrees about y, rolled", 0.6, Eigen::Vector3d(0, -0.785, 0), -0.2, 1.0, 1.0},
        {"45 degrees oblique, upside down", 0.62, Eigen::Vector3d(0.555, 0.555, 0), 3.1, 1.0, 1.5},
        {"30 degrees, rolled", 0.6, Eigen::Vector3d(0.3, -0.4, 0), -1.2, 1.3, 2.0},
        {"distant", 0.75, Eigen::Vector3d(0.2, 0.1, 0), 0.7, 0.8, 1.5},
        {"45 degrees, rolled", 0.64, Eigen::Vector3d(-0.471, 0.628, 0), 2.2, 0.9, 1.0},
    };
    std::set<int> missed_by_opencv;
    unsigned seed = 11;
    for (const ViewCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::AprilGridRender render;
        render.grid = grid;
        render.blur_sigma = c.blur_sigma;
        render.noise_sigma = c.noise_sigma;
        render.samples = 12;
        render.fine = 4;
        render.seed = seed++;
        const util::SE3 T_c_t = test::gridView(grid, c.distance, c.tilt, c.roll);
        for (int t = 0; t < grid.tag_count(); ++t) {
            for (int k = 0; k < 4; ++k) {
                const Eigen::Vector2d p = test::projectTargetPoint(camera, T_c_t, grid.corner(t, k));
                ASSERT_TRUE(p.x() > 8 && p.y() > 8 && p.x() < width - 9 && p.y() < height - 9);
            }
        }
        const auto image = render.render(camera, T_c_t, width, height);
        const TagCorners found = findGridTags(*image, grid.tag_count());

        EXPECT_TRUE(found.rejected_ids.empty());
        std::string missing;
        for (int id = 0; id < 4 * grid.tag_count(); ++id) {
            if (std::find(found.ids.begin(), found.ids.end(), id) == found.ids.end())
                missing += std::to_string(id) + " ";
        }
        ASSERT_EQ(found.ids.size(), std::size_t(4 * grid.tag_count())) << "corners missing: " << missing;
        double worst = 0, square_sum = 0;
        for (std::size_t i = 0; i < found.ids.size(); ++i) {
            ASSERT_EQ(found.ids[i], int(i));
            const Eigen::Vector2d truth = test::projectTargetPoint(camera, T_c_t, grid.corner(int(i) / 4, int(i) % 4));
            worst = std::max(worst, (found.positions[i] - truth).norm());
            square_sum += (found.positions[i] - truth).squaredNorm();
            EXPECT_GE(found.radii[i], 2.0);
        }
        EXPECT_LT(worst, 0.1);
        EXPECT_LT(std::sqrt(square_sum / double(found.ids.size())), 0.04);
        if (arucoIds(*image).size() < std::size_t(grid.tag_count())) missed_by_opencv.insert(int(seed));
    }
    EXPECT_FALSE(missed_by_opencv.empty());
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
// A second print of a grid tag anywhere in view empties the result: below
// the grid, beside it, and one that only the plain image shows (its corners
// away from every crossing, so a cut pass finds it beside the grid's copy).
TEST(AprilGridTagDetector, RefusesAGridTagSeenTwice) {
    const int width = 640, height = 480;
    const calibcore::CameraModelVariant camera = test::pinholeCamera(500, width, height);
    struct Case {
        int id;
        double x, y;  // corner 0 of the second print, in grid steps
        double tilt;  // about the target's x axis, radians
    };
    for (const Case& c : {Case{4, 0.0, 2.2, 0.0}, Case{0, 3.3, 0.5, 0.0}, Case{5, -1.4, 1.0, 0.0},
             Case{2, 1.0, -1.3, 0.0}, Case{4, 3.3, 1.2, 0.6}}) {
        SCOPED_TRACE(testing::Message() << "id " << c.id << " at (" << c.x << ", " << c.y << ")");
        test::AprilGridRender render;
        render.grid.cols = 3;
        render.grid.rows = 2;
        const util::SE3 view = test::gridView(render.grid, 0.5, Eigen::Vector3d(c.tilt, 0, 0), 0.0);
        render.extra_tags = {{c.id, Eigen::Vector2d(c.x * render.grid.step(), c.y * render.grid.step())}};
        const auto image = render.render(camera, view, width, height);
        testing::internal::CaptureStderr();
        const TagCorners found = findGridTags(*image, 6);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(found.ids.empty());
        EXPECT_TRUE(found.rejected_ids.empty());
        EXPECT_EQ(err, "Wild Apriltag detected. Hide them!\n");
    }
}

TEST(AprilGridTagDetector, RefinementRadiusAndSettings) {
    EXPECT_DOUBLE_EQ(calibcore::tag_refinement_radius(100), 2.0);
    EXPECT_DOUBLE_EQ(calibcore::tag_refinement_radius(800), 14.0);
    // ceil(radius + 1), or 0.15 of the side when that is larger.
    EXPECT_EQ(calibcore::tag_refinement_window(2.0, 20), 3);
    EXPECT_EQ(calibcore::tag_refinement_window(2.0, 40), 6);
    EXPECT_EQ(calibcore::tag_refinement_window(14.0, 200), 30);
    AprilGridTagDetector detector;
    detector.build(36);
    EXPECT_TRUE(detector.settings().refine_corners);
    EXPECT_EQ(detector.settings().min_tags, 4u);
    EXPECT_EQ(detector.settings().border_margin, 4.0);
    EXPECT_EQ(detector.settings().black_border, 2);
}

}  // namespace
