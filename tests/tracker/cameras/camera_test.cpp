// The camera factory, construction errors and the behaviour each model gives
// at the edges of its domain.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/image_test_support.hpp"
#include "parameters/camera_calibration.hpp"
#include "tracker/cameras/camera.hpp"

namespace {

using tracker::Camera;

// NaN compares unequal to every value, zero included. So a pinhole list holding one NaN fails the
// count check while a lone 0 builds. As a coefficient or pixel it also drives unprojection to
// failure.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using test::intrinsics;

// The lens of most cases: principal point at the centre of 640 x 480.
const test::Lens kLens{400, 500, 320, 240};

// Every case in this file uses a 640 x 480 image. A null R means no rotation is passed at all,
// which is different from passing the identity.
std::unique_ptr<Camera> build(const Camera::Parameters& p, const Eigen::Matrix3d* R = nullptr) {
    return Camera::build(p, 640, 480, R);
}

// Turns construction into text so each BuildCase can compare the exact message: the
// runtime_error's what(), or the sentinel "<built>" on success. Any other exception type escapes
// and fails the test.
std::string errorText(const Camera::Parameters& p, bool withRotation) {
    // Only whether a rotation pointer is given matters here. Even the identity makes the
    // Kannala-Brandt, Brown-Conrady and omnidir cases fail with their own messages.
    const Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
    try {
        build(p, withRotation ? &R : nullptr);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    // Matches the `expected` of cases that must construct.
    return "<built>";
}

// ---------------------------------------------------------------------------
// Construction

struct BuildCase {
    std::string name;
    // 0 pinhole, 1 Kannala-Brandt (fisheye), 2 Brown-Conrady, 3 cylindrical, 4 omnidir, as the
    // case names pair them; 5 and -1 are unrecognised.
    int model;
    std::vector<double> coefficients;
    // True passes an identity rotation to the factory.
    bool withRotation;
    std::string expected;  // error text, or "<built>"
};

// Lets gtest print a failing case by its name instead of its raw bytes.
void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }

// Shared by the one-, two- and four-coefficient pinhole cases and the lone-NaN case.
const std::string kPinholeCount =
    "Quorvane error: Number of distortion coefficients in the pinhole camera model must be 0 or 3.";
// Compared with EXPECT_EQ, so the text must match character for character, including its end.
const std::string kKannalaBrandtCount =
    "Quorvane error: Number of distortion coefficients in the Kannala-Brandt camera model must be "
    "0, 4, or 18";
const std::string kOmnidirCount =
    "Quorvane error: Number of distortion coefficients in the omnidir camera model must be 6.";

class BuildTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(BuildTest, AcceptsOrRejectsWithItsMessage) {
    const BuildCase& c = GetParam();
    // Every case uses the same lens, so only the model, the coefficient list and the rotation
    // decide between success and each message.
    EXPECT_EQ(errorText(intrinsics(c.model, c.coefficients, kLens), c.withRotation), c.expected);
}

// Accepted coefficient counts: pinhole 3, or a lone zero; Kannala-Brandt 0, 4 or 18; Brown-Conrady
// 8 or 14; omnidir exactly 6 with xi (the fourth) not negative; cylindrical any count. Only
// pinhole and cylindrical accept a rotation.
INSTANTIATE_TEST_SUITE_P(Models, BuildTest,
    ::testing::Values(BuildCase{"UnknownModel", 5, {}, false, "Quorvane error: unrecognized camera model 5"},
        BuildCase{"NegativeModel", -1, {}, false, "Quorvane error: unrecognized camera model -1"},
        BuildCase{"PinholeZeros", 0, {0, 0, 0}, false, "<built>"},
        BuildCase{"PinholeOneZero", 0, {0}, false, "<built>"},
        BuildCase{"PinholeRadial", 0, {0.1, 0, 0}, false, "<built>"},
        BuildCase{"PinholeRotated", 0, {0.1, 0, 0}, true, "<built>"},
        BuildCase{"PinholeOne", 0, {0.1}, false, kPinholeCount},
        BuildCase{"PinholeTwo", 0, {0.1, 0.2}, false, kPinholeCount},
        BuildCase{"PinholeFour", 0, {0.1, 0, 0, 0}, false, kPinholeCount},
        BuildCase{"PinholeNaNIsNotZero", 0, {kNaN}, false, kPinholeCount},
        BuildCase{"KannalaBrandt0", 1, {}, false, "<built>"},
        BuildCase{"KannalaBrandt4", 1, {0.1, 0, 0, 0}, false, "<built>"},
        BuildCase{"KannalaBrandt18", 1, std::vector<double>(18, 0.0), false, "<built>"},
        BuildCase{"KannalaBrandt1", 1, {0.1}, false, kKannalaBrandtCount},
        BuildCase{"KannalaBrandt2", 1, {0.1, 0}, false, kKannalaBrandtCount},
        BuildCase{"KannalaBrandt3", 1, {0.1, 0, 0}, false, kKannalaBrandtCount},
        BuildCase{"KannalaBrandt5", 1, std::vector<double>(5, 0.0), false, kKannalaBrandtCount},
        BuildCase{"KannalaBrandt17", 1, std::vector<double>(17, 0.0), false, kKannalaBrandtCount},
        BuildCase{"KannalaBrandtRotated", 1, {}, true, "Quorvane error: x:530"},
        BuildCase{"BrownConrady8", 2, std::vector<double>(8, 0.0), false, "<built>"},
        BuildCase{"BrownConrady14", 2, std::vector<double>(14, 0.0), false, "<built>"},
        BuildCase{"BrownConrady9", 2, std::vector<double>(9, 0.0), false,
            "Quorvane error: Number of distortion coefficients (9) in the Brown-Conrady "
            "camera model must be 8 or 14."},
        BuildCase{"BrownConradyRotated", 2, std::vector<double>(8, 0.0), true, "Quorvane error: x:214"},
        BuildCase{"CylindricalAnyCoefficients", 3, {1, 2, 3}, false, "<built>"},
        BuildCase{"CylindricalRotated", 3, {}, true, "<built>"},
        BuildCase{"Omnidir6", 4, {0, 0, 0, 0, 0, 0}, false, "<built>"},
        BuildCase{"Omnidir5", 4, {0, 0, 0, 0, 0}, false, kOmnidirCount},
        BuildCase{"Omnidir7", 4, std::vector<double>(7, 0.0), false, kOmnidirCount},
        BuildCase{"OmnidirNegativeXi", 4, {0, 0, 0, -0.1, 0, 0}, false,
            "Quorvane error: The xi coeffient of omnidir camera model must be greater than "
            "or equal to 0."},
        BuildCase{"OmnidirRotated", 4, {0, 0, 0, 0, 0, 0}, true, "Quorvane error: x:166"}),
    [](const ::testing::TestParamInfo<BuildCase>& info) { return info.param.name; });

// getParameters reports the normalised form the camera holds, not always the input. Dropped zeros,
// padding and the fixed field of view all show up here.
TEST(CameraParameters, ReportTheModelAsBuilt) {
    // Pinhole: all-zero coefficients are dropped, three real ones kept.
    EXPECT_TRUE(build(intrinsics(0, {0, 0, 0}, kLens))->getParameters().distortionCoefficients.empty());
    // A nonzero k1 keeps the whole three-entry list, trailing zeros included.
    EXPECT_EQ(build(intrinsics(0, {0.1, 0, 0}, kLens))->getParameters().distortionCoefficients,
        (std::vector<double>{0.1, 0, 0}));
    // Fisheye without coefficients reports four zeros; the field of view is
    // always reported as 180.
    const Camera::Parameters fisheye = build(intrinsics(1, {}, kLens, 120))->getParameters();
    // The empty fisheye list is reported as its four-coefficient form.
    EXPECT_EQ(fisheye.distortionCoefficients, std::vector<double>(4, 0.0));
    EXPECT_EQ(fisheye.fieldOfViewDegrees, 180.0f);
    EXPECT_EQ(fisheye.model, 1);
    // Brown-Conrady with 8 reports 14.
    const std::vector<double> eight = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8};
    std::vector<double> fourteen = eight;
    // Eight coefficients come back as fourteen: the same eight followed by six zeros.
    fourteen.resize(14, 0.0);
    EXPECT_EQ(build(intrinsics(2, eight, kLens))->getParameters().distortionCoefficients, fourteen);
    // Omnidirectional keeps its order k1 k2 s xi p1 p2.
    const std::vector<double> omni = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
    const Camera::Parameters o = build(intrinsics(4, omni, kLens))->getParameters();
    EXPECT_EQ(o.distortionCoefficients, omni);
    EXPECT_EQ(o.model, 4);
    const Camera::Parameters cyl = build(intrinsics(3, {1, 2}, kLens))->getParameters();
    // The cylindrical model keeps none of the coefficients it was given; {1, 2} reports as empty.
    EXPECT_TRUE(cyl.distortionCoefficients.empty());
    EXPECT_EQ(cyl.model, 3);
    // Whatever happens to the coefficients, the focal lengths and principal point come back
    // unchanged for each model.
    for (const auto& p : {fisheye, o, cyl}) {
        EXPECT_EQ(p.focalLengthX, 400);
        EXPECT_EQ(p.focalLengthY, 500);
        EXPECT_EQ(p.principalPointX, 320);
        EXPECT_EQ(p.principalPointY, 240);
    }
}

