// Eigenvalues of a real 10 x 10 matrix (the five-point solver's action
// matrix) and of a 4 x 4 one (the companion matrix of P3P's quartic), the
// same bit for bit as Eigen::EigenSolver without eigenvectors: Eigen's
// Hessenberg reduction, then its real Schur iteration (Francis double-shift
// QR steps, deflation, exceptional shifts) and its eigenvalue formulas, done
// with the same operations in the same order on a fixed-size array instead
// of Eigen's dynamic blocks, which cost several times the arithmetic at
// these sizes.
#ifndef QUORVANE_ESTIMATION_REAL_EIGENVALUES_HPP
#define QUORVANE_ESTIMATION_REAL_EIGENVALUES_HPP

#include <Eigen/Core>

namespace estimation {

// The eigenvalues (real and imaginary parts) in EigenSolver's order. False
// where EigenSolver reports no success (no convergence, a non-finite
// eigenvalue); a matrix with a non-finite entry goes through EigenSolver
// itself.
bool realEigenvalues10(const Eigen::Matrix<double, 10, 10>& matrix, Eigen::Matrix<double, 10, 1>* real,
    Eigen::Matrix<double, 10, 1>* imaginary);
bool realEigenvalues4(
    const Eigen::Matrix4d& matrix, Eigen::Matrix<double, 4, 1>* real, Eigen::Matrix<double, 4, 1>* imaginary);

}  // namespace estimation

#endif
