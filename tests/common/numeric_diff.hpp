// Central finite differences for checking analytic Jacobians.
#ifndef QUORVANE_TESTS_NUMERIC_DIFF_HPP
#define QUORVANE_TESTS_NUMERIC_DIFF_HPP

#include <Eigen/Dense>
#include <functional>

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

}  // namespace test

#endif
