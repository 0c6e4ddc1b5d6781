/*
 * Tests makeCalibrationPattern, which turns a JSON target description into a pattern whose corner
 * count, 3D corners and grid lines are checked against hand-worked values, and whose refusals are
 * checked by the exact text thrown and printed to stderr. The detection tests draw a planar target
 * through a pinhole homography (renderPlanar, posed by viewOf), run the pattern's detector through
 * create_pattern()->detect_corners, and compare the result with OpenCV's own finders on the same
 * 8-bit image (highBytes) and with the pattern's corners projected by project. The custom and
 * ext_checker kinds take their detections from the description, and their detectors look those up
 * by time and camera.
 */
#include "calibtool/targets/calibration_targets.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "calibration/calibcore/calibration/aprilgrid_scene.hpp"
#include "common/error_text.hpp"

namespace {

using quorvane::calibration::makeCalibrationPattern;
using Lines = std::vector<std::vector<std::int32_t>>;

// 36 tags with 4 corners each give 144; with spacing 0.3 the tag pitch is 0.05 × 1.3 = 0.065 m.
const char* kAprilGrid = R"({"kind": "aprilgrid", "tagCols": 6, "tagRows": 6, "tagSize": 0.05, "tagSpacing": 0.3})";
// 9 × 6 inner corners, 25 mm apart: 54 corners.
const char* kCheckerboard = R"({"kind": "checkerboard", "targetCols": 9, "targetRows": 6,
    "rowSpacingMeters": 0.025, "colSpacingMeters": 0.025})";
// 4 × 11 points: 44 corners.
const char* kCircleGrid = R"({"kind": "circlegrid", "rows": 4, "cols": 11, "pointDistanceMeters": 0.02})";

TEST(CalibrationTargets, CornersAndGridLinesOfEveryKind) {
    struct Case {
        std::string description;
        std::size_t corners;
        std::vector<std::pair<int, Eigen::Vector3d>> points;
        std::size_t lines, line_length;
        std::vector<std::int32_t> first_line;
    };
    // Worked AprilGrid ids are tag × 4 + corner: id 28 is tag 7 (row 1, column 1) corner 0 at
    // (0.065, 0.065), id 30 is its corner 2 at +0.05 on both axes, id 143 is tag 35 corner 3. In
    // the fourth case id 5 is row 1, column 2, so x = 2 × colSpacing 2 = 4 and y = 1 × rowSpacing
    // 1 = 1. In the fifth the pitch is 1.5, so id 5 (tag 1, corner 1) lies at x = 1.5 + 1 = 2.5.
    const std::vector<Case> cases = {
        {kAprilGrid, 144, {{28, {0.065, 0.065, 0}}, {30, {0.115, 0.115, 0}}, {143, {5 * 0.065, 5 * 0.065 + 0.05, 0}}},
            12, 12, {0, 1, 4, 5, 8, 9, 12, 13, 16, 17, 20, 21}},
        {kCheckerboard, 54, {{10, {0.025, 0.025, 0}}, {53, {0.2, 0.125, 0}}}, 6, 9, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {kCircleGrid, 44, {{5, {0.01, 0.03, 0}}, {4, {0.01, 0.01, 0}}, {43, {0.1, 0.06, 0}}, {7, {0.01, 0.07, 0}}}, 4,
            6, {0, 8, 16, 24, 32, 40}},
        // "custom" inside a value still builds a checkerboard (searched first).
        {R"({"targetCols": 3, "targetRows": 2, "rowSpacingMeters": 1, "colSpacingMeters": 2,
             "note": "checkerboard, not custom"})",
            6, {{5, {4, 1, 0}}}, 2, 3, {0, 1, 2}},
        // "tagCols" alone names an AprilGrid.
        {R"({"tagCols": 2, "tagRows": 1, "tagSize": 1, "tagSpacing": 0.5})", 8, {{5, {2.5, 0, 0}}}, 2, 4, {0, 1, 4, 5}},
    };
    for (const Case& c : cases) {
        // Labels every failure below with the description being tested.
        SCOPED_TRACE(c.description);
        const auto pattern = makeCalibrationPattern(c.description);
        // ASSERT stops the case before corner() is asked for ids the pattern might not have.
        ASSERT_EQ(pattern->corner_count(), c.corners);
        for (const auto& [id, p] : c.points)
            EXPECT_LT((pattern->corner(id) - Eigen::Vector4d(p.x(), p.y(), p.z(), 1)).norm(), 1e-12) << id;
        const Lines lines = pattern->create_pattern()->grid_lines();
        ASSERT_EQ(lines.size(), c.lines);
        for (const auto& line : lines) EXPECT_EQ(line.size(), c.line_length);
        EXPECT_EQ(lines[0], c.first_line);
    }
    // AprilGrid: the bottom edges (ids 4t + 2, 4t + 3) follow the top edges.
    EXPECT_EQ(makeCalibrationPattern(kAprilGrid)->create_pattern()->grid_lines()[6][0], 2);
    // Circle grid line j: ids 2kW + j.
    EXPECT_EQ(makeCalibrationPattern(kCircleGrid)->create_pattern()->grid_lines()[3],
        (std::vector<std::int32_t>{3, 11, 19, 27, 35, 43}));
}

