/*
 * Defines the dynamic-matrix EigenSolver once, matching the header's extern declarations so
 * includers link here.
 */
#include "estimation/dynamic_eigen_solver.hpp"

template class Eigen::EigenSolver<Eigen::MatrixXd>;
template Eigen::EigenSolver<Eigen::MatrixXd>& Eigen::EigenSolver<Eigen::MatrixXd>::compute<Eigen::MatrixXd>(
    const Eigen::EigenBase<Eigen::MatrixXd>& matrix, bool computeEigenvectors);
