// SLAM camera models: construction and its refusals, the projections and
// their Jacobians against finite differences, the inverses, the wrapped models
// against the tracker camera, pixel noise, camera copies and rolling-shutter
// readout timing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "common/error_text.hpp"
#include "common/image_test_support.hpp"
#include "common/numeric_diff.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/key_frame_image_info.hpp"
#include "slam/map/slam_camera.hpp"
#include "tracker/cameras/camera.hpp"

namespace {

using Model = slam::Camera::Model;

// Builds a 640 x 480 tracker pinhole camera with fx = 400, fy = 410 and principal point (330,
// 250). The wrapped-model checks below derive their expected numbers from these values: for
// example, pixel x 430 maps to (430 - 330) / 400 = 0.25.
std::shared_ptr<const tracker::Camera> trackerPinhole() {
    tracker::Camera::Parameters p;
    p.focalLengthX = 400;
    p.focalLengthY = 410;
    p.principalPointX = 330;
    p.principalPointY = 250;
    return tracker::Camera::build(p, 640, 480);
}

// Wraps the pinhole above in a SLAM model whose type is chosen by slamCameraModel. Kinds outside
// 0, 1 and 2 are refused, as the -1 and 3 cases below show.
std::unique_ptr<Model> wrapped(int kind) {
    odometry::ParametersSlam slam;
    slam.slamCameraModel = kind;
    return Model::wrapTrackerCamera(slam, trackerPinhole());
}

// A type given the wrong parameter count fails with one shared error text: type 1 needs four, type
// 2 three and type 0 none. Type 3 is refused differently by build and by wrapTrackerCamera.
TEST(SlamCameraModel, BuildChecksTypeAndParameterCount) {
    const double p[4] = {1, 2, 3, 4};
    EXPECT_EQ(test::errorText([&] { Model::build(1, p, 3); }), "Quorvane error: x:28");
    EXPECT_EQ(test::errorText([&] { Model::build(2, p, 4); }), "Quorvane error: x:28");
    EXPECT_EQ(test::errorText([&] { Model::build(0, p, 1); }), "Quorvane error: x:28");
    EXPECT_EQ(test::errorText([&] { Model::build(3, p, 4); }), "Quorvane error: not implemented");
    EXPECT_EQ(test::errorText([&] { wrapped(3); }), "Quorvane error: not supported");
    EXPECT_EQ(test::errorText([&] { wrapped(-1); }), "Quorvane error: not supported");

    struct Expected {
        int type, count;
    };
    // For each type, the plain and the wrapped model must report the same type and count, with a
    // null parameter pointer exactly when the count is zero.
    for (const Expected e : {Expected{0, 0}, Expected{1, 4}, Expected{2, 3}}) {
        const std::unique_ptr<Model> plain = Model::build(e.type, p, e.count);
        const std::unique_ptr<Model> wrap = wrapped(e.type);
        for (const Model* m : {plain.get(), wrap.get()}) {
            EXPECT_EQ(m->type(), e.type);
            EXPECT_EQ(m->parameterCount(), e.count);
            EXPECT_EQ(m->parameters() == nullptr, e.count == 0);
        }
        // Only the plain model is checked against the given values; the wrapped model's own
        // starting values are not compared here.
        for (int i = 0; i < e.count; ++i) EXPECT_EQ(plain->parameters()[i], p[i]);
    }
}

// A plain type-0 model has no image, so both float pixel conversions throw. The double inverse
// still succeeds and treats its input as already normalized, returning (1, 2) unchanged.
TEST(SlamCameraModel, PlainNormalizedModelHasNoImage) {
    const std::unique_ptr<Model> m = Model::build(0, nullptr, 0);
    const float in[2] = {1, 2};
    float out[2];
    EXPECT_EQ(test::errorText([&] { m->normalizedToPixel(in, out); }), "Quorvane error: not implemented");
    EXPECT_EQ(test::errorText([&] { m->pixelToNormalized(in, out); }), "Quorvane error: not implemented");
    double n[2];
    ASSERT_TRUE(m->pixelToNormalizedWithJacobian(in, n));
    EXPECT_EQ(n[0], 1.0);
    EXPECT_EQ(n[1], 2.0);
}

// Projections of all three types with both Jacobians against central
// differences, and the inverse recovering the normalized point.
struct ProjectionCase {
    // Used as the gtest name suffix through the instantiation's name generator.
    const char* name;
    int type;
    std::vector<double> parameters;
    // The normalized point that is projected and then recovered.
    Eigen::Vector2d point;
};

class SlamCameraProjection : public testing::TestWithParam<ProjectionCase> {};

TEST_P(SlamCameraProjection, JacobiansMatchFiniteDifferencesAndInverseRecoversPoint) {
    const ProjectionCase& c = GetParam();
    // Zero for the identity type, which takes no parameters.
    const int count = static_cast<int>(c.parameters.size());
    const std::unique_ptr<Model> model = Model::build(c.type, c.parameters.data(), count);
    // Projects with the given parameter array in place of the model's own (null means the
    // model's), skipping both Jacobians; this is the function that gets finite-differenced.
    const auto project = [&](const Eigen::Vector2d& n, const double* parameters) {
        Eigen::Vector2d out;
        EXPECT_TRUE(model->projectWithJacobians(n.data(), out.data(), parameters, nullptr, nullptr));
        return out;
    };
    Eigen::Vector2d out;
    Eigen::Matrix2d dOut_dN;
    // At least one column is allocated, so the identity type, which has no parameters, still
    // passes a real buffer. Both Jacobians are column-major Eigen storage that the model fills.
    Eigen::Matrix<double, 2, Eigen::Dynamic> dOut_dP(2, std::max(count, 1));
    // The model's own parameters (null), with both Jacobians requested at the test point.
    ASSERT_TRUE(model->projectWithJacobians(c.point.data(), out.data(), nullptr, dOut_dN.data(), dOut_dP.data()));
    // The derivative with respect to the normalized point is compared against central differences
    // of the projection.
    EXPECT_TRUE(test::jacobianMatches(
        dOut_dN, [&](const Eigen::Vector2d& n) { return project(n, nullptr); }, c.point));
    if (count > 0) {
        const Eigen::VectorXd p0 = Eigen::Map<const Eigen::VectorXd>(c.parameters.data(), count);
        // Each parameter column is compared by differencing the projection over the parameter
        // vector around the model's values.
        EXPECT_TRUE(test::jacobianMatches(
            dOut_dP, [&](const Eigen::VectorXd& p) { return project(c.point, p.data()); }, p0));
    }
    // Parameters given to the call replace the model's own.
    if (count > 0) {
        // Pinhole x = fx * nx + cx, so doubling fx adds fx * nx: 400 * 0.3 + 320 = 440 becomes
        // 560. The BAL first parameter multiplies its whole output, which has no principal point,
        // so doubling it doubles x. Type 0 never reaches this.
        std::vector<double> scaled = c.parameters;
        scaled[0] *= 2;
        EXPECT_NEAR(project(c.point, scaled.data()).x(),
            c.type == 1 ? out.x() + c.point.x() * c.parameters[0] : 2 * out.x(), 1e-12);
    }

    // The inverse takes float model coordinates, so the double projection is rounded here.
    const float modelCoordinates[2] = {static_cast<float>(out.x()), static_cast<float>(out.y())};
    double n[2];
    ASSERT_TRUE(model->pixelToNormalizedWithJacobian(modelCoordinates, n));
    // The float model coordinates limit the recovered point's accuracy.
    const double scale = c.type == 0 ? 1.0 : std::abs(c.parameters[0]);
    EXPECT_NEAR(n[0], c.point.x(), 1e-5 * std::max(1.0, std::abs(out.x())) / scale + 1e-6);
    EXPECT_NEAR(n[1], c.point.y(), 1e-5 * std::max(1.0, std::abs(out.y())) / scale + 1e-6);
}

// Covers a negative focal length, the exact optical centre where the radius is zero, and a point
// at r² = 1.44 + 0.81 = 2.25, far off axis.
INSTANTIATE_TEST_SUITE_P(Models, SlamCameraProjection,
    testing::Values(ProjectionCase{"identity", 0, {}, {0.3, -0.2}},
        ProjectionCase{"pinhole", 1, {400, 410, 320, 240}, {0.3, -0.2}},
        ProjectionCase{"pinhole_negative_focal", 1, {-300, 200, 0, 10}, {-1.5, 2.0}},
        ProjectionCase{"bal_barrel", 2, {500, -0.1, 0.01}, {0.4, -0.3}},
        ProjectionCase{"bal_pincushion", 2, {450, 0.05, 0.02}, {-0.7, 0.6}},
        ProjectionCase{"bal_centre", 2, {500, 0.1, 0.01}, {0.0, 0.0}},
        ProjectionCase{"bal_far_off_axis", 2, {300, -0.02, 0.001}, {1.2, -0.9}}),
    [](const testing::TestParamInfo<ProjectionCase>& info) { return info.param.name; });

TEST(SlamCameraModel, InversesFailOnDegenerateInput) {
    double n[2] = {7, 7};
    const float pixel[2] = {10, 20};
    // A zero fx, a fy of 1e-7 and a NaN fx each make the pinhole inverse fail rather than divide.
    for (const std::vector<double>& p : {std::vector<double>{0, 400, 1, 1}, std::vector<double>{400, 1e-7, 1, 1},
             std::vector<double>{NAN, 400, 1, 1}}) {
        EXPECT_FALSE(Model::build(1, p.data(), 4)->pixelToNormalizedWithJacobian(pixel, n));
    }
    // A BAL focal length of 1e-7 is treated as degenerate as well.
    const double tinyFocal[3] = {1e-7, 0, 0};
    EXPECT_FALSE(Model::build(2, tinyFocal, 3)->pixelToNormalizedWithJacobian(pixel, n));
    // k1 = -1/3 makes the Newton derivative vanish at r = 1.
    const double flat[3] = {1, -1.0 / 3.0, 0};
    // With focal length 1, model coordinate (1, 0) is distorted radius 1, exactly where 1 + 3 k1
    // r² = 0.
    const float atUnitRadius[2] = {1, 0};
    EXPECT_FALSE(Model::build(2, flat, 3)->pixelToNormalizedWithJacobian(atUnitRadius, n));
    // A NaN pixel is refused instead of yielding a NaN normalized point.
    const float notANumber[2] = {NAN, 0};
    const double bal[3] = {500, 0.1, 0.01};
    EXPECT_FALSE(Model::build(2, bal, 3)->pixelToNormalizedWithJacobian(notANumber, n));
    // A radius beyond the largest r (1 - r^2) reaches (0.385 at r = 1/sqrt(3))
    // has no inverse: Newton never settles.
    const double folding[3] = {1, -1, 0};
    // With focal length 1, the model radius 0.5 is above the 0.385 maximum.
    const float beyondRange[2] = {0.5f, 0};
    EXPECT_FALSE(Model::build(2, folding, 3)->pixelToNormalizedWithJacobian(beyondRange, n));
    // The origin inverts to the origin.
    const float origin[2] = {0, 0};
    // The origin short-circuits to exact zeros, with no Newton rounding.
    ASSERT_TRUE(Model::build(2, bal, 3)->pixelToNormalizedWithJacobian(origin, n));
    EXPECT_EQ(n[0], 0.0);
    EXPECT_EQ(n[1], 0.0);
}

// For every kind, a freshly wrapped model projects normalized points unchanged, so the starting
// parameters of kinds 1 and 2 must give the identity.
TEST(SlamCameraModel, WrappedModelsStartAsIdentityOnTrackerNormalizedCoordinates) {
    const std::shared_ptr<const tracker::Camera> camera = trackerPinhole();
    for (int kind : {0, 1, 2}) {
        SCOPED_TRACE(kind);
        const std::unique_ptr<Model> m = wrapped(kind);
        const double n[2] = {0.25, -0.125};
        double out[2];
        ASSERT_TRUE(m->projectWithJacobians(n, out, nullptr, nullptr, nullptr));
        EXPECT_DOUBLE_EQ(out[0], n[0]);
        EXPECT_DOUBLE_EQ(out[1], n[1]);
        const float model[2] = {0.25f, -0.125f};
        double back[2];
        ASSERT_TRUE(m->pixelToNormalizedWithJacobian(model, back));
        EXPECT_NEAR(back[0], 0.25, 1e-6);
        EXPECT_NEAR(back[1], -0.125, 1e-6);

        // Image pixels go through the tracker camera.
        const float pixel[2] = {430, 168};
        float toModel[2];
        ASSERT_TRUE(m->pixelToNormalized(pixel, toModel));
        EXPECT_NEAR(toModel[0], (430 - 330) / 400.0, 1e-6);
        EXPECT_NEAR(toModel[1], (168 - 250) / 410.0, 1e-6);
        float toPixel[2];
        ASSERT_TRUE(m->normalizedToPixel(toModel, toPixel));
        EXPECT_NEAR(toPixel[0], 430, 1e-3);
        EXPECT_NEAR(toPixel[1], 168, 1e-3);
        // The buffer is pre-filled with 9s so the identity check proves all four entries are
        // written. The call returns the same buffer it was given.
        float noise[4] = {9, 9, 9, 9};
        EXPECT_EQ(m->pixelNoise(noise, toModel), noise);
        EXPECT_EQ(Eigen::Map<Eigen::Matrix2f>(noise), Eigen::Matrix2f::Identity());
    }
}

// Pinhole noise is the first focal length times the identity. Setting parameters()[0] to 600
// afterwards leaves it at 500, so the scale is fixed when the model is built.
TEST(SlamCameraModel, PixelNoiseKeepsTheFirstFocalLength) {
    const double p[4] = {500, 510, 320, 240};
    std::unique_ptr<Model> pinhole = Model::build(1, p, 4);
    float noise[4];
    const float at[2] = {0, 0};
    pinhole->pixelNoise(noise, at);
    EXPECT_EQ(Eigen::Map<Eigen::Matrix2f>(noise), Eigen::Matrix2f::Identity() * 500);
    pinhole->parameters()[0] = 600;
    pinhole->pixelNoise(noise, at);
    EXPECT_EQ(Eigen::Map<Eigen::Matrix2f>(noise), Eigen::Matrix2f::Identity() * 500);

    const double bal[3] = {450, 0, 0};
    // BAL uses its focal length 450; the identity type gives the unit matrix.
    Model::build(2, bal, 3)->pixelNoise(noise, at);
    EXPECT_EQ(Eigen::Map<Eigen::Matrix2f>(noise), Eigen::Matrix2f::Identity() * 450);
    Model::build(0, nullptr, 0)->pixelNoise(noise, at);
    EXPECT_EQ(Eigen::Map<Eigen::Matrix2f>(noise), Eigen::Matrix2f::Identity());
}

// copyTo carries the id, the pose and a plain model of the wrapped type with its current
// parameters, replacing the copy's earlier type-0 model. The edited 1.01 comes through as both the
// first parameter and the noise scale.
TEST(SlamCameraModel, CopyOfWrappedCameraIsPlainModelOfItsType) {
    slam::Camera source;
    source.id = 3;
    source.pose = util::SE3(Eigen::Vector3d(1, 2, 3), Eigen::Quaterniond(0.5, 0.5, 0.5, 0.5));
    source.model = wrapped(1);
    source.model->parameters()[0] = 1.01;
    slam::Camera copy;
    copy.model = Model::build(0, nullptr, 0);
    source.copyTo(copy);
    EXPECT_EQ(copy.id, 3);
    EXPECT_EQ(copy.pose.translation, source.pose.translation);
    EXPECT_EQ(copy.pose.rotation.coeffs(), source.pose.rotation.coeffs());
    ASSERT_NE(copy.model, nullptr);
    EXPECT_EQ(copy.model->type(), 1);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(copy.model->parameters()[i], source.model->parameters()[i]);
    // Without the tracker camera, image pixels are model coordinates.
    const float pixel[2] = {430, 168};
    float model[2];
    ASSERT_TRUE(copy.model->pixelToNormalized(pixel, model));
    EXPECT_EQ(model[0], 430);
    EXPECT_EQ(model[1], 168);
    float noise[4];
    copy.model->pixelNoise(noise, model);
    EXPECT_FLOAT_EQ(noise[0], 1.01f);
}

// Projection divides by z, then applies the pinhole: (0.5 / 2, -0.25 / 2) = (0.25, -0.125) becomes
// (400 * 0.25 + 320, 410 * -0.125 + 240) = (420, 188.75).
TEST(SlamCameraModel, RaysAndCameraPointProjection) {
    const double p[4] = {400, 410, 320, 240};
    const std::unique_ptr<Model> pinhole = Model::build(1, p, 4);
    const double point[3] = {0.5, -0.25, 2.0};
    float model[2] = {-1, -1};
    ASSERT_TRUE(pinhole->projectCameraPoint(point, model));
    EXPECT_FLOAT_EQ(model[0], 400 * 0.25 + 320);
    EXPECT_FLOAT_EQ(model[1], 410 * -0.125 + 240);
    double ray[3];
    // The unit ray is the inverted normalized point (x, y, 1) scaled to length one, so it matches
    // the original point's direction.
    ASSERT_TRUE(pinhole->pixelToUnitRay(model, ray));
    const Eigen::Vector3d expected = Eigen::Vector3d(0.5, -0.25, 2.0).normalized();
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(ray[i], expected[i], 1e-6);
    float imageModel[2];
    // A plain model has no tracker camera, so the image variant gives back the same model
    // coordinates.
    ASSERT_TRUE(pinhole->imagePixelToUnitRay(model, ray, imageModel));
    EXPECT_EQ(imageModel[0], model[0]);

    // A point at z = 0 (or behind) fails without touching the output.
    for (const double z : {0.0, 1e-7, -1.0, double(NAN)}) {
        const double flat[3] = {1, 1, z};
        float untouched[2] = {-7, -7};
        EXPECT_FALSE(pinhole->projectCameraPoint(flat, untouched));
        EXPECT_EQ(untouched[0], -7);
        EXPECT_EQ(untouched[1], -7);
    }
    float pixel[2];
    // The wrapped identity model hands the normalized point (0.25, -0.125) to the tracker pinhole,
    // which uses the principal point (330, 250), giving (430, 198.75).
    ASSERT_TRUE(wrapped(0)->projectCameraPointToImage(point, pixel));
    EXPECT_NEAR(pixel[0], 400 * 0.25 + 330, 1e-3);
    EXPECT_NEAR(pixel[1], 410 * -0.125 + 250, 1e-3);
}

// The plain models against the tracker's pinhole camera of the same
// calibration: pinhole (fx, fy, cx, cy) is the undistorted camera, BAL
// (f, k1, k2) the radial camera with fx = fy = f and k3 = 0, less the
// principal point. Projections agree to float rounding, and the inverses
// (the BAL one by Newton's method) agree with the tracker's unprojection.
TEST(SlamCameraModel, PlainModelsAgreeWithTrackerPinholeCamera) {
    const double pinholeParameters[4] = {420, 410, 322.5, 238.5};
    // The BAL tracker camera is built with fx = fy = 430 and k3 = 0 so that it carries the same
    // calibration as (f, k1, k2).
    const double balParameters[3] = {430, -0.25, 0.07};
    struct Pair {
        std::unique_ptr<Model> model;
        std::shared_ptr<const tracker::Camera> camera;
        Eigen::Vector2d principalPoint;  // image pixel = model coordinates + this
    };
    // The pinhole pair is compared with no offset, so its parameters stand for the default
    // calibration returned by test::intrinsics.
    Pair pairs[2] = {
        {Model::build(1, pinholeParameters, 4), tracker::Camera::build(test::intrinsics(0, {}), 640, 480), {0, 0}},
        {Model::build(2, balParameters, 3),
            tracker::Camera::build(test::intrinsics(0, {-0.25, 0.07, 0}, {430, 430, 322.5, 238.5}), 640, 480),
            {322.5, 238.5}},
    };
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(pair.model->type());
        // The points include one on the optical axis and one at normalized (-0.55, 0.35), far
        // enough out for distortion to matter.
        for (const Eigen::Vector3d& point : {Eigen::Vector3d(0.3, -0.2, 1.5), Eigen::Vector3d(-1.1, 0.7, 2.0),
                 Eigen::Vector3d(0, 0, 4), Eigen::Vector3d(0.9, 0.8, 3.0)}) {
            float model[2];
            ASSERT_TRUE(pair.model->projectCameraPoint(point.data(), model));
            Eigen::Vector2d pixel;
            ASSERT_TRUE(pair.camera->rayToPixel(point, pixel));
            // Allows for the float rounding of the model output (1e-3 pixels).
            EXPECT_NEAR(model[0] + pair.principalPoint.x(), pixel.x(), 1e-3);
            EXPECT_NEAR(model[1] + pair.principalPoint.y(), pixel.y(), 1e-3);

            double normalized[2];
            ASSERT_TRUE(pair.model->pixelToNormalizedWithJacobian(model, normalized));
            Eigen::Vector2d expected;
            ASSERT_TRUE(pair.camera->pixelToNormalized(pixel, expected));
            EXPECT_NEAR(normalized[0], expected.x(), 1e-5);
            EXPECT_NEAR(normalized[1], expected.y(), 1e-5);
            // The inverse also recovers x / z directly; for example, 0.3 / 1.5 = 0.2.
            EXPECT_NEAR(normalized[0], point.x() / point.z(), 1e-5);
            EXPECT_NEAR(normalized[1], point.y() / point.z(), 1e-5);
        }
    }
}