TEST(CameraParameters, BuildFromCalibrationRecordUsesItsIntrinsics) {
    api::CameraCalibration calibration;
    calibration.focalLengthX = 300;
    calibration.focalLengthY = 310;
    calibration.principalPointX = 100;
    calibration.principalPointY = 90;
    calibration.model = 2;
    calibration.distortionCoefficients = std::vector<double>(8, 0.0);
    // This overload reads intrinsics from the calibration record; the image size comes from the
    // arguments alone.
    const auto camera = Camera::build(calibration, 200, 180);
    const Camera::Parameters p = camera->getParameters();
    EXPECT_EQ(p.model, 2);
    EXPECT_EQ(p.focalLengthY, 310);
    EXPECT_EQ(p.principalPointX, 100);
    int w = 0, h = 0;
    camera->getSize(w, h);
    EXPECT_EQ(w, 200);
    EXPECT_EQ(h, 180);
}

// ---------------------------------------------------------------------------
// Base behaviour and the pinhole model

TEST(CameraBase, FocalLengthSizeAndPixelBounds) {
    const auto camera = build(intrinsics(0, {}, kLens));
    // 450 is the mean of fx = 400 and fy = 500.
    EXPECT_EQ(camera->getFocalLength(), 450);
    // Pixels are rounded before the bounds test. -0.4 rounds to 0 and 639.4 to 639, so both are
    // inside.
    EXPECT_TRUE(camera->isValidPixel({-0.4, 0}));
    EXPECT_TRUE(camera->isValidPixel({639.4, 479.4}));
    EXPECT_FALSE(camera->isValidPixel({-0.5, 0}));   // rounds away from zero to -1
    EXPECT_FALSE(camera->isValidPixel({639.5, 0}));  // rounds to the width
    EXPECT_FALSE(camera->isValidPixel({0, 479.5}));
    // A NaN coordinate is never valid.
    EXPECT_FALSE(camera->isValidPixel({kNaN, 0}));
}

