// The pinhole-radtan8 model's own behaviour: the distortion's Jacobian, the
// valid-radius search (rpmax) with the examples it must reproduce, and the
// gating by rpmax in both directions.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "calibcore/camera/pinhole_radtan8_camera.hpp"
#include "camera_model_cases.hpp"
#include "common/numeric_diff.hpp"

namespace {

using Radtan8 = calibcore::PinholeRadtan8Camera<double>;

// fx = fy = 400, cx = 320, cy = 240, k1 as given, every other coefficient 0.
Radtan8 radialOnly(double k1, double rpmax = 0) {
    Radtan8::VecN p = Radtan8::VecN::Zero();
    p << 400, 400, 320, 240, k1, 0, 0, 0, 0, 0, 0, 0;
    return Radtan8(p, rpmax);
}

TEST(PinholeRadtan8, DistortionJacobianMatchesFiniteDifferences) {
    const Radtan8 model = test::typicalModel<Radtan8>();
    for (const Eigen::Vector2d& undistorted :
        {Eigen::Vector2d(0.3, -0.2), Eigen::Vector2d(-0.7, 0.4), Eigen::Vector2d(0, 0), Eigen::Vector2d(0.05, 0.6)}) {
        Eigen::Vector2d distorted;
        Radtan8::Mat22 J;
        model.distort(undistorted, distorted, J);
        EXPECT_TRUE(test::jacobianMatches(
            J,
            [&](const Eigen::Vector2d& x) {
                Eigen::Vector2d out;
                Radtan8::Mat22 unused;
                model.distort(x, out, unused);
                return out;
            },
            undistorted));
        EXPECT_DOUBLE_EQ(model.distorted_radius_squared(undistorted), distorted.squaredNorm());
    }
}

// F(r) = (r·(1 − 0.2·r²))² peaks at r = 1/√0.6 = 1.29; the ascent stops near
// it and keeps 0.85 of the radius.
TEST(PinholeRadtan8, RpmaxStopsBeforeTheDistortedRadiusTurnsBack) {
    const Radtan8 model = radialOnly(-0.2);
    const double rpmax = model.compute_rpmax();
    EXPECT_NEAR(rpmax, 1.09, 0.01);
    EXPECT_LT(rpmax, 0.85 / std::sqrt(0.6) + 1e-9);
    EXPECT_EQ(model.rpmax(), 0.0);  // the search leaves the model alone

    // Stored with the model (as reading a calibration with rpmax −1 does),
    // it gates points by their undistorted radius, at any depth.
    const Radtan8 limited = radialOnly(-0.2, -1);
    EXPECT_EQ(limited.rpmax(), rpmax);
    Eigen::Vector2d pixel;
    EXPECT_TRUE(limited.project(Eigen::Vector4d(1.0, 0, 1, 1), pixel));
    EXPECT_TRUE(limited.project(Eigen::Vector4d(0, 3 * (rpmax - 1e-9), 3, 1), pixel));
    EXPECT_FALSE(limited.project(Eigen::Vector4d(0, 3 * (rpmax + 1e-9), 3, 1), pixel));
    EXPECT_FALSE(limited.project(Eigen::Vector4d(1.2, 0.1, 1, 1), pixel));
}

TEST(PinholeRadtan8, NoLimitWhenTheAscentLeavesTheImage) {
    // k1 = −0.1 peaks at r = 1.83, beyond 1.5 times the image corners' radius.
    EXPECT_EQ(radialOnly(-0.1).compute_rpmax(), 0.0);
    // No distortion: F grows by 1.44 per step and leaves at once.
    EXPECT_EQ(radialOnly(0).compute_rpmax(), 0.0);
}

TEST(PinholeRadtan8, ZeroDistortionIsThePinholeAndUnprojectsInOneStep) {
    const Radtan8 model = radialOnly(0);
    Eigen::Vector2d pixel;
    ASSERT_TRUE(model.project(Eigen::Vector4d(0.3, -0.4, 2, 1), pixel));
    EXPECT_TRUE(pixel.isApprox(Eigen::Vector2d(320 + 400 * 0.15, 240 - 400 * 0.2), 1e-15));
    Eigen::Vector4d bearing;
    ASSERT_TRUE(model.unproject(pixel, bearing));
    EXPECT_TRUE(bearing.head<3>().isApprox(Eigen::Vector3d(0.3, -0.4, 2).normalized(), 1e-15));
    // Without a limit any radius passes, in both directions.
    EXPECT_TRUE(model.project(Eigen::Vector4d(1e3, 0, 1e-5, 1), pixel));
    EXPECT_TRUE(model.unproject(Eigen::Vector2d(1e7, -1e7), bearing));
}

TEST(PinholeRadtan8, UnprojectionBeyondRpmaxIsInvalidButWritten) {
    const Radtan8 limited = radialOnly(-0.2, -1);
    // Normalised distorted radius 0.8 undistorts to r = 0.92 (inside), 0.85
    // to 1.15 (outside 1.09).
    Eigen::Vector4d bearing;
    EXPECT_TRUE(limited.unproject(Eigen::Vector2d(320 + 400 * 0.8, 240), bearing));
    EXPECT_FALSE(limited.unproject(Eigen::Vector2d(320 + 400 * 0.85, 240), bearing));
    EXPECT_TRUE(bearing.allFinite());
    EXPECT_NEAR(bearing.norm(), 1.0, 1e-12);
    EXPECT_GT(bearing[0] / bearing[2], limited.rpmax());
}

TEST(PinholeRadtan8, IncrementsAndReplacementsRecomputeRpmax) {
    Radtan8 model = radialOnly(0);
    Radtan8::VecN delta = Radtan8::VecN::Zero();
    delta[4] = -0.2;
    model.apply_increment(delta);
    EXPECT_EQ(model.rpmax(), radialOnly(-0.2).compute_rpmax());
    model.set_parameters(radialOnly(-0.1).parameters());
    EXPECT_EQ(model.rpmax(), 0.0);
    model.set_parameters(radialOnly(-0.2).parameters());
    EXPECT_GT(model.rpmax(), 1.0);
    model.init_from_pinhole(Eigen::Vector4d(500, 500, 320, 240));
    EXPECT_EQ(model.rpmax(), 0.0);
    EXPECT_TRUE(model.parameters().tail<8>().isZero(0));
}

// A search that meets a singular distortion Jacobian, a zero rational
// denominator or an infinite normalised pixel must not leave a NaN limit,
// which would reject every point: the limit is finite, and 0 (no limit) where
// the search itself turned non-finite.
TEST(PinholeRadtan8, DegenerateParametersNeverGiveANonFiniteLimit) {
    const double k1Singular = -1 / (3 * 0.02);  // d(r·(1 + k1·r²))/dr = 0 at the start point
    const std::vector<std::array<double, 12>> cases = {
        {400, 400, 320, 240, 0, 0, 0, 0, 0, -10, 0, 0},         // 1 − 10·r² = 0 at r = 0.32
        {400, 400, 320, 240, k1Singular, 0, 0, 0, 0, 0, 0, 0},  // singular first Newton step
        {400, 400, 320, 240, 1e200, 1e200, 0, 0, 1e200, 0, 0, 0},
        {0, 0, 320, 240, -0.2, 0, 0, 0, 0, 0, 0, 0},  // no focal length
    };
    for (const auto& c : cases) {
        const Radtan8::VecN p = Eigen::Map<const Radtan8::VecN>(c.data());
        const double rpmax = Radtan8(p).compute_rpmax();
        EXPECT_TRUE(std::isfinite(rpmax)) << p.transpose();
        EXPECT_GE(rpmax, 0.0);
    }
    EXPECT_EQ(Radtan8(Eigen::Map<const Radtan8::VecN>(cases.back().data())).compute_rpmax(), 0.0);
}

}  // namespace
