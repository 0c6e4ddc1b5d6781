// The public camera over the engine's camera models, against OpenCV's
// projection and the closed forms of the intrinsic and OpenGL matrices.
#include "api/camera_impl.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

namespace {

using Matrix3 = std::array<std::array<double, 3>, 3>;

// Builds an engine pinhole model (model 0) with the principal point fixed at (300, 200) and, by
// default, fx 500 and fy 510. Because fx and fy differ, any mix-up of the x and y axes changes
// every expected value below. The radial coefficients are passed straight into the parameters.
std::shared_ptr<const tracker::Camera> pinholeModel(
    int width, int height, const std::vector<double>& radial = {}, double fx = 500, double fy = 510) {
    tracker::Camera::Parameters p;
    p.focalLengthX = fx;
    p.focalLengthY = fy;
    p.principalPointX = 300;
    p.principalPointY = 200;
    p.model = 0;
    p.distortionCoefficients = radial;
    return tracker::Camera::build(p, width, height);
}

// OpenCV's projection of camera-frame points with K and distortion
// coefficients (k1, k2, p1, p2, k3).
std::vector<cv::Point2d> opencvProject(
    const std::vector<cv::Point3d>& points, const Matrix3& K, const std::vector<double>& distortion) {
    // cv::Matx33d takes its nine values row by row, so K[r][c] keeps its row-major layout.
    const cv::Matx33d cvK(K[0][0], K[0][1], K[0][2], K[1][0], K[1][1], K[1][2], K[2][0], K[2][1], K[2][2]);
    std::vector<cv::Point2d> pixels;
    // Zero rotation and translation vectors make projectPoints treat the points as already in the
    // camera frame. The distortion vector is read as (k1, k2, p1, p2, k3).
    cv::projectPoints(points, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), cvK, distortion, pixels);
    return pixels;
}

// Every point has positive depth. (0, 0, 1) lies on the axis. (-0.05, -0.4, 0.2) normalises to
// (-0.25, -2), far off centre, where radial distortion is largest. (0.8, 0.8, 10) is far away.
const std::vector<cv::Point3d> kPoints = {
    {0, 0, 1}, {0.3, -0.2, 1.5}, {-1.2, 0.7, 2}, {2.5, 1.9, 3}, {-0.05, -0.4, 0.2}, {0.8, 0.8, 10}};

TEST(PublicCamera, ProjectionMatrixExample) {
    const api::CameraImpl camera(pinholeModel(640, 480));
    // Closed form with w 640, h 480, fx 500, fy 510, cx 300, cy 200, n 0.1 and f 100. 2fx/w =
    // 1.5625. −2fy/h = −2.125. 2cx/w − 1 = −0.0625. 1 − 2cy/h = 0.1667. (f+n)/(f−n) = 1.002002.
    // −2fn/(f−n) = −0.2002. The last row copies depth into w.
    const auto P = camera.getProjectionMatrixOpenGL(0.1, 100);
    const double expected[4][4] = {
        {1.5625, 0, -0.0625, 0}, {0, -2.125, 0.166667, 0}, {0, 0, 1.002002, -0.200200}, {0, 0, 1, 0}};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(P[r][c], expected[r][c], 5e-7) << r << "," << c;
    }
    // Depth n maps to −1 and f to +1; pixel (u, v) to (2u/w − 1, 1 − 2v/h).
    for (double depth : {0.1, 100.0}) {
        // Scaling by depth keeps the normalised point at (0.2, −0.1) at both planes. It lands on
        // pixel u = 400, v = 149, which the next lines check in clip space.
        const double x = 0.2 * depth, y = -0.1 * depth;
        double clip[4];
        for (int r = 0; r < 4; ++r) clip[r] = P[r][0] * x + P[r][1] * y + P[r][2] * depth + P[r][3];
        EXPECT_NEAR(clip[2] / clip[3], depth == 0.1 ? -1 : 1, 1e-12);
        const double u = 500 * 0.2 + 300, v = 510 * -0.1 + 200;
        EXPECT_NEAR(clip[0] / clip[3], 2 * u / 640 - 1, 1e-12);
        EXPECT_NEAR(clip[1] / clip[3], 1 - 2 * v / 480, 1e-12);
    }
}