// Wrapped models over every kind of tracker camera: image pixels convert as
// the tracker camera converts them, model coordinates are its normalized
// coordinates while the model is the identity, and pixel -> model -> pixel
// comes back.
struct WrappedCase {
    const char* name;
    // Tracker camera intrinsics, built at 640 x 480 in the test body.
    tracker::Camera::Parameters parameters;
};

class SlamWrappedCamera : public testing::TestWithParam<WrappedCase> {};

TEST_P(SlamWrappedCamera, ConvertsLikeItsTrackerCamera) {
    const std::shared_ptr<const tracker::Camera> camera = tracker::Camera::build(GetParam().parameters, 640, 480);
    odometry::ParametersSlam slam;
    // One slam parameters object is reused, with only the kind changed before each wrap.
    for (int kind : {0, 1, 2}) {
        SCOPED_TRACE(kind);
        slam.slamCameraModel = kind;
        const std::unique_ptr<Model> model = Model::wrapTrackerCamera(slam, camera);
        // The pixels cover the principal point of the intrinsics used here and positions near each
        // image corner.
        for (const Eigen::Vector2d& pixel : {Eigen::Vector2d(322.5, 238.5), Eigen::Vector2d(100, 60),
                 Eigen::Vector2d(600, 420), Eigen::Vector2d(450, 130)}) {
            const float p[2] = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
            float m[2];
            double ray[3];
            // One call yields both the unit ray and the model coordinates. While the model is the
            // identity, these must equal the tracker's normalized coordinates and ray.
            ASSERT_TRUE(model->imagePixelToUnitRay(p, ray, m));
            Eigen::Vector2d normalized;
            ASSERT_TRUE(camera->pixelToNormalized(pixel, normalized));
            EXPECT_NEAR(m[0], normalized.x(), 1e-6);
            EXPECT_NEAR(m[1], normalized.y(), 1e-6);
            Eigen::Vector3d trackerRay;
            ASSERT_TRUE(camera->pixelToRay(pixel, trackerRay));
            EXPECT_NEAR((Eigen::Map<const Eigen::Vector3d>(ray) - trackerRay).norm(), 0, 1e-6);

            float back[2];
            // The round trip passes through distortion twice in float, so 2e-3 pixels is allowed.
            ASSERT_TRUE(model->normalizedToPixel(m, back));
            EXPECT_NEAR(back[0], pixel.x(), 2e-3);
            EXPECT_NEAR(back[1], pixel.y(), 2e-3);
            // Any positive scale of the ray must project to the same pixel; 2.5 puts the point at
            // an arbitrary depth.
            const Eigen::Vector3d point = 2.5 * trackerRay;
            float projected[2];
            ASSERT_TRUE(model->projectCameraPointToImage(point.data(), projected));
            EXPECT_NEAR(projected[0], pixel.x(), 2e-3);
            EXPECT_NEAR(projected[1], pixel.y(), 2e-3);
        }
    }
}