TEST(PinholeCamera, ProjectsAlongTheAxisAndRejectsRaysNotInFront) {
    const auto camera = build(intrinsics(0, {}, kLens));
    Eigen::Vector2d pixel(-7, -7);
    Camera::Jacobian J;
    // An axis ray of any positive length lands on the principal point.
    ASSERT_TRUE(camera->rayToPixel({0, 0, 2}, pixel, &J));
    EXPECT_EQ(pixel, Eigen::Vector2d(320, 240));
    Camera::Jacobian expected;
    // At (0, 0, 2) the derivative is fx / z = 200 and fy / z = 250 on the diagonal. The z column,
    // -f x / z^2, is zero because x = y = 0.
    expected << 200, 0, 0, 0, 250, 0;
    EXPECT_TRUE(J.isApprox(expected));
    // Rays with z = -1 or z = 0 are not in front of the camera and fail, as does a NaN depth.
    EXPECT_FALSE(camera->rayToPixel({0, 0, -1}, pixel));
    EXPECT_FALSE(camera->rayToPixel({1, 0, 0}, pixel));
    EXPECT_FALSE(camera->rayToPixel({0, 0, kNaN}, pixel));
    Eigen::Vector2d normalized;
    ASSERT_TRUE(camera->pixelToNormalized({420, 140}, normalized));
    // (420 - 320) / 400 = 0.25 and (140 - 240) / 500 = -0.2.
    EXPECT_TRUE(normalized.isApprox(Eigen::Vector2d(0.25, -0.2)));
}

