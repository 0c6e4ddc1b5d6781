// What every calibration camera model promises, in float and double: project
// and unproject invert each other, both Jacobians are the derivatives of the
// pixel, and the point's fourth component takes no part; for the models that
// see more than 90 degrees off the axis, there too.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "camera_model_cases.hpp"
#include "common/numeric_diff.hpp"

namespace {

// Every point projects as valid, unprojects to its own unit bearing (to
// `tolerance`), and that bearing projects to the pixel again.
template <typename Model>
void expectRoundTrips(const std::vector<Eigen::Vector4d>& points, double tolerance) {
    using Scalar = typename Model::Scalar;
    using Vec4 = typename Model::Vec4;
    const Model model = test::typicalModel<Model>();
    for (const Eigen::Vector4d& point : points) {
        SCOPED_TRACE(::testing::Message() << "point " << point.transpose());
        const Vec4 p = point.cast<Scalar>();
        typename Model::Vec2 pixel;
        ASSERT_TRUE(model.project(p, pixel));
        Vec4 bearing;
        ASSERT_TRUE(model.unproject(pixel, bearing));
        EXPECT_EQ(bearing[3], Scalar(0));
        const Eigen::Matrix<Scalar, 3, 1> expected = p.template head<3>().normalized();
        EXPECT_LT(double((bearing.template head<3>() - expected).norm()), tolerance);

        // Back to the pixel: any point along the bearing gives it again.
        typename Model::Vec2 again;
        ASSERT_TRUE(model.project(Scalar(3) * bearing, again));
        EXPECT_LT(double((again - pixel).norm()), 1000 * tolerance);
    }
}

// Both Jacobians against finite differences of the pixel, and the point's
// fourth component without effect.
template <typename Model>
void expectJacobians(const std::vector<Eigen::Vector4d>& points) {
    using Scalar = typename Model::Scalar;
    using Vec2 = typename Model::Vec2;
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
    using Vec4 = typename Model::Vec4;
    const Model model = test::typicalModel<Model>();
    for (const Eigen::Vector4d& point : points) {
        SCOPED_TRACE(::testing::Message() << "point " << point.transpose());
        const Vec4 p = point.cast<Scalar>();
        Vec2 pixel, plain;
        typename Model::Mat24 d_proj_d_p3d;
        typename Model::Mat2N d_proj_d_param;
        ASSERT_TRUE(model.project(p, pixel, d_proj_d_p3d, d_proj_d_param));
        ASSERT_TRUE(model.project(p, plain));
        EXPECT_EQ(pixel, plain);

        // kb18's asymmetric terms grow linearly off the axis in a direction
        // that depends on the azimuth: no derivative exists on the axis
        // itself, where the model passes the bearing through (its own suite).
        if (std::string(Model::model_name()) == "kb18" && p[0] == 0 && p[1] == 0) continue;
        const auto byPoint = [&](const Vec3& q) {
            Vec2 out;
            model.project(Vec4(q[0], q[1], q[2], Scalar(1)), out);
            return out;
        };
        EXPECT_TRUE(test::jacobianMatches(d_proj_d_p3d.template leftCols<3>(), byPoint, Vec3(p.template head<3>())));
        EXPECT_TRUE(d_proj_d_p3d.col(3).isZero(0));

        const auto byParameters = [&](const typename Model::VecN& param) {
            Vec2 out;
            Model(param).project(p, out);
            return out;
        };
        EXPECT_TRUE(test::jacobianMatches(d_proj_d_param, byParameters, model.parameters()));

        // The point's fourth component changes nothing.
        Vec2 other;
        model.project(Vec4(p[0], p[1], p[2], Scalar(-7)), other);
        EXPECT_EQ(other, pixel);
    }
}

template <typename Model>
class CameraModelContract : public ::testing::Test {
protected:
    static bool isDouble() { return sizeof(typename Model::Scalar) == sizeof(double); }

    // Round-trip tolerance on unit bearings: the iterative unprojections
    // stop at 1e-5 in normalised coordinates (kb18) or after a few Newton
    // steps (kb4, pinhole-radtan8).
    static double bearingTolerance() {
        const std::string name = Model::model_name();
        if (name == "kb18") return 1e-5;
        return isDouble() ? 1e-9 : 2e-5;
    }

