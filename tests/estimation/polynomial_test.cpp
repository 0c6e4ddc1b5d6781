/*
 * Checks findPolynomialRoots against closed-form roots and against eigenvalues of an independently
 * built companion matrix, and checks its handling of empty, constant and null-output calls through
 * the messages it prints. It also checks quadraticRoots and quadraticRootsRealParts on each
 * branch, and twoPointPosePartialRotation on synthetic scenes whose true rotation and translation
 * are known. Every root list is sorted the same way before comparison, so index i means the same
 * root on both sides.
 */
#include "estimation/polynomial.hpp"
#include "estimation/eigen_solvers.hpp"
#include "estimation/two_point_pose.hpp"

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <complex>
#include <random>

namespace {

using Roots = std::vector<std::complex<double>>;

// Sorts roots by real then imaginary part for comparison.
Roots sorted(Roots roots) {
    // The table's expected lists are written in this order, so for QuadraticComplex {0, -1} comes
    // before {0, 1}.
    std::sort(roots.begin(), roots.end(),
        [](const auto& a, const auto& b) { return a.real() != b.real() ? a.real() < b.real() : a.imag() < b.imag(); });
    return roots;
}

// EXPECT_TRUE records a failure but goes on, so a failed call still yields whatever roots were
// written.
Roots findRoots(const std::vector<double>& coefficients) {
    std::vector<double> re, im;
    EXPECT_TRUE(estimation::findPolynomialRoots(coefficients, &re, &im));
    EXPECT_EQ(re.size(), im.size());
    Roots roots;
    for (size_t i = 0; i < re.size(); ++i) roots.emplace_back(re[i], im[i]);
    return sorted(roots);
}

// Independent reference: eigenvalues of the plain (unbalanced) companion
// matrix in the numpy.roots layout (first row -p1/p0 ... -pn/p0).
Roots companionReference(std::vector<double> p) {
    while (p.size() > 1 && p.front() == 0.0) p.erase(p.begin());
    // Leading zeros are stripped first, so {0, 0, 4, 2} becomes 4x + 2 with n = 1 and K = [-2/4],
    // giving the root -0.5.
    const int n = static_cast<int>(p.size()) - 1;
    Eigen::MatrixXd K = Eigen::MatrixXd::Zero(n, n);
    for (int i = 0; i < n; ++i) K(0, i) = -p[static_cast<size_t>(i + 1)] / p[0];
    for (int i = 1; i < n; ++i) K(i, i - 1) = 1;
    // Only eigenvalues are requested, and all n of them are read back as the roots.
    const Eigen::VectorXcd values = Eigen::EigenSolver<Eigen::MatrixXd>(K, false).eigenvalues();
    return sorted(Roots(values.data(), values.data() + n));
}

struct RootCase {
    const char* name;
    std::vector<double> coefficients;
    Roots expected;  // closed form, sorted
};

class PolynomialRoots : public ::testing::TestWithParam<RootCase> {};

// Roots must match the closed form within 1e-9 per part and the companion reference within 1e-7 in
// modulus, index by index.
TEST_P(PolynomialRoots, MatchClosedForms) {
    const RootCase& c = GetParam();
    const Roots roots = findRoots(c.coefficients);
    ASSERT_EQ(roots.size(), c.expected.size());
    for (size_t i = 0; i < roots.size(); ++i) {
        EXPECT_NEAR(roots[i].real(), c.expected[i].real(), 1e-9) << i;
        EXPECT_NEAR(roots[i].imag(), c.expected[i].imag(), 1e-9) << i;
    }
    if (roots.size() >= 1) {
        const Roots reference = companionReference(c.coefficients);
        for (size_t i = 0; i < roots.size(); ++i) EXPECT_LT(std::abs(roots[i] - reference[i]), 1e-7) << i;
    }
}

const double kSqrt2 = std::sqrt(2.0);

// Coefficients run from the highest degree down: {2, -3} is 2x - 3 with root 1.5. QuinticScaled is
// 1e-3 times x^5 - 15x^4 + 85x^3 - 225x^2 + 274x - 120 = (x-1)...(x-5). The last lambda names each
// instance by its name field.
INSTANTIATE_TEST_SUITE_P(Table, PolynomialRoots,
    ::testing::Values(RootCase{"Linear", {2, -3}, {{1.5, 0}}},
        RootCase{"LinearWithLeadingZeros", {0, 0, 4, 2}, {{-0.5, 0}}},
        RootCase{"QuadraticDropsTwoLeadingZeros", {0, 0, 1, -3, 2}, {{1, 0}, {2, 0}}},
        RootCase{"QuadraticComplex", {1, 0, 1}, {{0, -1}, {0, 1}}},
        RootCase{"QuadraticDoubleRoot", {1, -4, 4}, {{2, 0}, {2, 0}}},
        RootCase{"QuadraticNegativeB", {2, -8, 6}, {{1, 0}, {3, 0}}},
        RootCase{"QuadraticTinyRoot", {1, 1e8, 1}, {{-1e8, 0}, {-1e-8, 0}}},
        RootCase{"Cubic", {1, -6, 11, -6}, {{1, 0}, {2, 0}, {3, 0}}},
        RootCase{"CubicLeadingZero", {0, 2, -12, 22, -12}, {{1, 0}, {2, 0}, {3, 0}}},
        RootCase{"CubicZeroRoots", {1, 0, 0, 0}, {{0, 0}, {0, 0}, {0, 0}}},
        RootCase{"QuarticComplexPairs", {1, 0, 0, 0, 4}, {{-1, -1}, {-1, 1}, {1, -1}, {1, 1}}},
        RootCase{"QuarticMixed", {1, 0, -1, 0, -2}, {{-kSqrt2, 0}, {0, -1}, {0, 1}, {kSqrt2, 0}}},
        RootCase{"QuinticScaled", {1e-3, -15e-3, 85e-3, -225e-3, 274e-3, -120e-3},
            {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// One random polynomial per degree from 3 to 8, with the fixed seed 21, checked only against the
// companion reference within 1e-8.
TEST(PolynomialRoots, RandomPolynomialsMatchTheCompanionReference) {
    std::mt19937 rng(21);
    std::uniform_real_distribution<double> coefficient(-5, 5);
    for (int degree = 3; degree <= 8; ++degree) {
        std::vector<double> p(static_cast<size_t>(degree + 1));
        for (double& v : p) v = coefficient(rng);
        const Roots roots = findRoots(p);
        const Roots reference = companionReference(p);
        ASSERT_EQ(roots.size(), reference.size());
        for (size_t i = 0; i < roots.size(); ++i) EXPECT_LT(std::abs(roots[i] - reference[i]), 1e-8);
    }
}

// re and im start as {42} and {43}, so the later checks show that the empty and constant cases
// leave both outputs untouched.
TEST(PolynomialRoots, DegenerateInputsAndOptionalOutputs) {
    std::vector<double> re = {42}, im = {43};
    testing::internal::CaptureStdout();
    // The empty input returns false, while the constant {0, 0, 5} returns true, and each prints
    // one line captured below.
    EXPECT_FALSE(estimation::findPolynomialRoots({}, &re, &im));
    EXPECT_TRUE(estimation::findPolynomialRoots({0, 0, 5}, &re, &im));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        "Invalid polynomial of size 0 passed to FindPolynomialRoots\n"
        "Trying to extract roots from a constant polynomial in FindPolynomialRootsCompanionMatrix\n");
    EXPECT_EQ(re, std::vector<double>{42});
    EXPECT_EQ(im, std::vector<double>{43});

    testing::internal::CaptureStdout();
    // A null real output is reported on stdout but the imaginary parts are still filled, three for
    // this cubic.
    EXPECT_TRUE(estimation::findPolynomialRoots({1, -6, 11, -6}, nullptr, &im));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        "NULL pointer passed as real argument to FindPolynomialRoots. Real parts of the roots "
        "will not be returned.\n");
    EXPECT_EQ(im.size(), 3u);
    // With a null imaginary output nothing is captured; the real roots come back as 1 then 2.
    EXPECT_TRUE(estimation::findPolynomialRoots({1, -3, 2}, &re, nullptr));
    EXPECT_EQ(re, (std::vector<double>{1, 2}));
}

TEST(QuadraticRoots, StableFormsAndLinearCase) {
    std::complex<double> roots[2];
    // With a = 0 the call solves 2x - 4 = 0 and reports one root.
    ASSERT_EQ(estimation::quadraticRoots(0, 2, -4, roots), 1);
    EXPECT_EQ(roots[0], std::complex<double>(2, 0));
    ASSERT_EQ(estimation::quadraticRoots(1, 3, 2, roots), 2);  // b >= 0
    EXPECT_EQ(roots[0], std::complex<double>(-2, 0));
    EXPECT_EQ(roots[1], std::complex<double>(-1, 0));
    ASSERT_EQ(estimation::quadraticRoots(1, -3, 2, roots), 2);  // b < 0
    EXPECT_EQ(roots[0], std::complex<double>(1, 0));
    EXPECT_EQ(roots[1], std::complex<double>(2, 0));
    // For 2x^2 - 4x + 10 the discriminant is 16 - 80 = -64, giving (4 ± 8i)/4 = 1 ± 2i, with the
    // positive imaginary part first.
    ASSERT_EQ(estimation::quadraticRoots(2, -4, 10, roots), 2);
    EXPECT_EQ(roots[0], std::complex<double>(1, 2));
    EXPECT_EQ(roots[1], std::complex<double>(1, -2));
    // The small root keeps full relative precision.
    ASSERT_EQ(estimation::quadraticRoots(1, -1e9, 1, roots), 2);
    EXPECT_NEAR(roots[0].real() / 1e-9, 1, 1e-12);

    double real[2];
    // For a complex pair only the shared real part 1 is returned, twice.
    ASSERT_EQ(estimation::quadraticRootsRealParts(2, -4, 10, real), 2);
    EXPECT_EQ(real[0], 1);
    EXPECT_EQ(real[1], 1);
}

// Two-point pose with a known rotation axis.
struct TwoPointScene {
    Eigen::Vector3d axis, p1, p2, r1, r2;
    Eigen::Quaterniond q;
    Eigen::Vector3d t;
};

TwoPointScene twoPointScene(const Eigen::Vector3d& axis, double angle, const Eigen::Vector3d& t,
    const Eigen::Vector3d& p1, const Eigen::Vector3d& p2) {
    TwoPointScene s{
        axis.normalized(), p1, p2, {}, {}, Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())), t};
    s.r1 = (s.q * p1 + t).normalized();
    s.r2 = (s.q * p2 + t).normalized();
    return s;
}

// Every returned rotation must be a unit quaternion whose vector part is parallel to the axis, and
// at least one rotation and translation pair must match the truth within 1e-9.
void expectSolutionAmong(
    const TwoPointScene& s, int count, const Eigen::Quaterniond rotations[2], const Eigen::Vector3d translations[2]) {
    bool found = false;
    for (int i = 0; i < count; ++i) {
        EXPECT_NEAR(rotations[i].norm(), 1, 1e-12);
        EXPECT_LT(rotations[i].vec().cross(s.axis).norm(), 1e-12);  // a rotation about the axis
        if (rotations[i].angularDistance(s.q) < 1e-9 && (translations[i] - s.t).norm() < 1e-9) found = true;
    }
    EXPECT_TRUE(found);
}

TEST(TwoPointPose, RecoversARotationAboutTheAxis) {
    const TwoPointScene s =
        twoPointScene(Eigen::Vector3d::UnitZ(), 30 * M_PI / 180, {0.3, -0.2, 0.5}, {1, 0.5, 4}, {-1, -0.3, 5});
    Eigen::Quaterniond rotations[2];
    Eigen::Vector3d translations[2];
    const int count = estimation::twoPointPosePartialRotation(s.axis, s.p1, s.p2, s.r1, s.r2, rotations, translations);
    ASSERT_GE(count, 1);
    expectSolutionAmong(s, count, rotations, translations);

    // A tilted axis and a large angle.
    const TwoPointScene tilted = twoPointScene({0.2, -1, 0.1}, -2.5, {1, 0.4, 6}, {0.5, 2, 1}, {-2, 1, -0.5});
    // The count is not asserted here, but a count of 0 makes found false in expectSolutionAmong.
    const int tiltedCount = estimation::twoPointPosePartialRotation(
        tilted.axis, tilted.p1, tilted.p2, tilted.r1, tilted.r2, rotations, translations);
    expectSolutionAmong(tilted, tiltedCount, rotations, translations);
}

TEST(TwoPointPose, RaysPerpendicularToTheAxis) {
    // Camera looking along world x (axis z): the first point sits level with the camera.
    const TwoPointScene s = twoPointScene(Eigen::Vector3d::UnitZ(), 0.4, {0, 0, 0}, {3, 0.5, 0}, {4, -1, 1.5});
    // With t = 0 and a rotation about z, p1's z of 0 stays 0, so its ray is perpendicular to the
    // axis.
    ASSERT_LT(std::abs(s.axis.dot(s.r1)), 1e-9);
    Eigen::Quaterniond rotations[2];
    Eigen::Vector3d translations[2];
    const int count = estimation::twoPointPosePartialRotation(s.axis, s.p1, s.p2, s.r1, s.r2, rotations, translations);
    ASSERT_GE(count, 1);  // solved with the correspondences exchanged
    expectSolutionAmong(s, count, rotations, translations);

    // Both points have z = 0, so both rays are perpendicular to the axis, and no solution is
    // expected.
    const TwoPointScene flat = twoPointScene(Eigen::Vector3d::UnitZ(), 0.4, {0, 0, 0}, {3, 0.5, 0}, {4, -1, 0});
    EXPECT_EQ(
        estimation::twoPointPosePartialRotation(flat.axis, flat.p1, flat.p2, flat.r1, flat.r2, rotations, translations),
        0);
}

}  // namespace
