// Properties every camera model must have, over a table of cameras: agreement
// with OpenCV's own projections where OpenCV has the model, unprojection
// inverting projection, unit rays, and analytic Jacobians matching finite
// differences.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <memory>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#if QUORVANE_HAVE_OPENCV_OMNIDIR
#include <opencv2/ccalib/omnidir.hpp>
#endif

#include "common/image_test_support.hpp"
#include "common/kernel_levels.hpp"
#include "common/numeric_diff.hpp"
#include "tracker/cameras/camera.hpp"

namespace {

using tracker::Camera;

enum class Reference { NONE, PROJECT_POINTS, FISHEYE, OMNIDIR };

struct CameraCase {
    std::string name;
    Camera::Parameters parameters;
    int width;
    int height;
    // Rays are sampled up to this angle from the optical axis (the azimuth for
    // the cylindrical model), in degrees; the model is valid over that cone.
    double maxAngleDegrees;
    Reference reference = Reference::NONE;
    std::optional<Eigen::Matrix3d> rotation = std::nullopt;
    // Every pixel closer than this to the principal point unprojects; beyond it
    // (outside the field of view or the model's domain) a pixel may fail.
    double validRadiusPixels = INFINITY;
};

void PrintTo(const CameraCase& c, std::ostream* os) { *os << c.name; }

using test::intrinsics;

Eigen::Matrix3d someRotation() {
    return (Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY()) *
        Eigen::AngleAxisd(-0.2, Eigen::Vector3d(1, 0.5, 0).normalized()))
        .toRotationMatrix();
}

std::vector<double> fullKannalaBrandt() {
    // A fisheye lens with small azimuth-dependent radial and tangential terms.
    // clang-format off
    return {-0.02,  0.004, -0.0008, 0.00005,  // k1..k4
             0.004, -0.001,  0.0002,          // l1..l3
             0.003, -0.0005, 0.0001,          // m1..m3
             0.6,   -0.4,    0.3,     0.2,    // i1..i4
            -0.5,    0.7,    0.25,   -0.3};   // j1..j4
    // clang-format on
}

std::vector<CameraCase> cameraCases() {
    const std::vector<double> omnidir = {-0.05, 0.01, 0.5, 0.9, 0.001, -0.0015};  // k1 k2 s xi p1 p2
    return {
        {"PinholeNoDistortion", intrinsics(0, {}), 640, 480, 60, Reference::PROJECT_POINTS},
        {"PinholeRadial", intrinsics(0, {-0.28, 0.09, -0.012}), 640, 480, 40, Reference::PROJECT_POINTS, std::nullopt,
            300},
        {"PinholeRotated", intrinsics(0, {0.05, -0.01, 0.002}), 640, 480, 45, Reference::NONE, someRotation()},
        {"BrownConrady8", intrinsics(2, {-0.12, 0.07, 0.0012, -0.0008, -0.01, 0.05, 0.01, 0.002}), 640, 480, 45,
            Reference::PROJECT_POINTS},
        {"BrownConrady8Polynomial", intrinsics(2, {-0.12, 0.07, 0.0012, -0.0008, -0.01, 0, 0, 0}), 640, 480, 45,
            Reference::PROJECT_POINTS},
        {"BrownConrady14ThinPrism",
            intrinsics(2, {0.1, -0.05, 0.001, 0.002, 0.01, 0.02, -0.01, 0.003, 0.002, -0.001, 0.0015, 0.0007, 0, 0}),
            640, 480, 45, Reference::PROJECT_POINTS},
        {"BrownConrady14Tilted",
            intrinsics(2,
                {-0.1, 0.05, 0.001, -0.002, -0.005, 0.01, 0.002, 0.001, 0.001, -0.0005, 0.0008, 0.0002, 0.02, -0.015}),
            640, 480, 45, Reference::PROJECT_POINTS},
        // Fisheye images: the corners lie beyond 90 degrees.
        {"Fisheye4", intrinsics(1, {0.05, -0.01, 0.004, -0.0007}, {280, 282, 640, 400}), 1280, 800, 89,
            Reference::FISHEYE, std::nullopt, 470},
        {"FisheyeNoCoefficients", intrinsics(1, {}, {300, 300, 640, 400}), 1280, 800, 89, Reference::FISHEYE,
            std::nullopt, 465},
        // The full model unprojects only pixels whose normalised point, its
        // iteration's start, lies in the unit disc and within the field of view.
        {"KannalaBrandt18", intrinsics(1, fullKannalaBrandt(), {280, 282, 640, 400}), 1280, 800, 55, Reference::NONE,
            std::nullopt, 270},
        {"KannalaBrandt18NarrowField", intrinsics(1, fullKannalaBrandt(), {280, 282, 640, 400}, 90), 1280, 800, 41,
            Reference::NONE, std::nullopt, 190},
        {"Cylindrical", intrinsics(3, {1, 2}, {320, 300, 640, 360}, 240), 1280, 720, 119},
        {"CylindricalRotated", intrinsics(3, {}, {320, 300, 640, 360}, 240), 1280, 720, 119, Reference::NONE,
            someRotation()},
        {"Omnidir", intrinsics(4, omnidir, {350, 352, 640, 400}), 1280, 800, 89, Reference::OMNIDIR, std::nullopt, 340},
        {"OmnidirNarrowField", intrinsics(4, omnidir, {350, 352, 640, 400}, 150), 1280, 800, 74, Reference::OMNIDIR,
            std::nullopt, 260},
    };
}

