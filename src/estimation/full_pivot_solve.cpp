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

// Column-major 10 x 10 storage.
struct Square {
    double v[kN * kN];
    double& operator()(int r, int c) { return v[c * kN + r]; }
    double operator()(int r, int c) const { return v[c * kN + r]; }
};

// The largest magnitude in each column of the corner from row k on. The
// columns' running maxima are independent chains; NaN never counts (the
// factorisation is redone by FullPivLU where one appears).
void cornerColumnMaxima(const Square& lu, int k, double columnMax[kN]) {
    for (int j = k; j < kN; ++j) {
        double m = 0;
        for (int i = k; i < kN; ++i) m = std::max(m, std::abs(lu(i, j)));
        columnMax[j] = m;
    }
}

// FullPivLU::computeInPlace. False where FullPivLU's rank is below 10 (a
// zero pivot, or one at or below its threshold) or where a non-finite
// number appeared (there its pivot search may differ from this one).
bool factor(Square& lu, int rowTranspositions[kN], int colTranspositions[kN]) {
    double maxPivot = 0;
    double columnMax[kN];
    cornerColumnMaxima(lu, 0, columnMax);
    for (int k = 0; k < kN; ++k) {
        // The largest magnitude of the corner, the first of equals in
        // column-major order (Eigen's visitor keeps the first strictly
        // larger one): the first column that holds it, its first row there.
        double biggest = columnMax[k];
        for (int j = k + 1; j < kN; ++j) biggest = std::max(biggest, columnMax[j]);
        if (!(biggest > 0)) return false;
        int col = k;
        while (columnMax[col] != biggest) ++col;
        int row = k;
        while (std::abs(lu(row, col)) != biggest) ++row;
        if (biggest > maxPivot) maxPivot = biggest;
        rowTranspositions[k] = row;
        colTranspositions[k] = col;
        if (row != k)
            for (int j = 0; j < kN; ++j) std::swap(lu(k, j), lu(row, j));
        if (col != k) {
            for (int i = 0; i < kN; ++i) std::swap(lu(i, k), lu(i, col));
            std::swap(columnMax[k], columnMax[col]);
        }
        if (k == kN - 1) break;
        const double pivot = lu(k, k);
        for (int i = k + 1; i < kN; ++i) lu(i, k) /= pivot;
        // The rank-one update, each column's maximum for the next pivot on the way.
        for (int j = k + 1; j < kN; ++j) {
            const double u = lu(k, j);
            double m = 0;
            for (int i = k + 1; i < kN; ++i) {
                lu(i, j) -= u * lu(i, k);
                m = std::max(m, std::abs(lu(i, j)));
            }
            columnMax[j] = m;
        }
    }
    if (!Eigen::Map<const Matrix10>(lu.v).allFinite()) return false;
    // FullPivLU::rank with the default threshold.
    const double threshold = maxPivot * (std::numeric_limits<double>::epsilon() * kN);
    for (int i = 0; i < kN; ++i)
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

}  // namespace estimation
