// The visual rows' Jacobian in factored form and the update products it
// gives (internal).
//
// A track's rows (two per observation) depend on the state through the
// observing pose directly and through the track's point X, which the
// triangulation derived from all observing poses:
//   H = D + A·M,
// D block-sparse (each observation's two rows on its own pose's position and
// orientation columns only), A = [∂prediction/∂X | −image velocity] (m x 4)
// and M (4 x c) the point's derivatives with respect to the state (rows 0-2)
// and the selector of the time-shift column (row 3). Then
//   H·P = D·P + A·(M·P),   H·P·Hᵀ = H·P·Dᵀ + (M·(H·P)ᵀ)ᵀ·Aᵀ
// take about a fifth of the dense products' work. The values agree with the
// dense products up to rounding.
#ifndef QUORVANE_ODOMETRY_FILTER_FACTORED_JACOBIAN_HPP
#define QUORVANE_ODOMETRY_FILTER_FACTORED_JACOBIAN_HPP

#include <vector>

#include <Eigen/Core>

namespace odometry {

struct FactoredJacobian {
    // Per observation o (rows 2o, 2o + 1): its pose's first position and
    // orientation column and D's 2 x 7 block there (column-major, the three
    // position columns first), at direct[14·o].
    std::vector<int> positionColumns;
    std::vector<int> orientationColumns;
    std::vector<double> direct;
    // A, m x 4 column-major (m = 2 · observations).
    std::vector<double> chainRows;
    // M's columns (state indices, each once) and values (4 x c column-major).
    std::vector<Eigen::Index> chainColumns;
    std::vector<double> chainValues;

    Eigen::Index rows() const { return static_cast<Eigen::Index>(2 * positionColumns.size()); }
    Eigen::Index chainCount() const { return static_cast<Eigen::Index>(chainColumns.size()); }
    // Room for `observations` observations (zeroed) and no chain columns.
    void reset(Eigen::Index observations);
    // M's column for state index `column`, added (zeroed) when new.
    double* chainColumn(Eigen::Index column);

private:
    // M's column of each state index, −1 for none (entries up to the
    // largest index seen).
    std::vector<int> chainSlot_;
};

// Work areas of the factored products; they only grow.
struct FactoredProductWork {
    std::vector<double> q;           // M·P, 4 x n
    std::vector<double> transposed;  // (D·P)ᵀ, n x m
    std::vector<double> w;           // M·(H·P)ᵀ, 4 x m, and its transpose
    std::vector<double> wt;
    std::vector<Eigen::Index> offsets;
};

// hp (m x n, leading dimension m) = H·P for the symmetric P (n x n,
// column-major) and, unless hph is null, the lower triangle of H·P·Hᵀ into
// hph (m x m, leading dimension m).
void factoredProducts(const FactoredJacobian& factors, const double* P, Eigen::Index n, double* hp, double* hph,
    FactoredProductWork& work);

}  // namespace odometry

#endif