TEST(CalibrationTargets, RefusedDescriptions) {
    // Gives what() of whatever the call throws, or "no error" when it returns.
    const auto message = [](const std::string& text) {
        try {
            makeCalibrationPattern(text);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(message(R"({"kind": "grid"})"), "Quorvane Unknown calibration pattern type");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Quorvane ERROR: Unknown calibration pattern type\n"),
        std::string::npos);
    // Integer keys take JSON integers only; number keys take both.
    EXPECT_NE(message(R"({"kind": "aprilgrid", "tagCols": 6.0, "tagRows": 6, "tagSize": 1, "tagSpacing": 0.3})")
                  .find("tagCols"),
        std::string::npos);
    // A tag spacing of 0 is accepted.
    EXPECT_EQ(
        message(R"({"kind": "aprilgrid", "tagCols": 6, "tagRows": 6, "tagSize": 1, "tagSpacing": 0})"), "no error");
    EXPECT_THROW(makeCalibrationPattern(R"({"kind": "aprilgrid", "tagCols": 6, "tagRows": 6, "tagSize": "1",
        "tagSpacing": 0.3})"),
        nlohmann::json::type_error);
    EXPECT_THROW(makeCalibrationPattern(R"({"kind": "checkerboard", "targetCols": 9})"), nlohmann::json::out_of_range);
    testing::internal::CaptureStderr();
    EXPECT_EQ(message(R"({"kind": "custom_x", "features3d": [], "images": []})"),
        "Quorvane Calibration pattern kind must be custom");
    // Numbers beyond double's range name the source and the field.
    EXPECT_EQ(message(R"({"kind": "aprilgrid", "tagCols": 6, "tagRows": 6, "tagSize": 1e400, "tagSpacing": 0.3})"),
        "Quorvane the calibration target description: field `tagSize`: number overflow parsing '1e400' (beyond the "
        "range of a double)");
    // With a source name given as second argument, the message quotes it in place of "the
    // calibration target description".
    EXPECT_EQ(
        test::errorText([] { makeCalibrationPattern(R"({"kind": "checkerboard", "targetCols": 1e999})", "t.json"); }),
        "Quorvane t.json: field `targetCols`: number overflow parsing '1e999' (beyond the range of a double)");
    testing::internal::GetCapturedStderr();
}

