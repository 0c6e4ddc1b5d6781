/*
 * Tests jacobianMatches in both directions. It must accept the exact Jacobian of a smooth function
 * in double and float. It must reject a matrix with one slightly wrong entry or the wrong shape,
 * and the failure message must name the worst entry and print the numeric matrix.
 */
#include "common/numeric_diff.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// f(x) = (sin(x0) x1, x1^3, x0 / x2) and its Jacobian, in either precision.
template <typename T>
Eigen::Matrix<T, 3, 1> f(const Eigen::Matrix<T, 3, 1>& x) {
    return {std::sin(x[0]) * x[1], x[1] * x[1] * x[1], x[0] / x[2]};
}

template <typename T>
Eigen::Matrix<T, 3, 3> jacobian(const Eigen::Matrix<T, 3, 1>& x) {
    Eigen::Matrix<T, 3, 3> J;
    // The comma initialiser fills the matrix row by row, so row i holds the derivatives of
    // component i of f with respect to x0, x1 and x2.
    J << std::cos(x[0]) * x[1], std::sin(x[0]), 0, 0, 3 * x[1] * x[1], 0, 1 / x[2], 0, -x[0] / (x[2] * x[2]);
    return J;
}

TEST(JacobianMatches, AcceptsTheTrueJacobianInBothPrecisions) {
    const Eigen::Vector3d x(0.7, -1.3, 2.5);
    EXPECT_TRUE(test::jacobianMatches(jacobian(x), f<double>, x));
    const Eigen::Vector3f xf = x.cast<float>();
    EXPECT_TRUE(test::jacobianMatches(jacobian(xf), f<float>, xf));
}

TEST(JacobianMatches, RefusesAWrongEntryOrShapeAndShowsBothMatrices) {
    const Eigen::Vector3d x(0.7, -1.3, 2.5);
    Eigen::Matrix3d wrong = jacobian(x);
    // The true entry is -x0/x2² = -0.7/6.25 = -0.112, so it moves by about 1.12e-7. The numeric
    // scale is 3·x1² = 5.07, and the default allowance is about 1.1e-8 × 5.07 ≈ 5.6e-8, so the
    // check must fail at (2, 2).
    wrong(2, 2) *= 1 + 1e-6;
    const ::testing::AssertionResult result = test::jacobianMatches(wrong, f<double>, x);
    EXPECT_FALSE(result);
    EXPECT_NE(std::string(result.message()).find("at (2, 2)"), std::string::npos) << result.message();
    EXPECT_NE(std::string(result.message()).find("numeric:"), std::string::npos);
    // A 2 x 3 matrix against f's 3 outputs fails on the shape test before any differencing.
    EXPECT_FALSE(test::jacobianMatches(Eigen::Matrix<double, 2, 3>::Zero(), f<double>, x));
}

}  // namespace
