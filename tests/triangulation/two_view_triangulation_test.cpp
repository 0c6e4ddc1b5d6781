/*
 * Tests two triangulation routines on synthetic camera pairs whose 4x4 transform T gives camera-A
 * coordinates from camera-B ones (X_A = R X_B + t). triangulateTwoBearings takes normalised image
 * coordinates and returns the camera-A point in inverse-depth form (x/z, y/z, 1/z), optionally
 * with a covariance and a 3x4 Jacobian over (x0, x1). triangulateUnitRays takes unit rays and a
 * depth range and returns a Cartesian point. Helpers build T, project points and draw random
 * scenes. The tests check exact recovery, the Jacobian against finite differences, weighting on
 * skew rays, the baseline threshold, cheirality and non-finite input, and that failures leave the
 * outputs unchanged.
 */
#include "triangulation/two_view_triangulation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include <Eigen/Geometry>

#include "common/numeric_diff.hpp"
#include "common/random_draws.hpp"

namespace {

using odometry::triangulateTwoBearings;
using Matrix34 = Eigen::Matrix<double, 3, 4>;

// Packs R and t into a homogeneous transform whose bottom row stays (0, 0, 0, 1).
Eigen::Matrix4d transform(const Eigen::Matrix3d& R, const Eigen::Vector3d& t) {
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topLeftCorner<3, 3>() = R;
    T.block<3, 1>(0, 3) = t;
    return T;
}

// Pinhole projection onto the z = 1 plane; a point behind the camera (negative z) still gives
// finite coordinates, so the sign of depth is invisible in the result.
Eigen::Vector2d project(const Eigen::Vector3d& p) { return p.head<2>() / p.z(); }

// Observations of a camera-A point in both cameras (X_A = R X_B + t).
void observe(const Eigen::Vector3d& pointA, const Eigen::Matrix4d& T, Eigen::Vector2d& x0, Eigen::Vector2d& x1) {
    // T maps B to A, so B's coordinates come from the inverse R^T (X_A - t).
    const Eigen::Matrix3d R = T.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = T.block<3, 1>(0, 3);
    x0 = project(pointA);
    x1 = project(R.transpose() * (pointA - t));
}

// The parameterisation triangulateTwoBearings reports; for example, (0.2, -0.1, 2) becomes (0.1,
// -0.05, 0.5).
Eigen::Vector3d inverseDepth(const Eigen::Vector3d& p) {
    return Eigen::Vector3d(p.x() / p.z(), p.y() / p.z(), 1 / p.z());
}

// A relative pose and a point expressed in camera A.
struct RandomScene {
    Eigen::Matrix4d T;
    Eigen::Vector3d pointA;
};

// Rotations of up to 0.3 rad about a random axis, a baseline mostly along x (0.1 to 0.3) with
// small y and z parts, and a point with x and y in ±1 and depth 1 to 5.
RandomScene randomScene(std::mt19937& rng) {
    std::uniform_real_distribution<double> u(-1, 1);
    const Eigen::Vector3d axis = test::drawVector3(u, rng).normalized();
    const Eigen::Matrix3d R = Eigen::AngleAxisd(0.3 * u(rng), axis).toRotationMatrix();
    const Eigen::Vector3d d = test::drawVector3(u, rng);
    const Eigen::Vector3d t(0.1 + 0.2 * std::abs(d.x()), 0.05 * d.y(), 0.05 * d.z());
    const Eigen::Vector3d a = test::drawVector3(u, rng);
    const Eigen::Vector3d pointA(a.x(), a.y(), 3 + 2 * a.z());
    return {transform(R, t), pointA};
}

TEST(TwoViewTriangulation, ExampleFromAStereoPair) {
    const Eigen::Matrix4d T = transform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.1, 0, 0));
    Eigen::Vector3d point;
    Eigen::Matrix3d covariance;
    Matrix34 J;
    // Solving X_A = X_B + t for x0 = 0.1 and x1 = 0.05 gives 0.1 - 0.1/Z = 0.05, so Z = 2 and the
    // inverse depth is 0.5.
    ASSERT_TRUE(triangulateTwoBearings({0.1, -0.05}, {0.05, -0.05}, T, point, &covariance, &J));
    EXPECT_NEAR(point.x(), 0.1, 1e-12);
    EXPECT_NEAR(point.y(), -0.05, 1e-12);
    EXPECT_NEAR(point.z(), 0.5, 1e-12);
    // Inverse depth equals disparity (x0 - x1) divided by the 0.1 baseline, so its derivatives are
    // +10 for x0.x and -10 for x1.x.
    EXPECT_NEAR(J(2, 0), 10, 0.1);
    EXPECT_NEAR(J(2, 2), -10, 1e-9);
    EXPECT_NEAR(J(0, 0), 1, 0.05);
    // The y coordinate draws about half its value from each view's y.
    EXPECT_NEAR(J(1, 1), 0.5, 0.05);
    EXPECT_NEAR(J(1, 3), 0.5, 0.05);
}