// Sizes and distances that give no target, refused naming the key before
// any corner is allocated (2e9 × 2e9 tags would take minutes to fail).
TEST(CalibrationTargets, RefusedSizesAndDistances) {
    const auto aprilgrid = [](const std::string& cols, const std::string& rows, const std::string& size,
                               const std::string& spacing) {
        // JSON numbers are spliced in as text so that values such as 2000000000 or -0.05 reach the
        // parser exactly as written.
        return R"({"kind": "aprilgrid", "tagCols": )" + cols + R"(, "tagRows": )" + rows + R"(, "tagSize": )" + size +
            R"(, "tagSpacing": )" + spacing + "}";
    };
    const auto checkerboard = [](const std::string& cols, const std::string& rows, const std::string& row_spacing,
                                  const std::string& col_spacing) {
        return R"({"kind": "checkerboard", "targetCols": )" + cols + R"(, "targetRows": )" + rows +
            R"(, "rowSpacingMeters": )" + row_spacing + R"(, "colSpacingMeters": )" + col_spacing + "}";
    };
    const auto circlegrid = [](const std::string& cols, const std::string& rows, const std::string& distance) {
        return R"({"kind": "circlegrid", "cols": )" + cols + R"(, "rows": )" + rows + R"(, "pointDistanceMeters": )" +
            distance + "}";
    };
    // Shared tails of the checkerboard and circle grid messages.
    const std::string side = "must be 1 to 1000", metres = "must be a positive distance in metres";
    // For 2e9 × 2e9 the message gives the full product 4e18, and 25 × 24 = 600 already exceeds the
    // family's 587 tags.
    const std::pair<std::string, std::string> cases[] = {
        {aprilgrid("2000000000", "2000000000", "0.05", "0.3"),
            "tagCols and tagRows = 2000000000, 2000000000: 4000000000000000000 tags, but the tag family has only 587"},
        {aprilgrid("25", "24", "0.05", "0.3"),
            "tagCols and tagRows = 25, 24: 600 tags, but the tag family has only 587"},
        {aprilgrid("0", "6", "0.05", "0.3"), "tagCols and tagRows = 0, 6: must be positive"},
        {aprilgrid("6", "6", "0", "0.3"), "tagSize = 0: must be positive and finite"},
        {aprilgrid("6", "6", "-0.05", "0.3"), "tagSize = -0.05: must be positive and finite"},
        {aprilgrid("6", "6", "0.05", "-0.1"), "tagSpacing = -0.1: must be finite and not negative"},
        {checkerboard("2000000000", "2000000000", "0.02", "0.02"),
            "Calibration pattern \"targetCols\" = 2000000000: " + side},
        {checkerboard("0", "6", "0.02", "0.02"), "Calibration pattern \"targetCols\" = 0: " + side},
        {checkerboard("9", "-6", "0.02", "0.02"), "Calibration pattern \"targetRows\" = -6: " + side},
        {checkerboard("9", "6", "0", "0.02"), "Calibration pattern \"rowSpacingMeters\" = 0: " + metres},
        {checkerboard("9", "6", "0.02", "-0.02"), "Calibration pattern \"colSpacingMeters\" = -0.02: " + metres},
        {circlegrid("11", "2000000000", "0.02"), "Calibration pattern \"rows\" = 2000000000: " + side},
        {circlegrid("0", "4", "0.02"), "Calibration pattern \"cols\" = 0: " + side},
        {circlegrid("11", "4", "0"), "Calibration pattern \"pointDistanceMeters\" = 0: " + metres},
        {circlegrid("11", "4", "-1e-3"), "Calibration pattern \"pointDistanceMeters\" = -0.001: " + metres},
    };
    for (const auto& [text, expected] : cases) {
        testing::internal::CaptureStderr();
        std::string thrown = "no error";
        try {
            makeCalibrationPattern(text);
        } catch (const std::exception& e) {
            thrown = e.what();
        }
        // Each refusal is both printed with "Quorvane ERROR: " and thrown with "Quorvane ", with
        // the same text after the prefix.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorvane ERROR: " + expected + "\n") << text;
        EXPECT_EQ(thrown, "Quorvane " + expected) << text;
    }
    // The largest grids still build.
    EXPECT_EQ(makeCalibrationPattern(aprilgrid("1", "587", "0.05", "0"))->corner_count(), 4u * 587);
    EXPECT_EQ(makeCalibrationPattern(checkerboard("1000", "2", "0.02", "0.02"))->corner_count(), 2000u);
}