std::unique_ptr<Camera> buildCamera(const CameraCase& c) {
    return Camera::build(c.parameters, c.width, c.height, c.rotation ? &*c.rotation : nullptr);
}

// Unit rays in the model's own frame: the axis, a near-axis ray and a spread of
// angles up to the case's limit at 12 azimuths; then rotated into the camera's
// reporting frame.
std::vector<Eigen::Vector3d> sampleRays(const CameraCase& c, bool includeAxis = true) {
    const Eigen::Matrix3d R = c.rotation ? *c.rotation : Eigen::Matrix3d::Identity();
    std::vector<Eigen::Vector3d> rays;
    if (includeAxis) rays.push_back(R * Eigen::Vector3d::UnitZ());
    const double maxAngle = c.maxAngleDegrees * M_PI / 180;
    const std::vector<double> fractions = {0.002, 0.1, 0.3, 0.55, 0.8, 0.97};
    for (double f : fractions) {
        for (int k = 0; k < 12; ++k) {
            const double angle = f * maxAngle, azimuth = (k + 0.3) * 2 * M_PI / 12;
            Eigen::Vector3d d;
            if (c.parameters.model == 3) {
                // Cylindrical: angle is the azimuth around y, plus a height.
                const double a = (k % 2 ? 1 : -1) * angle;
                d = Eigen::Vector3d(std::sin(a), 0.4 * std::sin(azimuth), std::cos(a)).normalized();
            } else {
                d = Eigen::Vector3d(
                    std::sin(angle) * std::cos(azimuth), std::sin(angle) * std::sin(azimuth), std::cos(angle));
            }
            rays.push_back(R * d);
        }
    }
    return rays;
}

class CameraModelTest : public ::testing::TestWithParam<CameraCase> {};

TEST_P(CameraModelTest, RaysRoundTripThroughPixels) {
    const CameraCase& c = GetParam();
    const auto camera = buildCamera(c);
    for (const Eigen::Vector3d& ray : sampleRays(c)) {
        Eigen::Vector2d pixel;
        ASSERT_TRUE(camera->rayToPixel(ray, pixel)) << ray.transpose();
        // Any positive scale of a ray projects to the same pixel.
        Eigen::Vector2d scaled;
        ASSERT_TRUE(camera->rayToPixel(3.5 * ray, scaled));
        EXPECT_LT((scaled - pixel).norm(), 1e-9);
        Eigen::Vector3d back;
        ASSERT_TRUE(camera->pixelToRay(pixel, back)) << pixel.transpose();
        EXPECT_NEAR(back.norm(), 1.0, 1e-12);
        EXPECT_LT((back - ray).norm(), 1e-7) << "ray " << ray.transpose() << " pixel " << pixel.transpose();
    }
}