TEST(TwoViewTriangulation, JacobianMatchesFiniteDifferences) {
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0, 1e-3);
    for (int k = 0; k < 50; ++k) {
        const RandomScene scene = randomScene(rng);
        Eigen::Vector2d x0, x1;
        observe(scene.pointA, scene.T, x0, x1);
        // The noise makes the rays skew, so the Jacobian is also tested where the rays do not
        // meet.
        x0 += test::drawVector2(noise, rng);  // skew rays
        x1 += test::drawVector2(noise, rng);
        Eigen::Vector3d point;
        Eigen::Matrix3d covariance;
        Matrix34 J;
        ASSERT_TRUE(triangulateTwoBearings(x0, x1, scene.T, point, &covariance, &J));
        const auto f = [&](const Eigen::VectorXd& x) {
            Eigen::Vector3d p;
            EXPECT_TRUE(triangulateTwoBearings(x.head<2>(), x.tail<2>(), scene.T, p));
            return Eigen::VectorXd(p);
        };
        Eigen::VectorXd x(4);
        x << x0, x1;
        // Central or forward differences with step 1e-7 over the four observation coordinates,
        // giving a 3x4 matrix to compare with J.
        const Eigen::MatrixXd numeric = test::numericJacobian(f, x, 1e-7);
        EXPECT_LT(test::maxAbsDiff(J, numeric), 1e-6 * (1 + numeric.cwiseAbs().maxCoeff())) << "scene " << k;
        // The covariance is J J^T, so it corresponds to unit noise on each normalised coordinate.
        EXPECT_LT(test::maxAbsDiff(covariance, J * J.transpose()), 1e-12 * (1 + covariance.cwiseAbs().maxCoeff()));
        EXPECT_EQ(covariance, covariance.transpose());
    }
}

TEST(TwoViewTriangulation, MeetingRaysGiveTheExactPoint) {
    std::mt19937 rng(4);
    for (int k = 0; k < 20; ++k) {
        const RandomScene scene = randomScene(rng);
        Eigen::Vector2d x0, x1;
        observe(scene.pointA, scene.T, x0, x1);
        Eigen::Vector3d point;
        ASSERT_TRUE(triangulateTwoBearings(x0, x1, scene.T, point));
        // With noise-free observations the rays meet, and the result matches the true inverse
        // depth to 1e-10.
        EXPECT_LT((point - inverseDepth(scene.pointA)).norm(), 1e-10);
    }
}

TEST(TwoViewTriangulation, SkewRaysGiveTheWeightedNotThePlainMidpoint) {
    // Camera B sees the point shifted; the point is far nearer camera A's ray
    // foot than camera B's, so the weight leans to camera A's ray.
    const Eigen::Matrix4d T = transform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(1, 0, 0));
    const Eigen::Vector3d pointA(0, 0, 2);
    Eigen::Vector2d x0, x1;
    observe(pointA, T, x0, x1);
    x1.y() += 0.01;
    Eigen::Vector3d point;
    ASSERT_TRUE(triangulateTwoBearings(x0, x1, T, point));
    const Eigen::Vector3d X = inverseDepth(point);  // its own inverse
    // Closest points of the two rays by the standard least-squares formula.
    const Eigen::Vector3d f0 = Eigen::Vector3d(x0.x(), x0.y(), 1).normalized();
    const Eigen::Vector3d g = Eigen::Vector3d(x1.x(), x1.y(), 1).normalized();
    const Eigen::Vector3d t(1, 0, 0);
    Eigen::Matrix2d M;
    M << f0.dot(f0), -f0.dot(g), -f0.dot(g), g.dot(g);
    // Solves the 2x2 normal equations for the depths along each ray that minimise |d0 f0 - (t + d1
    // g)|, giving the foot of the common perpendicular on each ray.
    const Eigen::Vector2d depths = M.inverse() * Eigen::Vector2d(f0.dot(t), -g.dot(t));
    const Eigen::Vector3d p0 = depths[0] * f0, p1 = t + depths[1] * g;
    const Eigen::Vector3d midpoint = (p0 + p1) / 2;
    // The returned point must differ measurably from the plain midpoint of the two feet.
    EXPECT_GT((X - midpoint).norm(), 1e-4);
    // Still between the two rays, within their gap.
    EXPECT_LT((X - p0).norm() + (X - p1).norm(), (p0 - p1).norm() * 1.5 + 1e-9);
}

