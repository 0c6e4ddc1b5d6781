#include "estimation/full_pivot_solve.hpp"

#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace estimation {
namespace {

constexpr int kN = 10;
// Eigen's register block of the triangular solves (gebp_traits<double,
// double>::mr and nr without fused multiply-adds): the rows below a panel
// of four are updated by a product over the panel's columns.
constexpr int kPanel = 4;
using Matrix10 = Eigen::Matrix<double, kN, kN>;

// Column-major storage.
template <int Rows, int Cols>
struct Block {
    double v[Rows * Cols];
    double& operator()(int r, int c) { return v[c * Rows + r]; }
    double operator()(int r, int c) const { return v[c * Rows + r]; }
};
using Square = Block<kN, kN>;

// FullPivLU::computeInPlace. False where FullPivLU's rank is below the
// smaller dimension (a zero pivot, or one at or below its threshold) or
// where a non-finite number appeared (there its pivot search may differ
// from this one).
template <int Rows, int Cols>
bool factor(Block<Rows, Cols>& lu, int rowTranspositions[], int colTranspositions[]) {
    constexpr int size = std::min(Rows, Cols);
    double maxPivot = 0;
    // The largest magnitude in each column of the corner; the columns'
    // running maxima are independent chains. NaN never counts.
    double columnMax[Cols];
    for (int j = 0; j < Cols; ++j) {
        double m = 0;
        for (int i = 0; i < Rows; ++i) m = std::max(m, std::abs(lu(i, j)));
        columnMax[j] = m;
    }
    for (int k = 0; k < size; ++k) {
        // The largest magnitude of the corner, the first of equals in
        // column-major order (Eigen's visitor keeps the first strictly
        // larger one): the first column that holds it, its first row there.
        double biggest = columnMax[k];
        for (int j = k + 1; j < Cols; ++j) biggest = std::max(biggest, columnMax[j]);
        if (!(biggest > 0)) return false;
        int col = k;
        while (columnMax[col] != biggest) ++col;
        int row = k;
        while (std::abs(lu(row, col)) != biggest) ++row;
        if (biggest > maxPivot) maxPivot = biggest;
        rowTranspositions[k] = row;
        colTranspositions[k] = col;
        if (row != k)
            for (int j = 0; j < Cols; ++j) std::swap(lu(k, j), lu(row, j));
        if (col != k) {
            for (int i = 0; i < Rows; ++i) std::swap(lu(i, k), lu(i, col));
            std::swap(columnMax[k], columnMax[col]);
        }
        if (k == size - 1) break;
        const double pivot = lu(k, k);
        for (int i = k + 1; i < Rows; ++i) lu(i, k) /= pivot;
        // The rank-one update, each column's maximum for the next pivot on the way.
        for (int j = k + 1; j < Cols; ++j) {
            const double u = lu(k, j);
            double m = 0;
            for (int i = k + 1; i < Rows; ++i) {
                lu(i, j) -= u * lu(i, k);
                m = std::max(m, std::abs(lu(i, j)));
            }
            columnMax[j] = m;
        }
    }
    if (!Eigen::Map<const Eigen::Matrix<double, Rows, Cols>>(lu.v).allFinite()) return false;
    // FullPivLU::rank with the default threshold.
    const double threshold = maxPivot * (std::numeric_limits<double>::epsilon() * size);
    for (int i = 0; i < size; ++i)
        if (!(std::abs(lu(i, i)) > threshold)) return false;
    return true;
}

// The rows [First, End) lose the product of the triangle's rows over the
// panel's columns [Panel, Panel + Width) and the panel's solved rows, each
// summed over the panel from zero (Eigen's gebp kernel at a depth below its
// unrolling). Summed row-wise, so that the rows run side by side.
template <int First, int End, int Panel, int Width>
void updateOutsidePanel(const Square& lu, Square& c) {
    if constexpr (End > First) {
        for (int j = 0; j < kN; ++j) {
            double sum[End - First] = {};
#pragma GCC unroll 4
            for (int p = 0; p < Width; ++p) {
                const double b = c(Panel + p, j);
                for (int r = First; r < End; ++r) sum[r - First] += lu(r, Panel + p) * b;
            }
            for (int r = First; r < End; ++r) c(r, j) -= sum[r - First];
        }
    }
}

// One panel of the unit lower solve.
template <int K1>
void lowerPanel(const Square& lu, Square& c) {
    constexpr int width = std::min(kN - K1, kPanel);
#pragma GCC unroll 4
    for (int k = 0; k < width; ++k) {
        const int i = K1 + k;
        for (int j = 0; j < kN; ++j) {
            const double b = c(i, j);
            for (int r = i + 1; r < K1 + width; ++r) c(r, j) -= b * lu(r, i);
        }
    }
    updateOutsidePanel<K1 + width, kN, K1, width>(lu, c);
}

// One panel of the upper solve: its rows from the bottom, each scaled by the
// reciprocal of its pivot.
template <int K1>
void upperPanel(const Square& lu, Square& c) {
    constexpr int width = std::min(kN - K1, kPanel);
    constexpr int panel = kN - K1 - width;
#pragma GCC unroll 4
    for (int k = 0; k < width; ++k) {
        const int i = kN - 1 - K1 - k;
        const double a = 1.0 / lu(i, i);
        for (int j = 0; j < kN; ++j) {
            c(i, j) *= a;
            const double b = c(i, j);
            for (int r = panel; r < i; ++r) c(r, j) -= b * lu(r, i);
        }
    }
    updateOutsidePanel<0, panel, panel, width>(lu, c);
}

// triangular_solve_matrix of the unit lower triangle, then of the upper
// one, in place, in panels of four.
void solveTriangles(const Square& lu, Square& c) {
    static_assert(kN == 10 && kPanel == 4, "the panels are 0, 4 and 8");
    lowerPanel<0>(lu, c);
    lowerPanel<4>(lu, c);
    lowerPanel<8>(lu, c);
    upperPanel<0>(lu, c);
    upperPanel<4>(lu, c);
    upperPanel<8>(lu, c);
}

}  // namespace

