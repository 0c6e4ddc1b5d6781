// What every calibration camera model promises, in float and double: project
// and unproject invert each other, both Jacobians are the derivatives of the
// pixel, and the point's fourth component takes no part.
#include <gtest/gtest.h>

#include "camera_model_cases.hpp"
#include "common/numeric_diff.hpp"

namespace {

template <typename Model>
class CameraModelContract : public ::testing::Test {
protected:
    using Scalar = typename Model::Scalar;
    using Vec2 = typename Model::Vec2;
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
    using Vec4 = typename Model::Vec4;
    using VecN = typename Model::VecN;

    static bool isDouble() { return sizeof(Scalar) == sizeof(double); }

    // Round-trip tolerance on unit bearings: the iterative unprojections
    // stop at 1e-5 in normalised coordinates (kb18) or after a few Newton
    // steps (kb4, pinhole-radtan8).
    static double bearingTolerance() {
        const std::string name = Model::model_name();
        if (name == "kb18") return 1e-5;
        return isDouble() ? 1e-9 : 2e-5;
    }

    static std::vector<Vec4> points() {
        std::vector<Vec4> out;
        for (const Eigen::Vector4d& p : test::pointsWithin(test::usefulAngle(Model::model_name()))) {
            out.push_back(p.cast<Scalar>());
        }
        return out;
    }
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
    using Scalar = typename TestFixture::Scalar;
    const TypeParam model = test::typicalModel<TypeParam>();
    for (const auto& p : TestFixture::points()) {
        SCOPED_TRACE(::testing::Message() << "point " << p.transpose());
        typename TestFixture::Vec2 pixel;
        ASSERT_TRUE(model.project(p, pixel));
        typename TestFixture::Vec4 bearing;
        ASSERT_TRUE(model.unproject(pixel, bearing));
        EXPECT_EQ(bearing[3], Scalar(0));
        const typename TestFixture::Vec3 expected = p.template head<3>().normalized();
        EXPECT_LT(double((bearing.template head<3>() - expected).norm()), TestFixture::bearingTolerance());

        // Back to the pixel: any point along the bearing gives it again.
        typename TestFixture::Vec2 again;
        ASSERT_TRUE(model.project(Scalar(3) * bearing, again));
        EXPECT_LT(double((again - pixel).norm()), 1000 * TestFixture::bearingTolerance());
    }
}

TYPED_TEST(CameraModelContract, JacobiansAreTheDerivativesOfThePixel) {
    using Scalar = typename TestFixture::Scalar;
    using Vec3 = typename TestFixture::Vec3;
    using Vec4 = typename TestFixture::Vec4;
    using VecN = typename TestFixture::VecN;
    const TypeParam model = test::typicalModel<TypeParam>();
    for (const Vec4& p : TestFixture::points()) {
        SCOPED_TRACE(::testing::Message() << "point " << p.transpose());
        typename TestFixture::Vec2 pixel, plain;
        typename TypeParam::Mat24 d_proj_d_p3d;
        typename TypeParam::Mat2N d_proj_d_param;
        ASSERT_TRUE(model.project(p, pixel, d_proj_d_p3d, d_proj_d_param));
        ASSERT_TRUE(model.project(p, plain));
        EXPECT_EQ(pixel, plain);

        // kb18's asymmetric terms grow linearly off the axis in a direction
        // that depends on the azimuth: no derivative exists on the axis
        // itself, where the model passes the bearing through (its own suite).
        if (std::string(TypeParam::model_name()) == "kb18" && p[0] == 0 && p[1] == 0) continue;
        const auto byPoint = [&](const Vec3& q) {
            typename TestFixture::Vec2 out;
            model.project(Vec4(q[0], q[1], q[2], Scalar(1)), out);
            return out;
        };
        EXPECT_TRUE(test::jacobianMatches(d_proj_d_p3d.template leftCols<3>(), byPoint, Vec3(p.template head<3>())));
        EXPECT_TRUE(d_proj_d_p3d.col(3).isZero(0));

        const auto byParameters = [&](const VecN& param) {
            typename TestFixture::Vec2 out;
            TypeParam(param).project(p, out);
            return out;
        };
        EXPECT_TRUE(test::jacobianMatches(d_proj_d_param, byParameters, model.parameters()));

        // The point's fourth component changes nothing.
        typename TestFixture::Vec2 other;
        model.project(Vec4(p[0], p[1], p[2], Scalar(-7)), other);
        EXPECT_EQ(other, pixel);
    }
}

}  // namespace