TEST(CalibrationTargets, DetectionsFromTheDescription) {
    // Images 0 and 2 are both camera 0 at 1.5 s, hence the duplicate warning.
    const std::string custom = R"({"kind": "custom", "features3d": [[0, 0, 0], [1, 0, 0.5], [0, 1, 0]],
        "images": [
          {"id": 0, "cameraId": 0, "time": 1.5, "points2d": [{"pixel": [10, 20], "id": 2}]},
          {"id": 1, "cameraId": 1, "time": 1.5, "points2d": [{"pixel": [1, 2], "id": 0}]},
          {"id": 2, "cameraId": 0, "time": 1.5, "points2d": [{"pixel": [30, 40.5], "id": 1}, {"pixel": [5, 6], "id": 0}]}
        ]})";
    testing::internal::CaptureStderr();
    const auto pattern = makeCalibrationPattern(custom);
    // Time appears in nanoseconds: 1.5 s is 1500000000.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Duplicate timestamp 1500000000 (cam 0) in custom calibration target!\n");
    EXPECT_EQ(pattern->corner(1), Eigen::Vector4d(1, 0, 0.5, 1));
    auto detector = pattern->create_pattern();
    calibcore::DetectedCorners detected, rejected;
    // Filled beforehand so the test can see detect_corners clear it.
    rejected.corner_ids = {7};
    // Detections are looked up by exact time in nanoseconds and camera; the image list is empty
    // because none is read.
    detector->detect_corners({}, detected, rejected, 1'500'000'000, 0);
    EXPECT_EQ(detected.corner_ids, (std::vector<std::int32_t>{1, 0}));  // the later record wins
    EXPECT_EQ(detected.corner_positions[0], Eigen::Vector2d(30, 40.5));
    // Each detection gets a radius of 2.0.
    EXPECT_EQ(detected.radii, (std::vector<double>{2.0, 2.0}));
    EXPECT_TRUE(rejected.corner_ids.empty());
    // No image record for camera 2, so all three lists are emptied.
    detector->detect_corners({}, detected, rejected, 1'500'000'000, 2);
    EXPECT_TRUE(detected.corner_ids.empty() && detected.corner_positions.empty() && detected.radii.empty());
    // One nanosecond off finds no record: the lookup matches times exactly.
    detector->detect_corners({}, detected, rejected, 1'500'000'001, 0);
    EXPECT_TRUE(detected.corner_ids.empty());
    testing::internal::CaptureStderr();
    // A custom pattern has no grid lines to give, so asking for them throws.
    EXPECT_THROW(detector->grid_lines(), std::runtime_error);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Quorvane ERROR: Custom calibration pattern requires base calibration\n");

    // A 3 × 2 checkerboard whose detections come from the listed images, the first of them with a
    // three-value pixel.
    const std::string external = R"({"kind": "ext_checker", "targetCols": 3, "targetRows": 2,
        "rowSpacingMeters": 0.1, "colSpacingMeters": 0.2, "images": [
          {"id": 0, "cameraId": 1, "time": 0.25, "points2d": [{"pixel": [10, 20, 99], "id": 5}]},
          {"id": 1, "cameraId": 0, "time": 0.25, "points2d": []}]})";
    testing::internal::CaptureStdout();
    const auto ext = makeCalibrationPattern(external);
    // Counts the two image records, one of them with no points.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Found 2 frames\n");
    // Id 5 is row 1, column 2: x = 2 × 0.2 = 0.4, y = 1 × 0.1 = 0.1.
    EXPECT_EQ(ext->corner(5), Eigen::Vector4d(0.4, 0.1, 0, 1));
    // 0.25 s is 250'000'000 ns, and camera 1 holds the record with id 5.
    ext->create_pattern()->detect_corners({}, detected, rejected, 250'000'000, 1);
    EXPECT_EQ(detected.corner_ids, std::vector<std::int32_t>{5});
    EXPECT_EQ(ext->create_pattern()->grid_lines(), (Lines{{0, 1, 2}, {3, 4, 5}}));
}

