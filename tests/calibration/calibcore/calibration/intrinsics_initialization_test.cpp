#include "calibcore/calibration/intrinsics_initialization.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "calibcore/calibration/aprilgrid_pattern.hpp"
#include "calibration/calibcore/calibration/aprilgrid_scene.hpp"
#include "calibration/calibcore/optimization/calibration_scene.hpp"

namespace {

using calibcore::CameraModelVariant;
using calibcore::DetectedCorners;

const test::AprilGridSpec kIntrinsicsGrid{6, 6, 0.04, 0.3};

calibcore::CalibrationPattern intrinsicsGridPattern() {
    return calibcore::make_aprilgrid_pattern(
        kIntrinsicsGrid.cols, kIntrinsicsGrid.rows, kIntrinsicsGrid.tag_size, kIntrinsicsGrid.spacing);
}

// The target corners inside a 640 × 480 image, projected, plus noise.
DetectedCorners projectedCorners(const CameraModelVariant& camera, const calibcore::CalibrationPattern& pattern,
    const util::SE3& T_c_t, double sigma, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    DetectedCorners out;
    for (std::size_t id = 0; id < pattern.corner_count(); ++id) {
        const Eigen::Vector2d pixel = test::projectTargetPoint(camera, T_c_t, pattern.corner_pos_3d()[id].head<3>()) +
            Eigen::Vector2d(noise(rng), noise(rng));
        if (!(pixel.x() >= 0 && pixel.y() >= 0 && pixel.x() <= 639 && pixel.y() <= 479)) continue;
        out.corner_positions.push_back(pixel);
        out.corner_ids.push_back(std::int32_t(id));
        out.radii.push_back(2.0);
    }
    return out;
}

CameraModelVariant unifiedCamera(double f, double alpha) {
    return CameraModelVariant(
        calibcore::UnifiedCamera<double>((Eigen::Matrix<double, 5, 1>() << f, f, 319.5, 239.5, alpha).finished()));
}

// The focal length of unified (alpha 0.5, where the line model is exact;
// alpha 0.6) and Kannala-Brandt cameras from one frame's corners, exact and
// with 0.3 px noise; the principal point is the image centre. The tolerances
// hold over the RANSAC's random draws (about twice the spread seen).
TEST(IntrinsicsFromFrame, RecoversTheFocalLength) {
    const calibcore::CalibrationPattern pattern = intrinsicsGridPattern();
    struct Case {
        const char* name;
        CameraModelVariant camera;
        double f, sigma, tolerance;
    };
    const Case cases[] = {
        {"ucm exact", unifiedCamera(300, 0.5), 300, 0.0, 1e-3},
        {"ucm noisy", unifiedCamera(300, 0.5), 300, 0.3, 0.06},
        {"ucm alpha 0.6", unifiedCamera(350, 0.6), 350, 0.3, 0.15},
        {"kb4", test::typicalCamera("kb4"), 305, 0.3, 0.2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const util::SE3 T_c_t = test::gridView(kIntrinsicsGrid, 0.3, Eigen::Vector3d(0.4, 0.3, 0), 0.2);
        const DetectedCorners seen = projectedCorners(c.camera, pattern, T_c_t, c.sigma, 11);
        Eigen::Vector4d out = Eigen::Vector4d::Constant(-1);
        ASSERT_TRUE(calibcore::estimate_intrinsics_from_frame(
            seen.corner_positions, seen.corner_ids, pattern, 640, 480, out, 9));
        EXPECT_NEAR(out[0], c.f, c.tolerance * c.f);
        EXPECT_EQ(out[0], out[1]);
        EXPECT_EQ(out[2], 319.5);
        EXPECT_EQ(out[3], 239.5);
    }
}

// The whole way from a rendered, blurred and noisy AprilGrid image through
// the target's detector to the focal length of the unified camera.
TEST(IntrinsicsFromFrame, RecoversTheFocalLengthFromARenderedImage) {
    const calibcore::CalibrationPattern pattern = intrinsicsGridPattern();
    const CameraModelVariant camera = unifiedCamera(280, 0.5);
    test::AprilGridRender render;
    render.grid = kIntrinsicsGrid;
    render.blur_sigma = 1.0;
    render.noise_sigma = 1.5;
    const util::SE3 T_c_t = test::gridView(kIntrinsicsGrid, 0.3, Eigen::Vector3d(0.3, -0.2, 0), 0.1);
    calibcore::DatasetImage image;
    image.image = render.render(camera, T_c_t, 640, 480);
    DetectedCorners detected, rejected;
    pattern.create_pattern()->detect_corners(image, detected, rejected, 0, 0);
    ASSERT_GE(detected.corner_ids.size(), 100u);
    Eigen::Vector4d out;
    ASSERT_TRUE(calibcore::estimate_intrinsics_from_frame(
        detected.corner_positions, detected.corner_ids, pattern, 640, 480, out, 9));
    EXPECT_NEAR(out[0], 280, 0.04 * 280);
}

// A pinhole camera's straight lines fit no unified plane (rejected); the
// homography fit over tilted views recovers fx and fy, to 1e-6 from exact
// corners and 2 % with 0.5 px noise. Empty input, a record without four
// corners, and the reprojection sum of no corners.
TEST(PinholeFromFrames, RecoversFocalLengthsWhereLinesCannot) {
    const calibcore::CalibrationPattern pattern = intrinsicsGridPattern();
    // The principal point at the image centre, as the fit assumes.
    const CameraModelVariant pinhole(calibcore::PinholeCamera<double>(Eigen::Vector4d(400, 410, 319.5, 239.5)));
    const Eigen::Vector3d tilts[] = {{0.5, 0, 0}, {0, 0.5, 0}, {0.35, -0.35, 0}, {-0.4, 0.2, 0}, {0.2, 0.45, 0}};
    for (double sigma : {0.0, 0.5}) {
        SCOPED_TRACE(sigma);
        std::vector<DetectedCorners> records;
        unsigned seed = 21;
        for (const Eigen::Vector3d& tilt : tilts) {
            records.push_back(
                projectedCorners(pinhole, pattern, test::gridView(kIntrinsicsGrid, 0.45, tilt, 0.3), sigma, seed++));
        }
        Eigen::Vector4d untouched = Eigen::Vector4d::Constant(-1);
        EXPECT_FALSE(calibcore::estimate_intrinsics_from_frame(
            records[0].corner_positions, records[0].corner_ids, pattern, 640, 480, untouched, 9));
        EXPECT_EQ(untouched, Eigen::Vector4d::Constant(-1));

        std::vector<const DetectedCorners*> frames;
        for (const DetectedCorners& r : records) frames.push_back(&r);
        Eigen::Vector4d out;
        ASSERT_TRUE(calibcore::fit_pinhole_from_frames(frames, pattern, 640, 480, out));
        const double tolerance = sigma == 0 ? 1e-6 : 0.02;
        EXPECT_NEAR(out[0], 400, tolerance * 400);
        EXPECT_NEAR(out[1], 410, tolerance * 410);
        EXPECT_EQ(out.tail<2>(), Eigen::Vector2d(319.5, 239.5));
    }

    Eigen::Vector4d out = Eigen::Vector4d::Constant(-1);
    EXPECT_FALSE(calibcore::fit_pinhole_from_frames({}, pattern, 640, 480, out));
    DetectedCorners three;
    three.corner_positions = {{1, 2}, {3, 4}, {5, 7}};
    three.corner_ids = {0, 1, 2};
    EXPECT_FALSE(calibcore::fit_pinhole_from_frames({&three}, pattern, 640, 480, out));
    EXPECT_EQ(out, Eigen::Vector4d::Constant(-1));
    EXPECT_FALSE(calibcore::estimate_intrinsics_from_frame({}, {}, pattern, 640, 480, out, 9));

    double sum = -1;
    const calibcore::UnifiedCamera<double> ucm(
        (Eigen::Matrix<double, 5, 1>() << 300, 300, 319.5, 239.5, 0.5).finished());
    EXPECT_EQ(calibcore::check_pose_reprojection(ucm, {}, {}, pattern, util::SE3(), sum), 0u);
    EXPECT_EQ(sum, 0.0);
}

// The reprojection sum against the camera model's own projection.
TEST(PinholeFromFrames, PoseReprojectionMatchesTheUnifiedModel) {
    const calibcore::CalibrationPattern pattern = intrinsicsGridPattern();
    const CameraModelVariant camera = unifiedCamera(300, 0.6);
    const util::SE3 T_c_t = test::gridView(kIntrinsicsGrid, 0.4, Eigen::Vector3d(0.2, 0.1, 0), 0.0);
    const DetectedCorners exact = projectedCorners(camera, pattern, T_c_t, 0.0, 1);
    std::vector<Eigen::Vector2d> shifted = exact.corner_positions;
    for (auto& p : shifted) p += Eigen::Vector2d(3, 4);
    const auto& ucm = std::get<calibcore::UnifiedCamera<double>>(camera.model());
    double sum = 0;
    EXPECT_EQ(calibcore::check_pose_reprojection(
                  ucm, exact.corner_positions, exact.corner_ids, pattern, T_c_t.inverse(), sum),
        exact.corner_ids.size());
    EXPECT_LT(sum, 1e-9 * double(exact.corner_ids.size()));
    calibcore::check_pose_reprojection(ucm, shifted, exact.corner_ids, pattern, T_c_t.inverse(), sum);
    EXPECT_NEAR(sum, 5.0 * double(exact.corner_ids.size()), 1e-6);
}

}  // namespace