TEST(PinholeCamera, RotationBelowThresholdIsIgnoredAndAboveIsApplied) {
    Eigen::Matrix3d almost = Eigen::Matrix3d::Identity();
    almost(0, 1) = 5e-9;
    // An off-diagonal entry of 5e-9 counts as no rotation: the stored rotation is exactly the
    // identity.
    EXPECT_EQ(build(intrinsics(0, {}, kLens), &almost)->getRotation(), Eigen::Matrix3d::Identity());

    const Eigen::Matrix3d R = Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitX()).toRotationMatrix();
    const auto rotated = build(intrinsics(0, {}, kLens), &R);
    const auto plain = build(intrinsics(0, {}, kLens));
    EXPECT_EQ(rotated->getRotation(), R);
    Eigen::Vector3d a, b;
    ASSERT_TRUE(rotated->pixelToRay({100, 50}, a));
    ASSERT_TRUE(plain->pixelToRay({100, 50}, b));
    // A rotated camera's ray is the unrotated camera's ray at the same pixel, turned by R.
    EXPECT_TRUE(a.isApprox(R * b));
    // pixelToNormalized divides the rotated ray.
    Eigen::Vector2d n;
    ASSERT_TRUE(rotated->pixelToNormalized({100, 50}, n));
    EXPECT_TRUE(n.isApprox(a.head<2>() / a.z()));
}