TEST(TwoViewTriangulation, BaselineOfOneMillimetre) {
    const Eigen::Vector3d pointA(0.05, 0.02, 1);
    // The expected result flips between a 0.9 mm and a 1.1 mm baseline, with the same point at
    // depth 1.
    for (double baseline : {0.0009, 0.0011}) {
        const Eigen::Matrix4d T = transform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(baseline, 0, 0));
        Eigen::Vector2d x0, x1;
        observe(pointA, T, x0, x1);
        Eigen::Vector3d point;
        EXPECT_EQ(triangulateTwoBearings(x0, x1, T, point), baseline > 0.001) << baseline;
    }
}

TEST(TwoViewTriangulation, ParallelRaysFail) {
    const Eigen::Matrix4d T = transform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.1, 0, 0));
    Eigen::Vector3d point;
    // Equal bearings from cameras displaced only sideways are parallel rays, so there is nothing
    // to intersect.
    EXPECT_FALSE(triangulateTwoBearings({0.2, 0.1}, {0.2, 0.1}, T, point));
}

// The four sign combinations of the two depths: only a point in front of
// both cameras passes.
struct CheiralityCase {
    const char* name;
    Eigen::Vector3d t;
    Eigen::Vector3d pointA;
    bool passes;
};

class TwoViewCheirality : public ::testing::TestWithParam<CheiralityCase> {};

TEST_P(TwoViewCheirality, OnlyPointsInFrontOfBothCamerasPass) {
    const CheiralityCase& c = GetParam();
    const Eigen::Matrix4d T = transform(Eigen::Matrix3d::Identity(), c.t);
    Eigen::Vector2d x0, x1;
    observe(c.pointA, T, x0, x1);
    Eigen::Vector3d point;
    Eigen::Matrix3d covariance;
    EXPECT_EQ(triangulateTwoBearings(x0, x1, T, point, &covariance), c.passes);
}

// Camera B sits at c.t in A's frame, looking along +z. front_behind puts the point at z 0.5,
// behind B at z 1. behind_front puts it at z -0.5, in front of B at z -1. The last two cases put
// it behind both.
INSTANTIATE_TEST_SUITE_P(Signs, TwoViewCheirality,
    ::testing::Values(CheiralityCase{"front_front", {0, 0, 1}, {0.3, 0.2, 2}, true},
        CheiralityCase{"front_behind", {0, 0, 1}, {0.3, 0.2, 0.5}, false},
        CheiralityCase{"behind_front", {0, 0, -1}, {0.3, 0.2, -0.5}, false},
        CheiralityCase{"behind_behind", {0, 0, 1}, {0.3, 0.2, -1}, false},
        CheiralityCase{"sideways_behind_both", {0.1, 0, 0}, {0.2, -0.1, -2}, false}),
    [](const ::testing::TestParamInfo<CheiralityCase>& info) { return std::string(info.param.name); });

TEST(TwoViewTriangulation, NonFiniteInputFails) {
    const Eigen::Matrix4d T = transform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.1, 0, 0));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    Eigen::Vector3d point;
    Eigen::Matrix3d covariance;
    // A NaN or infinity in either observation, or in T itself, must make the call fail.
    EXPECT_FALSE(triangulateTwoBearings({nan, 0}, {0.05, 0}, T, point));
    EXPECT_FALSE(triangulateTwoBearings({0.1, 0}, {0.05, inf}, T, point, &covariance));
    Eigen::Matrix4d bad = T;
    bad(0, 0) = nan;
    EXPECT_FALSE(triangulateTwoBearings({0.1, 0}, {0.05, 0}, bad, point, &covariance));
}

