// Helpers shared by the filter tests.
#ifndef QUORVANE_TESTS_ODOMETRY_EKF_TEST_SUPPORT_HPP
#define QUORVANE_TESTS_ODOMETRY_EKF_TEST_SUPPORT_HPP

#include <memory>
#include <random>

#include <Eigen/Dense>

#include "odometry/filter/ekf.hpp"
#include "parameters/parameters.hpp"

namespace test {

// The filter's covariance scale: noiseScale² with the default noiseScale.
constexpr double kFilterScale = 250000.0;

// A random symmetric positive definite n x n matrix with eigenvalues of
// order `scale`.
inline Eigen::MatrixXd randomSpd(int n, double scale, std::mt19937& rng) {
    std::normal_distribution<double> g;
    Eigen::MatrixXd A(n, n);
    for (Eigen::Index i = 0; i < A.size(); ++i) A.data()[i] = g(rng);
    return scale * (A * A.transpose() / n + 0.1 * Eigen::MatrixXd::Identity(n, n));
}

inline Eigen::MatrixXd randomMatrix(int rows, int cols, std::mt19937& rng) {
    std::normal_distribution<double> g;
    Eigen::MatrixXd A(rows, cols);
    for (Eigen::Index i = 0; i < A.size(); ++i) A.data()[i] = g(rng);
    return A;
}

// A filter state with unit quaternions everywhere and arbitrary other values.
inline Eigen::VectorXd randomFilterState(const odometry::EKFStateIndex& index, std::mt19937& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Eigen::VectorXd x(index.size());
    for (Eigen::Index i = 0; i < x.size(); ++i) x[i] = u(rng);
    for (int i = -1; i < index.trailPoseCount; ++i) x.segment<4>(index.orientationIndex(i)).normalize();
    return x;
}

// A new filter holding the mean and covariance of `ekf` (no time, no trail
// time stamps, not stationary).
inline std::unique_ptr<odometry::EKF> copyOf(const odometry::EKF& ekf, const odometry::Parameters& parameters) {
    std::unique_ptr<odometry::EKF> copy = odometry::EKF::build(parameters);
    copy->setState(ekf.state());
    copy->setCovariance(ekf.covariance());
    return copy;
}

}  // namespace test

#endif
