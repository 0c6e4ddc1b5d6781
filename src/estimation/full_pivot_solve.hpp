// The five-point solver's full-pivoting LU steps. The elimination of the
// cubic monomials: X = A^-1 B for 10 x 10 matrices, the same bit for bit as
// Eigen::FullPivLU<Matrix10>(A).solve(B): Eigen's full-pivoting LU (pivot
// search in column-major order, row and column swaps, division of the
// column by the pivot, rank-one update), then its blocked triangular solves
// (unit lower, then upper with the reciprocal of each pivot) in panels of
// four rows, with the same operations in the same order on fixed-size
// arrays instead of Eigen's packed blocks, which cost several times the
// arithmetic at this size.
#ifndef QUORVANE_ESTIMATION_FULL_PIVOT_SOLVE_HPP
#define QUORVANE_ESTIMATION_FULL_PIVOT_SOLVE_HPP

#include <Eigen/Core>

namespace estimation {

// X = A^-1 B as FullPivLU computes it. A matrix with a non-finite entry or
// of rank below 10 (FullPivLU's threshold) goes through FullPivLU itself.
void fullPivotSolve10(
    const Eigen::Matrix<double, 10, 10>& A, const Eigen::Matrix<double, 10, 10>& B, Eigen::Matrix<double, 10, 10>* X);

// The null space of a 5 x 9 matrix of rank 5, the same bit for bit as
// Eigen::FullPivLU<Matrix<5, 9>>(A).kernel(); false where FullPivLU's rank
// is not 5. A matrix with a non-finite entry goes through FullPivLU itself.
bool fullPivotKernel5x9(const Eigen::Matrix<double, 5, 9>& A, Eigen::Matrix<double, 9, 4>* kernel);

}  // namespace estimation

#endif