// Four tracker camera models, each with its own distortion list; the case name becomes the test
// name.
INSTANTIATE_TEST_SUITE_P(TrackerModels, SlamWrappedCamera,
    testing::Values(WrappedCase{"pinhole_radial", test::intrinsics(0, {-0.28, 0.09, -0.012})},
        WrappedCase{"kannala_brandt", test::intrinsics(1, {0.05, -0.01, 0.004, -0.0007}, {280, 282, 320, 240})},
        WrappedCase{"brown_conrady", test::intrinsics(2, {-0.12, 0.07, 0.0012, -0.0008, -0.01, 0.05, 0.01, 0.002})},
        WrappedCase{
            "omnidirectional", test::intrinsics(4, {-0.05, 0.01, 0.5, 0.9, 0.001, -0.0015}, {350, 352, 320, 240})}),
    [](const testing::TestParamInfo<WrappedCase>& info) { return info.param.name; });

TEST(SlamCameraModel, PrincipalRowAndScale) {
    // Pixel models: the optical axis is at row cy, and model y is image rows.
    const double p[4] = {400, 410, 320, 240};
    // Pixel model coordinates are image rows, so the reference row is cy = 240 and the scale is 1.
    const std::array<float, 2> pixelModel = Model::build(1, p, 4)->principalRowAndScale(640, 480);
    EXPECT_FLOAT_EQ(pixelModel[0], 240);
    EXPECT_FLOAT_EQ(pixelModel[1], 1);
    // Over a tracker camera model y is normalized: fy rows per unit.
    const std::array<float, 2> wrappedModel = wrapped(1)->principalRowAndScale(640, 480);
    EXPECT_FLOAT_EQ(wrappedModel[0], 0);
    EXPECT_NEAR(wrappedModel[1], 240 / (250 / 410.0), 1e-3);
    // A principal point on the top row gives no finite scale.
    const double top[4] = {400, 410, 320, 0};
    // With cy = 0 no top-row distance exists, so both values come back as zero.
    const std::array<float, 2> degenerate = Model::build(1, top, 4)->principalRowAndScale(640, 480);
    EXPECT_EQ(degenerate[0], 0);
    EXPECT_EQ(degenerate[1], 0);
}