TEST(PublicCamera, RayToPixelMatchesOpenCv) {
    // One pass without distortion and one with three radial coefficients.
    for (const std::vector<double>& radial : {std::vector<double>{}, std::vector<double>{-0.28, 0.07, 0.01}}) {
        const api::CameraImpl camera(pinholeModel(640, 480, radial));
        std::vector<double> distortion = {0, 0, 0, 0, 0};
        // The model's three radial coefficients are compared against OpenCV's k1, k2 and k3, with
        // the tangential terms p1 and p2 set to zero.
        if (!radial.empty()) distortion = {radial[0], radial[1], 0, 0, radial[2]};
        // The reference uses the camera's own intrinsic matrix, so this checks only the
        // projection, not K.
        const std::vector<cv::Point2d> reference = opencvProject(kPoints, camera.getIntrinsicMatrix(), distortion);
        for (std::size_t i = 0; i < kPoints.size(); ++i) {
            quorvane::PixelCoordinates pixel{};
            ASSERT_TRUE(camera.rayToPixel({kPoints[i].x, kPoints[i].y, kPoints[i].z}, pixel));
            // Equal up to the narrowing to float.
            EXPECT_NEAR(pixel.x, reference[i].x, 1e-4) << i;
            EXPECT_NEAR(pixel.y, reference[i].y, 1e-4) << i;

            // And back: the unit ray of the point.
            quorvane::Vector3d ray{};
            // The float-rounded reference pixel must come back to the point's unit ray within
            // 2e-6, even with distortion present.
            ASSERT_TRUE(
                camera.pixelToRay({static_cast<float>(reference[i].x), static_cast<float>(reference[i].y)}, ray));
            const cv::Point3d unit = kPoints[i] / cv::norm(kPoints[i]);
            EXPECT_NEAR(ray.x, unit.x, 2e-6);
            EXPECT_NEAR(ray.y, unit.y, 2e-6);
            EXPECT_NEAR(ray.z, unit.z, 2e-6);
        }
    }
}

TEST(PublicCamera, FailedProjectionIsReportedAndDefined) {
    const api::CameraImpl camera(pinholeModel(640, 480));
    quorvane::PixelCoordinates pixel{7, 7};
    // Both a negative depth and a zero depth are reported as failures.
    EXPECT_FALSE(camera.rayToPixel({0.1, 0.2, -1}, pixel));
    EXPECT_FALSE(camera.rayToPixel({0.1, 0.2, 0}, pixel));
    // A ray far off axis is projected, outside the image.
    ASSERT_TRUE(camera.rayToPixel({100, 0, 1}, pixel));
    EXPECT_GT(pixel.x, 640);
}

TEST(PublicCamera, BuildPinholeIgnoresSkewAndLastRow) {
    // This matrix has skew 3, a lower-left 0.5 and a last row of (1, 2, 3). None of these survive
    // in the expected matrix, which keeps only fx, fy, cx and cy.
    const Matrix3 K = {{{500, 3, 320}, {0.5, 500, 240}, {1, 2, 3}}};
    const std::unique_ptr<quorvane::Camera> camera = quorvane::Camera::buildPinhole(K, 640, 480);
    const Matrix3 expected = {{{500, 0, 320}, {0, 500, 240}, {0, 0, 1}}};
    EXPECT_EQ(camera->getIntrinsicMatrix(), expected);

    quorvane::Vector3d ray{};
    // The principal point maps to exactly (0, 0, 1); EXPECT_EQ allows no rounding.
    ASSERT_TRUE(camera->pixelToRay({320, 240}, ray));
    EXPECT_EQ(ray.x, 0);
    EXPECT_EQ(ray.y, 0);
    EXPECT_EQ(ray.z, 1);
    quorvane::PixelCoordinates pixel{};
    ASSERT_TRUE(camera->rayToPixel({0, 0, 1}, pixel));
    EXPECT_EQ(pixel.x, 320);
    EXPECT_EQ(pixel.y, 240);
    EXPECT_FALSE(camera->rayToPixel({0, 0, -1}, pixel));

    const auto P = camera->getProjectionMatrixOpenGL(0.1, 100);
    EXPECT_DOUBLE_EQ(P[0][0], 1.5625);
    // −2·500/480 = −2.0833… The centre terms vanish because cx = 320 and cy = 240 are exactly half
    // the image size.
    EXPECT_DOUBLE_EQ(P[1][1], -2.0833333333333335);
    EXPECT_NEAR(P[0][2], 0, 1e-15);
    EXPECT_NEAR(P[1][2], 0, 1e-15);
}