// Unprojections that cannot succeed report failure rather than a bogus ray:
// a pixel beyond the largest radius the distortion reaches has no preimage, so
// Newton's method does not converge; NaN input or coefficients give no ray.
struct FailureCase {
    std::string name;
    Camera::Parameters parameters;
    // Chosen so that both pixelToRay and pixelToNormalized must fail for it.
    Eigen::Vector2d pixel;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class UnprojectionFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(UnprojectionFailureTest, ReportsFailure) {
    const FailureCase& c = GetParam();
    const auto camera = build(c.parameters);
    Eigen::Vector3d ray;
    ::testing::internal::CaptureStderr();
    // Stderr is captured around the calls so the warnings a failed solve prints do not clutter the
    // output; the captured text is discarded.
    EXPECT_FALSE(camera->pixelToRay(c.pixel, ray));
    Eigen::Vector2d normalized;
    EXPECT_FALSE(camera->pixelToNormalized(c.pixel, normalized));
    ::testing::internal::GetCapturedStderr();
}

// With k1 = -0.3 the radial map r (1 - 0.3 r^2) peaks at about 0.703
// normalised units; at this pixel, radius 0.747 just beyond the fold, Newton's
// method oscillates about the fold without converging.
const Eigen::Vector2d kBeyondFold(320 + 400 * 0.715, 240 + 500 * 0.3 * 0.715);

// clang-format off
const std::vector<double> kTiltedLens = {
    -0.1,   0.05,    0.001,  -0.002, -0.005,  // k1 k2 p1 p2 k3
     0.01,  0.002,   0.001,                   // k4 k5 k6
     0.001, -0.0005, 0.0008,  0.0002,         // s1..s4
     0.02,  -0.015};                          // tx ty
// clang-format on

INSTANTIATE_TEST_SUITE_P(Models, UnprojectionFailureTest,
    ::testing::Values(FailureCase{"PinholeBeyondFold", intrinsics(0, {-0.3, 0, 0}, kLens), kBeyondFold},
        FailureCase{"PinholeNaNCoefficient", intrinsics(0, {kNaN, 0, 0}, kLens), {300, 200}},
        FailureCase{"PinholeNaNPixel", intrinsics(0, {}, kLens), {kNaN, 200}},
        FailureCase{"BrownConradyBeyondFold", intrinsics(2, {-0.3, 0, 0, 0, 0, 0, 0, 0}, kLens), kBeyondFold},
        FailureCase{"BrownConradyNaNPixel", intrinsics(2, std::vector<double>(8, 0.0), kLens), {300, kNaN}},
        // Far outside the image the tilted sensor's projection has a pole; the
        // Newton steps shrink towards it while the residual stays large.
        FailureCase{"BrownConradyTiltPole", intrinsics(2, kTiltedLens, kLens), {4220, -1100}},
        FailureCase{"OmnidirBeyondFold", intrinsics(4, {-0.3, 0, 0, 0, 0, 0}, kLens), kBeyondFold},
        FailureCase{"OmnidirNaNPixel", intrinsics(4, {0, 0, 0, 0.5, 0, 0}, kLens), {kNaN, kNaN}},
        FailureCase{"FullKannalaBrandtBeyondFold",
            intrinsics(1, {-0.3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kLens), kBeyondFold},
        FailureCase{"FullKannalaBrandtNaNPixel", intrinsics(1, std::vector<double>(18, 0.0), kLens), {kNaN, 200}},
        FailureCase{"FisheyeNaNCoefficient", intrinsics(1, {kNaN, 0, 0, 0}, kLens), {300, 200}},
        FailureCase{"FisheyeNaNPixel", intrinsics(1, {}, kLens), {kNaN, 200}},
        FailureCase{"CylindricalNaNPixel", intrinsics(3, {}, kLens), {kNaN, 200}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(FisheyeCamera, AngleSolveThatDoesNotConvergeWarnsAndFails) {
    // A NaN k1 makes the angle solve fail to converge, which makes the fisheye path warn.
    const auto camera = build(intrinsics(1, {kNaN, 0, 0, 0}, kLens));
    Eigen::Vector3d ray;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(camera->pixelToRay({300, 200}, ray));
    // Exactly one warning line, with this text, is expected for one failed unprojection.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Quorvane WARN: undistort() did not converge.\n");
}

// ---------------------------------------------------------------------------
// Kannala-Brandt

TEST(FisheyeCamera, WithoutCoefficientsTheRadiusIsTheAngle) {
    // With no coefficients the distorted radius equals the angle θ in radians.
    const auto camera = build(intrinsics(1, {}, {300, 300, 320, 240}, 180));
    Eigen::Vector3d ray;
    ASSERT_TRUE(camera->pixelToRay({320 + 300 * 0.7, 240}, ray));
    EXPECT_NEAR(std::acos(ray.z()), 0.7, 1e-12);
    ASSERT_TRUE(camera->pixelToRay({320, 240}, ray));
    // The principal point unprojects to the axis exactly, not merely approximately.
    EXPECT_EQ(ray, Eigen::Vector3d(0, 0, 1));
    Eigen::Vector2d pixel;
    ASSERT_TRUE(camera->rayToPixel({0, 1, 1}, pixel));
    EXPECT_NEAR(pixel.x(), 320, 1e-9);
    // (0, 1, 1) is 45 degrees off axis: y = 240 + 300 · π/4 ≈ 475.6, and x stays at the centre.
    EXPECT_NEAR(pixel.y(), 240 + 300 * M_PI / 4, 1e-9);
}

TEST(FisheyeCamera, FieldOfViewBoundsRaysAndPixels) {
    const auto wide = build(intrinsics(1, {0.02, -0.003, 0, 0}, kLens));
    Eigen::Vector2d pixel;
    // With no field-of-view argument the fisheye accepts any ray with z > 0, however small, and
    // rejects z = 0 or below.
    EXPECT_TRUE(wide->rayToPixel({1, 0, 1e-9}, pixel));
    EXPECT_FALSE(wide->rayToPixel({1, 0, 0}, pixel));
    EXPECT_FALSE(wide->rayToPixel({1, 0, -0.1}, pixel));

    // 120 degrees: a pixel beyond r(60 deg) fails but still yields the ray at
    // 60 degrees in its direction.
    const auto narrow = build(intrinsics(1, {0.02, -0.003, 0, 0}, kLens, 120));
    // A 120-degree field gives a half-angle of π/3 ≈ 1.047. r(θ) = θ (1 + k1 θ² + k2 θ⁴) ≈ 1.047 ·
    // 1.0183 ≈ 1.066 normalised units.
    const double t = M_PI / 3, t2 = t * t;
    const double rMax = t * (1 + 0.02 * t2 - 0.003 * t2 * t2);
    Eigen::Vector3d ray;
    EXPECT_FALSE(narrow->pixelToRay({320, 240 - 500 * (rMax + 0.01)}, ray));
    // The failed call still writes the boundary ray: 60 degrees off axis, in the pixel's
    // direction, which is upward, so y < 0.
    EXPECT_NEAR(std::acos(ray.z()), M_PI / 3, 1e-12);
    EXPECT_NEAR(ray.x(), 0, 1e-12);
    EXPECT_LT(ray.y(), 0);
    EXPECT_FALSE(narrow->isValidPixel({320, 240 - 500 * (rMax + 0.01)}));
    EXPECT_TRUE(narrow->pixelToRay({320, 240 - 500 * (rMax - 0.01)}, ray));
    // 1.06 rad (about 60.7 degrees) lies just past the half-angle, so rayToPixel refuses it.
    EXPECT_FALSE(narrow->rayToPixel({std::sin(1.06), 0, std::cos(1.06)}, pixel));
}

TEST(FisheyeCamera, RebuildingFromReportedParametersProjectsTheSame) {
    const auto original = build(intrinsics(1, {}, kLens));
    // The reported parameters (four zeros, field 180) must rebuild a camera that behaves
    // identically.
    const auto rebuilt = Camera::build(original->getParameters(), 640, 480);
    // The second ray is about 77 degrees off axis, so the check covers the wide part of the lens.
    for (const Eigen::Vector3d& ray : {Eigen::Vector3d(0.3, -0.2, 1), Eigen::Vector3d(2, 1, 0.5)}) {
        Eigen::Vector2d a, b;
        ASSERT_TRUE(original->rayToPixel(ray, a));
        ASSERT_TRUE(rebuilt->rayToPixel(ray, b));
        EXPECT_LT((a - b).norm(), 1e-12);
        Eigen::Vector3d ra, rb;
        ASSERT_TRUE(original->pixelToRay(a, ra));
        ASSERT_TRUE(rebuilt->pixelToRay(a, rb));
        EXPECT_LT((ra - rb).norm(), 1e-9);
    }
}

TEST(FullKannalaBrandtCamera, WithZeroCoefficientsMatchesTheFisheyeModel) {
    const auto full = build(intrinsics(1, std::vector<double>(18, 0.0), kLens));
    const auto fisheye = build(intrinsics(1, {}, kLens));
    Eigen::Vector3d ray;
    ASSERT_TRUE(full->pixelToRay({320, 240}, ray));
    EXPECT_EQ(ray, Eigen::Vector3d(0, 0, 1));
    for (const Eigen::Vector2d& pixel :
        {Eigen::Vector2d(400, 300), Eigen::Vector2d(100, 400), Eigen::Vector2d(600, 20)}) {
        Eigen::Vector3d a, b;
        ASSERT_TRUE(full->pixelToRay(pixel, a));
        ASSERT_TRUE(fisheye->pixelToRay(pixel, b));
        // Unprojections agree only to 1e-5, while projections agree to 1e-9.
        EXPECT_LT((a - b).norm(), 1e-5);
        Eigen::Vector2d pa, pb;
        ASSERT_TRUE(full->rayToPixel(a, pa));
        ASSERT_TRUE(fisheye->rayToPixel(a, pb));
        EXPECT_LT((pa - pb).norm(), 1e-9);
    }
}

TEST(FullKannalaBrandtCamera, UnprojectionStartsInsideTheUnitDiscOnly) {
    // Without distortion the ray at 65 degrees maps to normalised radius 1.13:
    // within the field of view, but the iteration's start point lies outside
    // the unit disc, so the pixel does not unproject.
    const auto camera = build(intrinsics(1, std::vector<double>(18, 0.0), kLens));
    // 65 degrees is about 1.134 rad, the normalised radius it maps to without distortion.
    const double theta = 65 * M_PI / 180;
    Eigen::Vector2d pixel;
    ASSERT_TRUE(camera->rayToPixel({std::sin(theta), 0, std::cos(theta)}, pixel));
    Eigen::Vector3d ray;
    EXPECT_FALSE(camera->pixelToRay(pixel, ray));
    // Rays beyond the field of view do not project.
    const auto narrow = build(intrinsics(1, std::vector<double>(18, 0.0), kLens, 90));
    EXPECT_FALSE(narrow->rayToPixel({std::sin(0.8), 0, std::cos(0.8)}, pixel));
    EXPECT_TRUE(narrow->rayToPixel({std::sin(0.78), 0, std::cos(0.78)}, pixel));
    EXPECT_FALSE(narrow->rayToPixel({0, 0, -1}, pixel));
}

// ---------------------------------------------------------------------------
// Brown-Conrady, cylindrical, omnidirectional

TEST(BrownConradyCamera, WithZeroCoefficientsIsThePinholeModel) {
    const auto bc = build(intrinsics(2, std::vector<double>(14, 0.0), kLens));
    const auto pinhole = build(intrinsics(0, {}, kLens));
    Eigen::Vector2d a, b;
    // The second ray is nearly perpendicular to the axis. It projects to x ≈ 320 + 400 · 50 / 1e-3
    // = 2e7 + 320, so the tolerance grows with the pixel's magnitude.
    for (const Eigen::Vector3d& ray : {Eigen::Vector3d(0.3, -0.2, 1), Eigen::Vector3d(50, 1, 1e-3)}) {
        ASSERT_TRUE(bc->rayToPixel(ray, a));
        ASSERT_TRUE(pinhole->rayToPixel(ray, b));
        EXPECT_LT((a - b).norm(), 1e-9 * (1 + b.norm()));
    }
    // z = 0 is rejected by Brown-Conrady just as it is by the pinhole model.
    EXPECT_FALSE(bc->rayToPixel({1, 0, 0}, a));
    Eigen::Vector3d ra, rb;
    // A pixel far outside the image still unprojects, and matches the pinhole ray.
    ASSERT_TRUE(bc->pixelToRay({1e5, -3e4}, ra));
    ASSERT_TRUE(pinhole->pixelToRay({1e5, -3e4}, rb));
    EXPECT_LT((ra - rb).norm(), 1e-12);
}

TEST(BrownConradyCamera, FieldOfViewBoundsBothDirections) {
    // A 90-degree field bounds |x / z| at tan 45° = 1 in both projection and unprojection.
    const auto camera = build(intrinsics(2, std::vector<double>(8, 0.0), kLens, 90));
    Eigen::Vector2d pixel;
    EXPECT_TRUE(camera->rayToPixel({0.99, 0, 1}, pixel));
    EXPECT_FALSE(camera->rayToPixel({1.01, 0, 1}, pixel));
    Eigen::Vector3d ray;
    EXPECT_TRUE(camera->pixelToRay({320 + 400 * 0.99, 240}, ray));
    // Beyond 45 degrees: false, but the ray is written.
    ray.setZero();
    EXPECT_FALSE(camera->pixelToRay({320 + 400 * 1.01, 240}, ray));
    EXPECT_NEAR(ray.norm(), 1, 1e-12);
    EXPECT_NEAR(ray.x() / ray.z(), 1.01, 1e-12);
}

TEST(CylindricalCamera, AzimuthAndAxisLimits) {
    // A 90-degree field limits the azimuth to ±45 degrees (0.785 rad). Column 0.8 normalised units
    // from the centre lies beyond it.
    const auto camera = build(intrinsics(3, {}, {300, 300, 320, 240}, 90));
    Eigen::Vector3d ray;
    ASSERT_TRUE(camera->pixelToRay({320, 240}, ray));
    EXPECT_LT((ray - Eigen::Vector3d(0, 0, 1)).norm(), 1e-15);
    // Azimuth beyond 45 degrees.
    EXPECT_FALSE(camera->pixelToRay({320 + 300 * 0.8, 240}, ray));
    EXPECT_FALSE(camera->isValidPixel({320 + 300 * 0.8, 240}));
    // Columns are limited only by the azimuth, rows by the image.
    const auto wide = build(intrinsics(3, {}, {200, 300, 320, 240}, 360));
    EXPECT_TRUE(wide->isValidPixel({-50, 10}));
    EXPECT_FALSE(wide->isValidPixel({-50, -1}));
    EXPECT_FALSE(wide->isValidPixel({10, 479.5}));
    Eigen::Vector2d pixel;
    // A ray straight along y has no azimuth and is refused.
    EXPECT_FALSE(camera->rayToPixel({0, 1, 0}, pixel));
    // rayToPixel does not test the azimuth.
    EXPECT_TRUE(camera->rayToPixel({1, 0, -1}, pixel));
    // (1, 0, -1) has azimuth 135 degrees = 3π/4, which gives x = 320 + 300 · 3π/4 ≈ 1026.9, off
    // the image.
    EXPECT_NEAR(pixel.x(), 320 + 300 * 3 * M_PI / 4, 1e-9);
}

TEST(CylindricalCamera, AppliesAGivenRotationEvenTheIdentity) {
    const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
    // Unlike the pinhole threshold, the cylindrical model stores the identity it is given as its
    // rotation.
    EXPECT_EQ(build(intrinsics(3, {}, kLens), &I)->getRotation(), I);
    const Eigen::Matrix3d R = Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    const auto camera = build(intrinsics(3, {}, kLens), &R);
    EXPECT_EQ(camera->getRotation(), R);
    Eigen::Vector3d ray;
    ASSERT_TRUE(camera->pixelToRay({320, 240}, ray));
    // The centre pixel unprojects to the model's axis turned by R.
    EXPECT_LT((ray - R * Eigen::Vector3d(0, 0, 1)).norm(), 1e-15);
}

TEST(OmnidirCamera, WithoutDistortionAndMirrorIsThePinholeModel) {
    // xi = 0 with all other coefficients zero reduces the omnidir model to a pinhole, checked at
    // the centre and near opposite corners.
    const auto omni = build(intrinsics(4, {0, 0, 0, 0, 0, 0}, kLens));
    const auto pinhole = build(intrinsics(0, {}, kLens));
    for (const Eigen::Vector2d& pixel :
        {Eigen::Vector2d(320, 240), Eigen::Vector2d(10, 470), Eigen::Vector2d(600, 30)}) {
        Eigen::Vector3d a, b;
        ASSERT_TRUE(omni->pixelToRay(pixel, a));
        ASSERT_TRUE(pinhole->pixelToRay(pixel, b));
        EXPECT_LT((a - b).norm(), 1e-12);
    }
}

TEST(OmnidirCamera, RejectsZeroRaysAndRaysOutsideTheField) {
    // xi = 0.8 with a 120-degree field: the half-angle of π/3 ≈ 1.047 admits 1.0 rad and rejects
    // 1.1 rad.
    const auto camera = build(intrinsics(4, {0, 0, 0, 0.8, 0, 0}, kLens, 120));
    Eigen::Vector2d pixel;
    // The zero ray fails, and so does an axis ray of length 1e-6.
    EXPECT_FALSE(camera->rayToPixel({0, 0, 0}, pixel));
    EXPECT_FALSE(camera->rayToPixel({0, 0, 1e-6}, pixel));
    EXPECT_FALSE(camera->rayToPixel({std::sin(1.1), 0, std::cos(1.1)}, pixel));
    ASSERT_TRUE(camera->rayToPixel({std::sin(1.0), 0, std::cos(1.0)}, pixel));
    Eigen::Vector3d ray;
    EXPECT_TRUE(camera->pixelToRay(pixel, ray));
    // Thirty pixels further out from the 1-rad pixel lies outside the field, so unprojection fails
    // there.
    EXPECT_FALSE(camera->pixelToRay({pixel.x() + 30, pixel.y()}, ray));
    // The skew coefficient enters K.
    const auto skewed = build(intrinsics(4, {0, 0, 50, 0, 0, 0}, kLens));
    ASSERT_TRUE(skewed->rayToPixel({0, 1, 1}, pixel));
    // With the skew s = 50 in K, normalised (0, 1) maps to x = 320 + 50 · 1 and y = 240 + 500 · 1.
    EXPECT_NEAR(pixel.x(), 320 + 50, 1e-9);
    EXPECT_NEAR(pixel.y(), 240 + 500, 1e-9);
}

}  // namespace
