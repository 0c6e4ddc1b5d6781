// Eigen's EigenSolver on dynamic matrices, compiled once in
// dynamic_eigen_solver.cpp. Its instantiation is among the costliest the
// compiler meets (about ten seconds); the root finder, the DLS solver and
// their tests include this header instead of instantiating it again. The
// code is Eigen's own, so the results are the same bit for bit.
#ifndef QUORVANE_ESTIMATION_DYNAMIC_EIGEN_SOLVER_HPP
#define QUORVANE_ESTIMATION_DYNAMIC_EIGEN_SOLVER_HPP

#include <Eigen/Core>
#include <Eigen/Eigenvalues>

extern template class Eigen::EigenSolver<Eigen::MatrixXd>;
extern template Eigen::EigenSolver<Eigen::MatrixXd>& Eigen::EigenSolver<Eigen::MatrixXd>::compute<Eigen::MatrixXd>(
    const Eigen::EigenBase<Eigen::MatrixXd>& matrix, bool computeEigenvectors);

#endif