// Renders a planar target seen by a pinhole camera: `shade` gives the grey
// value of a target point; 4 × 4 samples per pixel, 8-bit values times 256.
template <typename Shade>
std::shared_ptr<calibcore::ManagedImage<std::uint16_t>> renderPlanar(
    const Eigen::Matrix3d& K, const util::SE3& T_c_t, int width, int height, Shade shade) {
    // For target points on z = 0, K · [r1 r2 t] maps (x, y, 1) to pixels; its inverse maps each
    // pixel sample back onto the target plane.
    Eigen::Matrix3d H;
    const Eigen::Matrix3d R = T_c_t.rotationMatrix();
    H << R.col(0), R.col(1), T_c_t.translation;
    const Eigen::Matrix3d to_target = (K * H).inverse();
    auto image = std::make_shared<calibcore::ManagedImage<std::uint16_t>>(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            double sum = 0;
            // A 4 × 4 sample pattern at offsets -0.375, -0.125, 0.125 and 0.375 from the pixel
            // centre on each axis.
            for (int s = 0; s < 16; ++s) {
                const Eigen::Vector3d p =
                    to_target * Eigen::Vector3d(x - 0.375 + 0.25 * (s % 4), y - 0.375 + 0.25 * (s / 4), 1);
                sum += shade(p.x() / p.z(), p.y() / p.z());
            }
            (*image)(x, y) = static_cast<std::uint16_t>(std::lround(sum / 16) * 256);
        }
    }
    return image;
}

// The same high-byte conversion as the recording helper; it turns renderPlanar's values back into
// their rounded 8-bit grey.
cv::Mat highBytes(const calibcore::ManagedImage<std::uint16_t>& image) {
    cv::Mat out(int(image.height()), int(image.width()), CV_8UC1);
    for (int y = 0; y < out.rows; ++y) {
        for (int x = 0; x < out.cols; ++x) out.at<std::uint8_t>(y, x) = std::uint8_t(image(x, y) >> 8);
    }
    return out;
}

// An ideal pinhole projection with no distortion, used as ground truth.
Eigen::Vector2d project(const Eigen::Matrix3d& K, const util::SE3& T_c_t, const Eigen::Vector4d& p) {
    const Eigen::Vector3d q = K * T_c_t.transformPoint(p.head<3>());
    return q.head<2>() / q.z();
}

struct RenderedView {
    Eigen::Matrix3d K;
    util::SE3 T_c_t;
};

// The focal length is 400 with the principal point at (320, 240); `tilt` is an axis-angle whose
// norm is the angle, and the diagonal flips target y and z.
RenderedView viewOf(const Eigen::Vector3d& centre, const Eigen::Vector3d& tilt, double distance) {
    RenderedView view;
    view.K << 400, 0, 320, 0, 400, 240, 0, 0, 1;
    // The printed side faces the camera: target z toward it.
    const Eigen::Matrix3d R =
        Eigen::AngleAxisd(tilt.norm(), tilt.normalized()).toRotationMatrix() * Eigen::Vector3d(1, -1, -1).asDiagonal();
    // Chosen so that R · centre + t = (0, 0, distance): the target point `centre` lies on the
    // optical axis, `distance` metres away.
    view.T_c_t = util::SE3(Eigen::Vector3d(0, 0, distance) - R * centre, Eigen::Quaterniond(R));
    return view;
}