TEST(SlamCameraModel, ReadoutTimingIsLinearInImageRows) {
    // A distorted 752 x 480 camera read over 0.02 s: a point on row v is
    // read (v − H / 2) · T / H after the middle row, at any column and for
    // each model type over the camera.
    constexpr int kWidth = 752, kHeight = 480;
    constexpr double kRollTime = 0.02;
    const std::shared_ptr<const tracker::Camera> camera = tracker::Camera::build(
        test::intrinsics(2, {-0.28, 0.074, 2e-4, -1e-4, 0, 0, 0, 0}, {458, 457, 370, 246}), kWidth, kHeight);
    // Rows from 0 to 472 at assorted columns, so any dependence on column or on distortion would
    // show.
    const std::vector<std::array<float, 2>> pixels = {
        {376, 0}, {376, 8}, {60, 40}, {700, 120}, {200, 200}, {376, 300}, {30, 380}, {376, 440}, {740, 472}};
    for (int kind : {0, 1, 2}) {
        SCOPED_TRACE(kind);
        odometry::ParametersSlam slam;
        slam.slamCameraModel = kind;
        slam::Camera wrapped, copy;
        wrapped.model = Model::wrapTrackerCamera(slam, camera);
        wrapped.copyTo(copy);  // plain, as the map slices' copies are, timed the same
        const Model* model = wrapped.model.get();
        // The reference row and scale set the key frame's timing. The seconds per unit is T *
        // scale / H, which turns one model unit into that many rows of readout time.
        const std::array<float, 2> reference = model->principalRowAndScale(kWidth, kHeight);
        slam::KeyFrameImageInfo info;
        info.rollingShutterReference = reference[0];
        info.rollingShutterSecondsPerUnit = static_cast<float>(kRollTime) * reference[1] / kHeight;
        for (const std::array<float, 2>& pixel : pixels) {
            SCOPED_TRACE(pixel[1]);
            float m[2];
            ASSERT_TRUE(model->pixelToNormalized(pixel.data(), m));
            // For example, row 0 is read 0.01 s before the middle row and row 440 is read 200 *
            // 0.02 / 480, about 0.0083 s, after it, with the sign the expression gives.
            const double expected = -(pixel[1] - kHeight / 2) * kRollTime / kHeight;
            EXPECT_NEAR(info.timeOffset(model->readoutY(m)), expected, 1e-6);
            // The plain copy has no tracker camera, yet it must give the same readout y as the
            // wrapped model.
            EXPECT_EQ(copy.model->readoutY(m), model->readoutY(m));
            // Timed at its own model y it is off by more than 5 % below the top
            // rows (where the scale was measured).
            if (pixel[1] > 30) EXPECT_GT(std::abs(info.timeOffset(m[1]) - expected), 0.05 * std::abs(expected));
        }
    }
    // Plain models have no image: their points are timed at their own model y.
    const double p[4] = {458, 457, 370, 246};
    const float m[2] = {100, 50};
    // Both plain models return the model y itself, 50.
    EXPECT_EQ(Model::build(1, p, 4)->readoutY(m), 50);
    EXPECT_EQ(Model::build(0, nullptr, 0)->readoutY(m), 50);
}

}  // namespace