TEST(TwoViewTriangulation, JacobianUntouchedWithoutCovariance) {
    const Eigen::Matrix4d T = transform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.1, 0, 0));
    Eigen::Vector3d point;
    Matrix34 J = Matrix34::Constant(7);
    // A Jacobian pointer alone is not enough; with no covariance pointer J keeps its constant 7s.
    ASSERT_TRUE(triangulateTwoBearings({0.1, -0.05}, {0.05, -0.05}, T, point, nullptr, &J));
    EXPECT_EQ(J, Matrix34::Constant(7));
}

// Unit rays with a depth range. The rays of (0, 0, 1) and, from (1, 0, 0),
// of (-1, 0, 2) meet at (0, 0, 2): at depth 2 exactly, outside a range
// starting there and inside one ending there.
TEST(UnitRayTriangulation, WorkedExampleAndDepthRange) {
    const Eigen::Matrix4d T = transform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(1, 0, 0));
    const Eigen::Vector3d f0(0, 0, 1);
    const Eigen::Vector3d f1 = Eigen::Vector3d(-1, 0, 2).normalized();
    struct Range {
        double min, max;
        bool passes;
    };
    for (const Range r : {Range{0, 1e100, true}, Range{2, 10, false}, Range{1.9, 10, true}, Range{0, 2, true},
             Range{0, 1.99, false}, Range{std::nan(""), 10, false}}) {
        Eigen::Vector3d X(7, 7, 7);
        // Depth exactly 2 fails with min = 2 but passes with max = 2, so the lower bound is strict
        // and the upper one is not. A NaN minimum fails, and X keeps its 7s on every failure.
        EXPECT_EQ(odometry::triangulateUnitRays(f0, f1, T, r.min, r.max, X), r.passes) << r.min << " " << r.max;
        if (r.passes) {
            // Unlike the bearing form, the result here is Cartesian.
            EXPECT_LT((X - Eigen::Vector3d(0, 0, 2)).norm(), 1e-12);
        } else {
            EXPECT_EQ(X, Eigen::Vector3d(7, 7, 7));
        }
    }
}

// The same points as the normalised-coordinate form, where that one applies;
// rays that meet behind a camera, parallel rays and a zero baseline fail and
// leave the output untouched.
TEST(UnitRayTriangulation, AgreesWithBearingFormAndRefusesDegenerateRays) {
    std::mt19937 rng(8);
    for (int k = 0; k < 20; ++k) {
        const RandomScene scene = randomScene(rng);
        Eigen::Vector2d x0, x1;
        observe(scene.pointA, scene.T, x0, x1);
        // Shifting x1 by 0.002 makes the rays skew, so agreement covers the weighted case too, not
        // only exact meeting.
        x1.x() += 0.002;  // rays that miss each other
        Eigen::Vector3d bearing, X;
        ASSERT_TRUE(triangulateTwoBearings(x0, x1, scene.T, bearing));
        ASSERT_TRUE(odometry::triangulateUnitRays(Eigen::Vector3d(x0.x(), x0.y(), 1).normalized(),
            Eigen::Vector3d(x1.x(), x1.y(), 1).normalized(), scene.T, 0, 1e100, X));
        // Converting the Cartesian result with inverseDepth makes it comparable with the bearing
        // form.
        EXPECT_LT((inverseDepth(X) - bearing).norm(), 1e-12 * (1 + bearing.norm()));
    }
    // Three degenerate calls share one output, which must stay (7, 7, 7) after all of them.
    const Eigen::Matrix4d T = transform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, 1));
    const Eigen::Vector3d untouched(7, 7, 7);
    Eigen::Vector3d X = untouched;
    // The rays meet at (0.3, 0.2, 0.5), behind the second camera (at z = 1,
    // looking along z).
    const Eigen::Vector3d behind(0.3, 0.2, 0.5);
    const Eigen::Vector3d secondRay = (Eigen::Vector3d(0, 0, 1) - behind).normalized();
    EXPECT_FALSE(odometry::triangulateUnitRays(behind.normalized(), secondRay, T, 0, 1e100, X));
    // Identical rays with a 0.1 sideways baseline are parallel.
    EXPECT_FALSE(odometry::triangulateUnitRays(Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(0, 0, 1),
        transform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.1, 0, 0)), 0, 1e100, X));
    // An identity transform means a zero baseline, even though the rays differ.
    EXPECT_FALSE(odometry::triangulateUnitRays(
        Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(0.1, 0, 1).normalized(), Eigen::Matrix4d::Identity(), 0, 1e100, X));
    EXPECT_EQ(X, untouched);
}

}  // namespace
