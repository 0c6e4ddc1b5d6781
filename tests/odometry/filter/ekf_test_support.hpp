// Helpers shared by the filter tests.
#ifndef QUORVANE_TESTS_ODOMETRY_FILTER_EKF_TEST_SUPPORT_HPP
#define QUORVANE_TESTS_ODOMETRY_FILTER_EKF_TEST_SUPPORT_HPP

#include <algorithm>
#include <memory>
#include <random>

#include <Eigen/Dense>

#include "odometry/filter/ekf.hpp"
#include "odometry/filter/factored_jacobian.hpp"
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

// Random factors of `observations` observations on the poses of an n-value
// state whose trail starts at `trail` (7 values a pose), a chain through
// `chainPoses` poses, the time shift at column `shift` (< 0: none).
inline odometry::FactoredJacobian randomFactors(
    Eigen::Index observations, Eigen::Index n, int trail, int chainPoses, int shift, std::mt19937& rng) {
    std::normal_distribution<double> g;
    std::uniform_int_distribution<int> pose(0, static_cast<int>((n - trail) / 7) - 1);
    odometry::FactoredJacobian f;
    f.reset(observations);
    for (Eigen::Index o = 0; o < observations; ++o) {
        const int p = pose(rng);
        f.positionColumns[static_cast<size_t>(o)] = trail + 7 * p;
        f.orientationColumns[static_cast<size_t>(o)] = trail + 7 * p + 3;
    }
    // The current pose too: position and orientation apart.
    if (observations > 1) {
        f.positionColumns[1] = 0;
        f.orientationColumns[1] = 6;
    }
    for (double& v : f.direct) v = g(rng);
    for (Eigen::Index r = 0; r < 2 * observations; ++r)
        for (Eigen::Index k = 0; k < 4; ++k)
            f.chainRows[static_cast<size_t>(r + k * 2 * observations)] = k < 3 || shift >= 0 ? g(rng) : 0.0;
    for (int e = 0; e < chainPoses; ++e) {
        const int p = pose(rng);
        for (int k = 0; k < 7; ++k) {
            double* column = f.chainColumn(trail + 7 * p + k);
            for (int i = 0; i < 3; ++i) column[i] += g(rng);
        }
    }
    if (shift >= 0) {
        double* column = f.chainColumn(shift);
        for (int i = 0; i < 3; ++i) column[i] = g(rng);
        column[3] = 1.0;
    }
    return f;
}

// The dense H (m x width) of factors: D's blocks plus A·M.
inline Eigen::MatrixXd denseOf(const odometry::FactoredJacobian& f, Eigen::Index width) {
    const Eigen::Index m = f.rows(), c = f.chainCount();
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(m, width);
    for (Eigen::Index o = 0; o < m / 2; ++o) {
        const Eigen::Map<const Eigen::Matrix<double, 2, 7>> d(f.direct.data() + 14 * o);
        H.block<2, 3>(2 * o, f.positionColumns[static_cast<size_t>(o)]) += d.leftCols<3>();
        H.block<2, 4>(2 * o, f.orientationColumns[static_cast<size_t>(o)]) += d.rightCols<4>();
    }
    const Eigen::Map<const Eigen::MatrixXd> A(f.chainRows.data(), m, 4);
    const Eigen::Map<const Eigen::MatrixXd> M(f.chainValues.data(), 4, c);
    const Eigen::MatrixXd AM = A * M;
    for (Eigen::Index k = 0; k < c; ++k) H.col(f.chainColumns[static_cast<size_t>(k)]) += AM.col(k);
    return H;
}

// The largest difference of the factored products H·P and H·P·Hᵀ (lower
// triangle) from the dense ones of denseOf(f), relative to the largest
// entry of each dense product.
inline double factoredProductError(const odometry::FactoredJacobian& f, const Eigen::MatrixXd& P) {
    const Eigen::Index m = f.rows(), n = P.rows();
    const Eigen::MatrixXd H = denseOf(f, n);
    const Eigen::MatrixXd HP = H * P;
    const Eigen::MatrixXd HPH = HP * H.transpose();
    Eigen::MatrixXd hp = Eigen::MatrixXd::Constant(m, n, 7.0), hph = Eigen::MatrixXd::Constant(m, m, 7.0);
    odometry::FactoredProductWork work;
    odometry::factoredProducts(f, P.data(), n, hp.data(), hph.data(), work);
    double error = (hp - HP).cwiseAbs().maxCoeff() / HP.cwiseAbs().maxCoeff();
    const Eigen::MatrixXd lower = hph.triangularView<Eigen::Lower>();
    const Eigen::MatrixXd expectedLower = HPH.triangularView<Eigen::Lower>();
    error = std::max(error, (lower - expectedLower).cwiseAbs().maxCoeff() / HPH.cwiseAbs().maxCoeff());
    return error;
}

}  // namespace test

#endif
