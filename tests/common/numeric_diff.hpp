// Central finite differences for checking analytic Jacobians.
#ifndef QUORVANE_TESTS_COMMON_NUMERIC_DIFF_HPP
#define QUORVANE_TESTS_COMMON_NUMERIC_DIFF_HPP

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <type_traits>

namespace test {

// Jacobian of f at x by central differences: column i is
// (f(x + h e_i) - f(x - h e_i)) / 2h.
inline Eigen::MatrixXd numericJacobian(
    const std::function<Eigen::VectorXd(const Eigen::VectorXd&)>& f, const Eigen::VectorXd& x, double h = 1e-6) {
    const Eigen::VectorXd f0 = f(x);
    Eigen::MatrixXd J(f0.size(), x.size());
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        Eigen::VectorXd xp = x, xm = x;
        xp[i] += h;
        xm[i] -= h;
        J.col(i) = (f(xp) - f(xm)) / (2 * h);
    }
    return J;
}

// Largest absolute difference between two matrices of the same shape.
inline double maxAbsDiff(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) { return (a - b).cwiseAbs().maxCoeff(); }

// Settings of jacobianMatches; zero picks the default for the scalar type.
struct DerivativeCheck {
    // Relative step: coordinate i moves by step * max(1, |x_i|). Default
    // eps^(1/3), which balances truncation and rounding error.
    double step = 0;
    // Allowed max |analytic - numeric| relative to max(|numeric|, minScale).
    // Default 300 eps^(2/3), a few hundred times the error of the default
    // step: about 1.1e-8 for double, 7e-3 for float.
    double tolerance = 0;
    // Floor of the scale, so that a Jacobian of near-zero entries is compared
    // absolutely.
    double minScale = 1;
};

// Checks `analytic` against central differences of `f` at `x`. `f` takes a
// vector of x's type and returns a scalar or any Eigen matrix or vector, whose
// entries (column by column) are the rows of the Jacobian: `analytic` has
// f(x).size() rows and x.size() columns. The arithmetic runs in x's scalar
// type (float or double). On failure prints both matrices and the worst entry.
//
//     EXPECT_TRUE(test::jacobianMatches(J, [&](const Eigen::Vector3d& p) { return project(p); }, p));
template <typename Analytic, typename F, typename Point>
::testing::AssertionResult jacobianMatches(const Eigen::MatrixBase<Analytic>& analytic, const F& f,
    const Eigen::MatrixBase<Point>& x, DerivativeCheck check = {}) {
    using Scalar = typename Point::Scalar;
    using Vector = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
    constexpr double kEpsilon = std::numeric_limits<Scalar>::epsilon();
    const double step = check.step > 0 ? check.step : std::cbrt(kEpsilon);
    const double tolerance = check.tolerance > 0 ? check.tolerance : 300 * std::cbrt(kEpsilon * kEpsilon);

    using PointType = typename Point::PlainObject;
    const PointType x0 = x;
    const auto flat = [&f](const PointType& at) -> Vector {
        const auto value = f(at);
        if constexpr (std::is_arithmetic_v<std::decay_t<decltype(value)>>) {
            return Vector::Constant(1, static_cast<Scalar>(value));
        } else {
            const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic> plain = value;
            return Eigen::Map<const Vector>(plain.data(), plain.size());
        }
    };
    const Eigen::Index outputs = flat(x0).size();
    if (analytic.rows() != outputs || analytic.cols() != x0.size()) {
        return ::testing::AssertionFailure() << "analytic Jacobian is " << analytic.rows() << " x " << analytic.cols()
                                             << ", expected " << outputs << " x " << x0.size();
    }
    Eigen::MatrixXd numeric(outputs, x0.size());
    for (Eigen::Index i = 0; i < x0.size(); ++i) {
        const Scalar h = static_cast<Scalar>(step * std::max<double>(1, std::abs(static_cast<double>(x0[i]))));
        PointType plus = x0, minus = x0;
        plus[i] += h;
        minus[i] -= h;
        // The step actually taken, after rounding x + h.
        const Scalar taken = plus[i] - minus[i];
        numeric.col(i) = ((flat(plus) - flat(minus)) / taken).template cast<double>();
    }
    const Eigen::MatrixXd exact = analytic.template cast<double>();
    const double scale = std::max(check.minScale, numeric.cwiseAbs().maxCoeff());
    Eigen::Index row = 0, col = 0;
    const double worst = (exact - numeric).cwiseAbs().maxCoeff(&row, &col);
    if (worst <= tolerance * scale) return ::testing::AssertionSuccess();
    std::ostringstream text;
    text << "Jacobian differs from finite differences by " << worst << " at (" << row << ", " << col << "), allowed "
         << tolerance << " x " << scale << "\nanalytic:\n"
         << exact << "\nnumeric:\n"
         << numeric;
    return ::testing::AssertionFailure() << text.str();
}

}  // namespace test

#endif
