// The 18-coefficient Kannala-Brandt model's own behaviour: its terms and
// their partial derivatives, the unit-plane distortion with its analytic
// Jacobian, the near-axis branch and what its projection leaves unwritten.
#include <gtest/gtest.h>

#include <cmath>

#include "calibcore/camera/kannala_brandt_camera18.hpp"
#include "camera_model_cases.hpp"
#include "common/numeric_diff.hpp"

namespace {

using Kb18 = calibcore::KannalaBrandtCamera18<double>;

TEST(KannalaBrandt18, TermDerivativesMatchFiniteDifferences) {
    const Kb18 model = test::typicalModel<Kb18>();
    // cos phi and sin phi as independent variables, off the unit circle too.
    const Eigen::Vector3d at(0.7, 0.6, -0.9);
    Kb18::Vec3 derivatives;
    Kb18::extra_term(0.3, -0.1, 0.05, 0.2, -0.4, 0.7, 0.1, at[0], at[1], at[2], &derivatives);
    EXPECT_TRUE(test::jacobianMatches(
        derivatives.transpose(),
        [](const Eigen::Vector3d& v) {
            return Kb18::extra_term(0.3, -0.1, 0.05, 0.2, -0.4, 0.7, 0.1, v[0], v[1], v[2]);
        },
        at));
    model.radial_term(at[0], at[1], at[2], &derivatives);
    EXPECT_TRUE(test::jacobianMatches(
        derivatives.transpose(), [&](const Eigen::Vector3d& v) { return model.radial_term(v[0], v[1], v[2]); }, at));
}

TEST(KannalaBrandt18, UnitPlaneJacobianMatchesFiniteDifferences) {
    const Kb18 model = test::typicalModel<Kb18>();
    for (const Eigen::Vector2d& ab : {Eigen::Vector2d(0.3, -0.2), Eigen::Vector2d(-0.6, 0.7),
             Eigen::Vector2d(0.01, 0.02), Eigen::Vector2d(0.9, 0.1)}) {
        SCOPED_TRACE(::testing::Message() << ab.transpose());
        Kb18::Mat22 J;
        double xd, yd;
        ASSERT_TRUE(model.distort_unit_plane(ab[0], ab[1], xd, yd, &J));
        EXPECT_TRUE(test::jacobianMatches(
            J,
            [&](const Eigen::Vector2d& v) {
                Eigen::Vector2d out;
                model.distort_unit_plane(v[0], v[1], out[0], out[1]);
                return out;
            },
            ab));
    }
}

// With every distortion coefficient 0: (theta·a/s, theta·b/s), the
// equidistant fisheye; within 1e-6 of the axis (a, b) passes unchanged.
TEST(KannalaBrandt18, ZeroCoefficientsAreTheEquidistantFisheye) {
    Kb18::VecN p = Kb18::VecN::Zero();
    p.head<4>() << 300, 310, 320, 240;
    const Kb18 model(p);
    double xd, yd;
    ASSERT_TRUE(model.distort_unit_plane(0.3, -0.4, xd, yd));
    const double theta = std::acos(std::sqrt(1 - 0.25));
    EXPECT_NEAR(xd, theta * 0.3 / 0.5, 1e-15);
    EXPECT_NEAR(yd, theta * -0.4 / 0.5, 1e-15);
    Kb18::Mat22 J;
    ASSERT_TRUE(test::typicalModel<Kb18>().distort_unit_plane(4e-7, -5e-7, xd, yd, &J));
    EXPECT_EQ(xd, 4e-7);
    EXPECT_EQ(yd, -5e-7);
    EXPECT_EQ(J, Kb18::Mat22::Identity());
    // Beyond the unit disc, or at the equator: rejected.
    EXPECT_FALSE(model.distort_unit_plane(0.8, 0.7, xd, yd));
    EXPECT_FALSE(model.distort_unit_plane(1.0, 0.0, xd, yd));
}

TEST(KannalaBrandt18, OnTheAxisTheBearingPassesThrough) {
    const Kb18 model = test::typicalModel<Kb18>();
    Eigen::Vector2d pixel;
    Kb18::Mat24 d_proj_d_p3d;
    Kb18::Mat2N d_proj_d_param;
    ASSERT_TRUE(model.project(Eigen::Vector4d(0, 0, 2, 1), pixel, d_proj_d_p3d, d_proj_d_param));
    EXPECT_EQ(pixel, Eigen::Vector2d(320, 240));
    Kb18::Mat24 expected;
    expected << 300 / 2.0, 0, 0, 0, 0, 310 / 2.0, 0, 0;
    EXPECT_TRUE(d_proj_d_p3d.isApprox(expected, 1e-15));
    // Only the principal point moves the pixel there.
    Kb18::Mat2N byParameters = Kb18::Mat2N::Zero();
    byParameters(0, 2) = byParameters(1, 3) = 1;
    EXPECT_EQ(d_proj_d_param, byParameters);
}

TEST(KannalaBrandt18, FailedProjectionsWriteNothing) {
    const Kb18 model = test::typicalModel<Kb18>();
    const Eigen::Vector2d untouched(-1, -2);
    Kb18::Mat24 d3 = Kb18::Mat24::Constant(7);
    Kb18::Mat2N dp = Kb18::Mat2N::Constant(7);
    for (const Eigen::Vector4d& p :
        {Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector4d(1, 0, 0, 1), Eigen::Vector4d(0, 1, -2, 1)}) {
        Eigen::Vector2d pixel = untouched;
        EXPECT_FALSE(model.project(p, pixel, d3, dp));
        EXPECT_EQ(pixel, untouched);
        EXPECT_TRUE((d3.array() == 7).all());
        EXPECT_TRUE((dp.array() == 7).all());
    }
    // Between 0 and 1e-5 in depth: written, and invalid.
    Eigen::Vector2d pixel = untouched;
    EXPECT_FALSE(model.project(Eigen::Vector4d(1e-7, 0, 1e-6, 1), pixel, d3, dp));
    EXPECT_NE(pixel, untouched);
    EXPECT_FALSE((d3.array() == 7).all());
}

// Pixels out to the border of the unit disc in normalised coordinates,
// where the unprojection can still start (about 55 degrees off the axis
// here) and its Newton iteration needs the most steps: each unprojects to a
// unit bearing that projects back onto the pixel, to the iteration's
// stopping tolerance of 1e-5 in normalised coordinates.
TEST(KannalaBrandt18, UnprojectionInvertsProjectionOutToTheUnitDisc) {
    const Kb18 model = test::typicalModel<Kb18>();
    const Kb18::VecN p = model.parameters();
    for (double radius : {0.5, 0.8, 0.9, 0.95, 0.98, 0.99, 0.995, 0.999}) {
        for (int k = 0; k < 16; ++k) {
            const double azimuth = 0.1 + k * M_PI / 8;
            SCOPED_TRACE(::testing::Message() << "radius " << radius << " azimuth " << azimuth);
            const Eigen::Vector2d normalised = radius * Eigen::Vector2d(std::cos(azimuth), std::sin(azimuth));
            const Eigen::Vector2d pixel(p[0] * normalised[0] + p[2], p[1] * normalised[1] + p[3]);
            Eigen::Vector4d bearing;
            ASSERT_TRUE(model.unproject(pixel, bearing));
            EXPECT_NEAR(bearing.head<3>().norm(), 1.0, 1e-12);
            EXPECT_EQ(bearing[3], 0.0);
            Eigen::Vector2d again;
            ASSERT_TRUE(model.project(2.5 * bearing, again));
            const Eigen::Vector2d offBy((again[0] - pixel[0]) / p[0], (again[1] - pixel[1]) / p[1]);
            EXPECT_LT(offBy.norm(), 1e-5);
        }
    }
}

TEST(KannalaBrandt18, UnprojectionFailuresLeaveTheBearing) {
    const Kb18 model = test::typicalModel<Kb18>();
    const Eigen::Vector4d untouched(9, 9, 9, 9);
    // The iteration starts at the normalised pixel: outside the unit disc it
    // fails at once, though a point 60 degrees off the axis projects there.
    Eigen::Vector2d pixel;
    ASSERT_TRUE(model.project(Eigen::Vector4d(std::sin(1.05), 0, std::cos(1.05), 1), pixel));
    ASSERT_GT((pixel[0] - 320) / 300, 1.0);
    Eigen::Vector4d bearing = untouched;
    EXPECT_FALSE(model.unproject(pixel, bearing));
    EXPECT_EQ(bearing, untouched);
    // A distortion whose Jacobian is singular at the start (the radial
    // polynomial flat there) fails too.
    Kb18::VecN p = Kb18::VecN::Zero();
    p.head<5>() << 300, 300, 320, 240, -1.0 / 3;  // d(theta − theta³/3)/dtheta = 0 at theta = 1
    const double a = std::sin(1.0);
    EXPECT_FALSE(Kb18(p).unproject(Eigen::Vector2d(320 + 300 * a, 240), bearing));
    EXPECT_EQ(bearing, untouched);
}

}  // namespace
