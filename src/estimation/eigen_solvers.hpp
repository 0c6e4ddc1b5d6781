// Eigen's EigenSolver on the matrices the estimators decompose (dynamic,
// 10 x 10 and 4 x 4), compiled once in eigen_solvers.cpp. Each instantiation
// costs the compiler about ten seconds; the root finder, the DLS solver, the
// eigenvalue routines and their tests and benchmarks include this header
// instead of instantiating them again. The code is Eigen's own, so the
// results are the same bit for bit. Include it before the first use of one
// of these solvers (a unity batch sees the files one after the other).
#ifndef QUORVANE_ESTIMATION_EIGEN_SOLVERS_HPP
#define QUORVANE_ESTIMATION_EIGEN_SOLVERS_HPP

#include <Eigen/Core>
#include <Eigen/Eigenvalues>

extern template Eigen::EigenSolver<Eigen::MatrixXd>& Eigen::EigenSolver<Eigen::MatrixXd>::compute<Eigen::MatrixXd>(
    const Eigen::EigenBase<Eigen::MatrixXd>& matrix, bool computeEigenvectors);

extern template Eigen::EigenSolver<Eigen::Matrix<double, 10, 10>>&
Eigen::EigenSolver<Eigen::Matrix<double, 10, 10>>::compute<Eigen::Matrix<double, 10, 10>>(
    const Eigen::EigenBase<Eigen::Matrix<double, 10, 10>>& matrix, bool computeEigenvectors);

extern template Eigen::EigenSolver<Eigen::Matrix4d>& Eigen::EigenSolver<Eigen::Matrix4d>::compute<Eigen::Matrix4d>(
    const Eigen::EigenBase<Eigen::Matrix4d>& matrix, bool computeEigenvectors);

#endif