void fullPivotSolve10(const Matrix10& A, const Matrix10& B, Matrix10* X) {
    Square lu;
    Eigen::Map<Matrix10>(lu.v) = A;
    int rowTranspositions[kN], colTranspositions[kN];
    if (!A.allFinite() || !B.allFinite() || !factor(lu, rowTranspositions, colTranspositions)) {
        *X = Eigen::FullPivLU<Matrix10>(A).solve(B);
        return;
    }
    // c = P B: the rows swapped as the factorisation swapped them.
    Square c;
    Eigen::Map<Matrix10>(c.v) = B;
    for (int k = 0; k < kN; ++k)
        if (rowTranspositions[k] != k)
            for (int j = 0; j < kN; ++j) std::swap(c(k, j), c(rowTranspositions[k], j));
    solveTriangles(lu, c);
    // X = Q c: the columns' transpositions undone on the rows.
    int columnOf[kN];
    for (int i = 0; i < kN; ++i) columnOf[i] = i;
    for (int k = 0; k < kN; ++k) std::swap(columnOf[k], columnOf[colTranspositions[k]]);
    for (int i = 0; i < kN; ++i)
        for (int j = 0; j < kN; ++j) (*X)(columnOf[i], j) = c(i, j);
}

bool fullPivotKernel5x9(const Eigen::Matrix<double, 5, 9>& A, Eigen::Matrix<double, 9, 4>* kernel) {
    Block<5, 9> lu;
    Eigen::Map<Eigen::Matrix<double, 5, 9>>(lu.v) = A;
    int rowTranspositions[5], colTranspositions[5];
    if (!A.allFinite() || !factor(lu, rowTranspositions, colTranspositions)) {
        const Eigen::FullPivLU<Eigen::Matrix<double, 5, 9>> eigenLu(A);
        if (eigenLu.rank() != 5) return false;
        *kernel = eigenLu.kernel();
        return true;
    }
    // kernel_retval with all five pivots kept: U's last four columns
    // solved in place by U's first five (triangular_solve_matrix, upper:
    // the rows 4 .. 1 as one panel, each scaled by the reciprocal of its
    // pivot, row 0 updated over that panel, then row 0 itself).
    double m[5][4];
    for (int r = 0; r < 5; ++r)
        for (int j = 0; j < 4; ++j) m[r][j] = lu(r, 5 + j);
    for (int i = 4; i >= 1; --i) {
        const double a = 1.0 / lu(i, i);
        for (int j = 0; j < 4; ++j) {
            m[i][j] *= a;
            const double b = m[i][j];
            for (int r = 1; r < i; ++r) m[r][j] -= b * lu(r, i);
        }
    }
    for (int j = 0; j < 4; ++j) {
        double sum = 0.0;
        for (int p = 1; p < 5; ++p) sum += lu(0, p) * m[p][j];
        m[0][j] -= sum;
        m[0][j] *= 1.0 / lu(0, 0);
    }
    // The rows in the columns' original order: the solved ones negated,
    // the free ones the unit vectors.
    int columnOf[9];
    for (int i = 0; i < 9; ++i) columnOf[i] = i;
    for (int k = 0; k < 5; ++k) std::swap(columnOf[k], columnOf[colTranspositions[k]]);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j) (*kernel)(columnOf[i], j) = -m[i][j];
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 4; ++j) (*kernel)(columnOf[5 + k], j) = k == j ? 1.0 : 0.0;
    return true;
}

}  // namespace estimation