TEST(CalibrationTargets, CheckerboardDetectionMatchesOpenCv) {
    const auto pattern = makeCalibrationPattern(kCheckerboard);
    const double s = 0.025;
    // Squares are dark where column + row is even; beyond one square around the 9 × 6 corner grid
    // all is white, so the board has a border. With -1 % 2 == -1 in C++, odd sums stay white also
    // on the negative side.
    const auto shade = [s](double x, double y) {
        const int c = int(std::floor(x / s)), r = int(std::floor(y / s));
        if (c < -1 || r < -1 || c > 8 || r > 5) return 230.0;
        return (c + r) % 2 == 0 ? 30.0 : 230.0;
    };
    // (0.1, 0.0625) is the middle of the corner grid: 8 × 0.025 / 2 and 5 × 0.025 / 2.
    const RenderedView view = viewOf({0.1, 0.0625, 0}, {0.3, -0.2, 0.1}, 0.45);
    const auto image = renderPlanar(view.K, view.T_c_t, 640, 480, shade);
    calibcore::DetectedCorners detected, rejected;
    pattern->create_pattern()->detect_corners({image}, detected, rejected, 0, 0);
    ASSERT_EQ(detected.corner_ids.size(), 54u);

    // OpenCV on the same image with the same settings.
    const cv::Mat grey = highBytes(*image);
    std::vector<cv::Point2f> reference;
    ASSERT_TRUE(cv::findChessboardCorners(
        grey, cv::Size(9, 6), reference, cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE));
    // The detector is expected to use these same refinement settings; the positions are compared
    // for exact equality below.
    cv::cornerSubPix(grey, reference, cv::Size(8, 8), cv::Size(-1, -1),
        cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.1));
    double worst_truth = 0;
    for (std::size_t i = 0; i < 54; ++i) {
        EXPECT_EQ(detected.corner_ids[i], int(i));
        EXPECT_EQ(detected.corner_positions[i], Eigen::Vector2d(reference[i].x, reference[i].y)) << i;
        const int id = detected.corner_ids[i];
        worst_truth = std::max(
            worst_truth, (detected.corner_positions[i] - project(view.K, view.T_c_t, pattern->corner(id))).norm());
    }
    // OpenCV may number the board from any of its corners (ids follow its
    // order): the detections lie on the target under one of the grid's
    // symmetries.
    double best = worst_truth;
    // flip bit 1 mirrors the columns (c → 8 - c), bit 2 the rows (r → 5 - r); flip 0, the
    // identity, is already worst_truth.
    for (int flip = 1; flip < 4; ++flip) {
        double worst = 0;
        for (int i = 0; i < 54; ++i) {
            const int c = flip & 1 ? 8 - i % 9 : i % 9, r = flip & 2 ? 5 - i / 9 : i / 9;
            worst = std::max(worst,
                (detected.corner_positions[std::size_t(i)] - project(view.K, view.T_c_t, pattern->corner(r * 9 + c)))
                    .norm());
        }
        best = std::min(best, worst);
    }
    worst_truth = best;
    EXPECT_LT(worst_truth, 0.2);

    // No board: three empty lists, whatever they held.
    detected.corner_ids = {1};
    pattern->create_pattern()->detect_corners(
        {renderPlanar(view.K, view.T_c_t, 640, 480, [](double, double) { return 200.0; })}, detected, rejected, 0, 0);
    EXPECT_TRUE(detected.corner_ids.empty() && detected.corner_positions.empty() && detected.radii.empty());
}