TEST(ScaledCameraTest, DoubleSizeFrames) {
    // The model is sized 640×480 and the frames are 1280×960, a factor of 2 on each axis.
    const auto model = pinholeModel(640, 480, {-0.28, 0.07, 0.01});
    const api::CameraImpl unscaled(model);
    const api::ScaledCamera scaled(model, 1280, 960);
    EXPECT_EQ(scaled.scaleX(), 2);
    EXPECT_EQ(scaled.scaleY(), 2);

    // Every intrinsic doubles: fx 1000, fy 1020, cx 600, cy 400.
    const Matrix3 expected = {{{1000, 0, 600}, {0, 1020, 400}, {0, 0, 1}}};
    EXPECT_EQ(scaled.getIntrinsicMatrix(), expected);
    // The projection matrix of the scaled intrinsics at the frame size is the
    // unscaled one.
    const auto Ps = scaled.getProjectionMatrixOpenGL(0.5, 50);
    // The ratios are unchanged, e.g. 2·1000/1280 = 2·500/640, so both matrices agree to 1e-15.
    const auto Pu = unscaled.getProjectionMatrixOpenGL(0.5, 50);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(Ps[r][c], Pu[r][c], 1e-15);
    }

    for (const cv::Point3d& p : kPoints) {
        quorvane::PixelCoordinates a{}, b{};
        ASSERT_TRUE(unscaled.rayToPixel({p.x, p.y, p.z}, a));
        ASSERT_TRUE(scaled.rayToPixel({p.x, p.y, p.z}, b));
        // The test demands exact doubling, which a factor of two allows because it changes only
        // the exponent.
        EXPECT_EQ(b.x, 2 * a.x);
        EXPECT_EQ(b.y, 2 * a.y);

        quorvane::Vector3d ra{}, rb{};
        ASSERT_TRUE(unscaled.pixelToRay(a, ra));
        // Pixel to ray through the scaled camera must give a bit-identical ray.
        ASSERT_TRUE(scaled.pixelToRay({2 * a.x, 2 * a.y}, rb));
        EXPECT_EQ(ra.x, rb.x);
        EXPECT_EQ(ra.y, rb.y);
        EXPECT_EQ(ra.z, rb.z);
    }

    // A ray the model cannot project leaves the caller's pixel untouched.
    quorvane::PixelCoordinates untouched{-3, -4};
    EXPECT_FALSE(scaled.rayToPixel({0, 0, -1}, untouched));
    EXPECT_EQ(untouched.x, -3);
    EXPECT_EQ(untouched.y, -4);
}

TEST(ScaledCameraTest, ScalesPerAxis) {
    // The model is 640×480 and the frame 320×360, so each axis gets its own factor: x 0.5, y 0.75.
    const api::ScaledCamera scaled(pinholeModel(640, 480), 320, 360);
    EXPECT_EQ(scaled.scaleX(), 0.5);
    EXPECT_EQ(scaled.scaleY(), 0.75);
    const Matrix3 K = scaled.getIntrinsicMatrix();
    // fx 500·0.5 = 250, cx 300·0.5 = 150, fy 510·0.75 = 382.5, cy 200·0.75 = 150.
    EXPECT_EQ(K[0][0], 250);
    EXPECT_EQ(K[0][2], 150);
    EXPECT_EQ(K[1][1], 510 * 0.75);
    EXPECT_EQ(K[1][2], 150);
    // OpenGL matrix at the frame's own size: 2 fx' / w' = 2 · 250 / 320.
    EXPECT_DOUBLE_EQ(scaled.getProjectionMatrixOpenGL(0.1, 10)[0][0], 2 * 250.0 / 320);
}

}  // namespace