TEST_P(CameraModelTest, UnprojectionInvertsProjectionOverTheImage) {
    const CameraCase& c = GetParam();
    const auto camera = buildCamera(c);
    for (double v = 0.25; v < c.height; v += c.height / 23.0) {
        for (double u = 0.25; u < c.width; u += c.width / 31.0) {
            const Eigen::Vector2d pixel(u, v);
            Eigen::Vector3d ray;
            const Eigen::Vector2d offset(u - c.parameters.principalPointX, v - c.parameters.principalPointY);
            if (!camera->pixelToRay(pixel, ray)) {
                EXPECT_GT(offset.norm(), c.validRadiusPixels) << pixel.transpose();
                continue;
            }
            EXPECT_NEAR(ray.norm(), 1.0, 1e-12);
            Eigen::Vector2d back;
            ASSERT_TRUE(camera->rayToPixel(ray, back)) << pixel.transpose();
            EXPECT_LT((back - pixel).norm(), 1e-6) << pixel.transpose();
        }
    }
}

TEST_P(CameraModelTest, JacobianMatchesFiniteDifferences) {
    const CameraCase& c = GetParam();
    const auto camera = buildCamera(c);
    // The full Kannala-Brandt model treats the last micro-radian around the axis
    // as undistorted, so its derivative is only checked off the axis.
    const bool includeAxis = !(c.parameters.model == 1 && c.parameters.distortionCoefficients.size() == 18);
    for (const Eigen::Vector3d& unitRay : sampleRays(c, includeAxis)) {
        // Finite steps must not cross z = 0, where the other models stop imaging.
        if (c.parameters.model != 3 && unitRay.z() <= 1e-3) continue;
        for (double scale : {1.0, 0.4, 7.0}) {
            const Eigen::Vector3d ray = scale * unitRay;
            Eigen::Vector2d pixel;
            Camera::Jacobian J;
            ASSERT_TRUE(camera->rayToPixel(ray, pixel, &J));
            const auto project = [&](const Eigen::Vector3d& q) {
                Eigen::Vector2d p;
                EXPECT_TRUE(camera->rayToPixel(q, p));
                return p;
            };
            test::DerivativeCheck check;
            check.step = 1e-6 * scale;
            check.tolerance = 1e-5;
            EXPECT_TRUE(test::jacobianMatches(J, project, ray, check)) << "ray " << ray.transpose();
        }
    }
}

class LineProjectionTest : public test::KernelLevelCaseTest<CameraCase> {};

// The line projection (used for whole-image mappings) gives exactly what
// rayToPixel gives, ray by ray, failures included, at every kernel level:
// the line runs from far left through the view and on to negative z.
TEST_P(LineProjectionTest, IsRayToPixelForEachRay) {
    const CameraCase& c = testCase();
    const auto camera = buildCamera(c);
    const Eigen::Vector3d origin(-3.1, 0.37, 1.2), step(0.0213, -0.0017, -0.0031);
    const int count = 801;
    std::vector<float> xy(2 * count);
    camera->rayLineToPixels(origin, step, count, xy.data());
    int valid = 0;
    for (int i = 0; i < count; ++i) {
        const Eigen::Vector3d ray = origin + step * static_cast<double>(i);
        Eigen::Vector2d single;
        const Eigen::Vector2f expected =
            camera->rayToPixel(ray, single) ? single.cast<float>() : Eigen::Vector2f(-1, -1);
        ASSERT_EQ(Eigen::Vector2f(xy[2 * i], xy[2 * i + 1]), expected) << "ray " << ray.transpose();
        valid += expected != Eigen::Vector2f(-1, -1);
    }
    EXPECT_GT(valid, 10);
}

