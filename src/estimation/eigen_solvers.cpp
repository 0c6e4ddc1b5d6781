/*
 * Holds the explicit instantiation definitions of EigenSolver::compute for dynamic, 10 x 10 and 4
 * x 4 double matrices, matching the header's extern declarations so every including file links
 * against these.
 */
#include "estimation/eigen_solvers.hpp"

template Eigen::EigenSolver<Eigen::MatrixXd>& Eigen::EigenSolver<Eigen::MatrixXd>::compute<Eigen::MatrixXd>(
    const Eigen::EigenBase<Eigen::MatrixXd>& matrix, bool computeEigenvectors);

template Eigen::EigenSolver<Eigen::Matrix<double, 10, 10>>&
Eigen::EigenSolver<Eigen::Matrix<double, 10, 10>>::compute<Eigen::Matrix<double, 10, 10>>(
    const Eigen::EigenBase<Eigen::Matrix<double, 10, 10>>& matrix, bool computeEigenvectors);

template Eigen::EigenSolver<Eigen::Matrix4d>& Eigen::EigenSolver<Eigen::Matrix4d>::compute<Eigen::Matrix4d>(
    const Eigen::EigenBase<Eigen::Matrix4d>& matrix, bool computeEigenvectors);