    static std::vector<Eigen::Vector4d> points() { return test::pointsWithin(test::usefulAngle(Model::model_name())); }
};

using CameraModelTypes = ::testing::Types<calibcore::PinholeCamera<float>, calibcore::PinholeCamera<double>,
    calibcore::UnifiedCamera<float>, calibcore::UnifiedCamera<double>, calibcore::ExtendedUnifiedCamera<float>,
    calibcore::ExtendedUnifiedCamera<double>, calibcore::DoubleSphereCamera<float>,
    calibcore::DoubleSphereCamera<double>, calibcore::KannalaBrandtCamera4<float>,
    calibcore::KannalaBrandtCamera4<double>, calibcore::PinholeRadtan8Camera<float>,
    calibcore::PinholeRadtan8Camera<double>, calibcore::KannalaBrandtCamera18<float>,
    calibcore::KannalaBrandtCamera18<double>>;
TYPED_TEST_SUITE(CameraModelContract, CameraModelTypes);

TYPED_TEST(CameraModelContract, UnprojectInvertsProjectBothWays) {
    expectRoundTrips<TypeParam>(TestFixture::points(), TestFixture::bearingTolerance());
}

TYPED_TEST(CameraModelContract, JacobiansAreTheDerivativesOfThePixel) {
    expectJacobians<TypeParam>(TestFixture::points());
}

// The models that see past the sideways direction keep the same promises
// for points behind the camera's plane, more than 90 degrees off the axis.
template <typename Model>
class WideCameraModelContract : public CameraModelContract<Model> {
protected:
    using Base = CameraModelContract<Model>;

    static std::vector<Eigen::Vector4d> points() {
        return test::pointsBeyondSideways(test::wideAngle(Model::model_name()));
    }

    // kb4's three Newton steps from theta = r fall short of the angle by up
    // to 1e-7 at 103 degrees; the closed forms stay exact.
    static double bearingTolerance() {
        if (std::string(Model::model_name()) == "kb4" && Base::isDouble()) return 1e-7;
        return Base::bearingTolerance();
    }
};

using WideCameraModelTypes = ::testing::Types<calibcore::UnifiedCamera<float>, calibcore::UnifiedCamera<double>,
    calibcore::ExtendedUnifiedCamera<float>, calibcore::ExtendedUnifiedCamera<double>,
    calibcore::DoubleSphereCamera<float>, calibcore::DoubleSphereCamera<double>, calibcore::KannalaBrandtCamera4<float>,
    calibcore::KannalaBrandtCamera4<double>>;
TYPED_TEST_SUITE(WideCameraModelContract, WideCameraModelTypes);

TYPED_TEST(WideCameraModelContract, UnprojectInvertsProjectBehindTheCamerasPlane) {
    expectRoundTrips<TypeParam>(TestFixture::points(), TestFixture::bearingTolerance());
}

TYPED_TEST(WideCameraModelContract, JacobiansAreTheDerivativesOfThePixelBehindTheCamerasPlane) {
    expectJacobians<TypeParam>(TestFixture::points());
}

// kb4 against the angle each point was made at, all around to nearly
// straight behind the camera: the normalised pixel is P(theta) along the
// point's azimuth, also where P no longer rises and the pixel cannot be
// unprojected; the Jacobians hold there too.
TEST(KannalaBrandt4, ProjectsTheAngleOffTheAxisAllAround) {
    using Kb4 = calibcore::KannalaBrandtCamera4<double>;
    const Kb4 model = test::typicalModel<Kb4>();
    const Eigen::VectorXd k = model.parameters();
    const auto distorted = [&](double t) {
        return t + k[4] * std::pow(t, 3) + k[5] * std::pow(t, 5) + k[6] * std::pow(t, 7) + k[7] * std::pow(t, 9);
    };
    std::vector<Eigen::Vector4d> points;
    for (double angle : {0.4, 1.5, 1.58, 1.7, 2.0, 2.4, 2.8, 3.1}) {
        for (double azimuth : {-2.9, -1.2, 0.3, 1.6, 2.5}) {
            SCOPED_TRACE(::testing::Message() << "angle " << angle << " azimuth " << azimuth);
            const double depth = 1.7;
            points.emplace_back(depth * std::sin(angle) * std::cos(azimuth),
                depth * std::sin(angle) * std::sin(azimuth), depth * std::cos(angle), 1);
            Eigen::Vector2d pixel;
            ASSERT_TRUE(model.project(points.back(), pixel));
            const Eigen::Vector2d normalised((pixel[0] - k[2]) / k[0], (pixel[1] - k[3]) / k[1]);
            const Eigen::Vector2d expected = distorted(angle) * Eigen::Vector2d(std::cos(azimuth), std::sin(azimuth));
            EXPECT_LT((normalised - expected).norm(), 1e-12);
        }
    }
    expectJacobians<Kb4>(points);
}

}  // namespace