// The reference projection of OpenCV for the cases that have one.
std::vector<Eigen::Vector2d> openCvProjection(const CameraCase& c, const std::vector<Eigen::Vector3d>& rays) {
    const auto& p = c.parameters;
    const auto& k = p.distortionCoefficients;
    std::vector<cv::Point3d> points;
    for (const auto& r : rays) points.emplace_back(r.x(), r.y(), r.z());
    const cv::Vec3d zero(0, 0, 0);
    cv::Matx33d K(p.focalLengthX, 0, p.principalPointX, 0, p.focalLengthY, p.principalPointY, 0, 0, 1);
    std::vector<cv::Point2d> projected;
    switch (c.reference) {
        case Reference::PROJECT_POINTS: {
            std::vector<double> dist = k;
            if (p.model == 0 && !k.empty()) dist = {k[0], k[1], 0, 0, k[2]};  // k1 k2 p1 p2 k3
            cv::projectPoints(points, zero, zero, K, dist, projected);
            break;
        }
        case Reference::FISHEYE: {
            cv::Vec4d D(0, 0, 0, 0);
            for (size_t i = 0; i < k.size(); ++i) D[i] = k[i];
            cv::fisheye::projectPoints(points, projected, zero, zero, K, D);
            break;
        }
        case Reference::OMNIDIR: {
#if QUORVANE_HAVE_OPENCV_OMNIDIR
            K(0, 1) = k[2];
            std::vector<cv::Vec3d> vecs;
            for (const auto& r : rays) vecs.emplace_back(r.x(), r.y(), r.z());
            std::vector<cv::Vec2d> out;
            cv::omnidir::projectPoints(vecs, out, zero, zero, K, k[3], cv::Vec4d(k[0], k[1], k[4], k[5]));
            for (const auto& o : out) projected.emplace_back(o[0], o[1]);
#endif
            break;
        }
        case Reference::NONE: break;
    }
    std::vector<Eigen::Vector2d> result;
    for (const auto& q : projected) result.emplace_back(q.x, q.y);
    return result;
}

class OpenCvAgreementTest : public CameraModelTest {};

TEST_P(OpenCvAgreementTest, ProjectionAgreesWithOpenCv) {
    const CameraCase& c = GetParam();
#if !QUORVANE_HAVE_OPENCV_OMNIDIR
    if (c.reference == Reference::OMNIDIR) GTEST_SKIP() << "built without opencv_ccalib";
#endif
    const auto camera = buildCamera(c);
    const std::vector<Eigen::Vector3d> rays = sampleRays(c);
    const std::vector<Eigen::Vector2d> expected = openCvProjection(c, rays);
    ASSERT_EQ(expected.size(), rays.size());
    for (size_t i = 0; i < rays.size(); ++i) {
        Eigen::Vector2d pixel;
        ASSERT_TRUE(camera->rayToPixel(rays[i], pixel));
        EXPECT_LT((pixel - expected[i]).norm(), 1e-8)
            << "ray " << rays[i].transpose() << ": " << pixel.transpose() << " vs " << expected[i].transpose();
    }
}

std::string caseName(const ::testing::TestParamInfo<CameraCase>& info) { return info.param.name; }

std::vector<CameraCase> casesWithOpenCvReference() {
    std::vector<CameraCase> cases;
    for (const CameraCase& c : cameraCases())
        if (c.reference != Reference::NONE) cases.push_back(c);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cameras, CameraModelTest, ::testing::ValuesIn(cameraCases()), caseName);
INSTANTIATE_TEST_SUITE_P(Cameras, OpenCvAgreementTest, ::testing::ValuesIn(casesWithOpenCvReference()), caseName);
QUORVANE_INSTANTIATE_KERNEL_LEVELS_AND_CASES(
    LineProjectionTest, CameraCase, ::testing::ValuesIn(cameraCases()), [](const CameraCase& c) { return c.name; });

}  // namespace