TEST(CalibrationTargets, CircleGridDetectionFollowsTheTarget) {
    const auto pattern = makeCalibrationPattern(kCircleGrid);
    std::vector<Eigen::Vector2d> centres;
    for (const auto& p : pattern->corner_pos_3d()) centres.push_back(p.head<2>());
    // Dark discs of 4 mm radius at each target point on a light background.
    const auto shade = [&centres](double x, double y) {
        for (const auto& c : centres) {
            if ((Eigen::Vector2d(x, y) - c).norm() < 0.004) return 20.0;
        }
        return 230.0;
    };
    // The second tilt has a 3 rad component, which turns the grid most of the way around in the
    // image.
    for (const Eigen::Vector3d& tilt : {Eigen::Vector3d(0.2, 0.1, 0.05), Eigen::Vector3d(-0.1, 0.25, 3.0)}) {
        SCOPED_TRACE(tilt.transpose());
        const RenderedView view = viewOf({0.05, 0.04, 0}, tilt, 0.3);
        const auto image = renderPlanar(view.K, view.T_c_t, 640, 480, shade);
        calibcore::DetectedCorners detected, rejected;
        pattern->create_pattern()->detect_corners({image}, detected, rejected, 0, 0);
        ASSERT_EQ(detected.corner_ids.size(), 44u);
        // OpenCV's own grid finder finds the same centres (in its order).
        cv::SimpleBlobDetector::Params params;
        params.thresholdStep = 5;
        params.minArea = 10;
        params.minConvexity = 0.9f;
        params.maxConvexity = 1.0f;
        std::vector<cv::Point2f> reference;
        // OpenCV is given 4 × 11 with CALIB_CB_ASYMMETRIC_GRID, the same grid the description
        // names.
        ASSERT_TRUE(cv::findCirclesGrid(highBytes(*image), cv::Size(4, 11), reference, cv::CALIB_CB_ASYMMETRIC_GRID,
            cv::SimpleBlobDetector::create(params)));
        for (const auto& p : detected.corner_positions) {
            double nearest = 1e9;
            for (const auto& r : reference) nearest = std::min(nearest, (p - Eigen::Vector2d(r.x, r.y)).norm());
            // Zero distance means the detector reports exactly OpenCV's centres.
            EXPECT_EQ(nearest, 0.0);
        }
        // Ids name the right centres: each lies on its target point.
        for (std::size_t i = 0; i < 44; ++i) {
            EXPECT_LT(
                (detected.corner_positions[i] - project(view.K, view.T_c_t, pattern->corner(detected.corner_ids[i])))
                    .norm(),
                0.3)
                << i;
        }
    }
}

TEST(CalibrationTargets, AprilGridDetectionOnARenderedGrid) {
    // 4 × 3 tags with 4 corners each: 48 corners.
    const auto pattern = makeCalibrationPattern(
        R"({"kind": "aprilgrid", "tagCols": 4, "tagRows": 3, "tagSize": 0.04, "tagSpacing": 0.3})");
    test::AprilGridSpec grid;
    grid.cols = 4, grid.rows = 3, grid.tag_size = 0.04, grid.spacing = 0.3;
    test::AprilGridRender render;
    render.grid = grid;
    render.samples = 3;
    const auto camera = test::pinholeCamera(400, 640, 480);
    const util::SE3 T_c_t = test::gridView(grid, 0.35, {0.2, -0.15, 0}, 0.1);
    calibcore::DetectedCorners detected, rejected;
    pattern->create_pattern()->detect_corners({render.render(camera, T_c_t, 640, 480)}, detected, rejected, 0, 0);
    ASSERT_EQ(detected.corner_ids.size(), 48u);
    std::vector<Eigen::Vector2d> truth;
    std::vector<bool> valid;
    // truth is indexed by corner id, so each detection is compared with the projection of the
    // corner its id names.
    camera.project_points(pattern->corner_pos_3d(), T_c_t.matrix(), truth, valid);
    for (std::size_t i = 0; i < detected.corner_ids.size(); ++i) {
        EXPECT_LT((detected.corner_positions[i] - truth[std::size_t(detected.corner_ids[i])]).norm(), 0.3);
    }
}

}  // namespace
