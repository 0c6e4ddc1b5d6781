// Dense kernels of the filter's measurement update (internal): a product of
// gathered operands, the LDLᵀ factorisation of the innovation covariance, a
// triangular solve and the mirror of a lower triangle. All matrices are
// column-major double arrays with a leading dimension.
//
// The product, where nearly all of an update's time goes, follows the
// process-wide kernel level (util/simd.hpp): at the AVX2 level it runs with
// 256-bit vectors and FMA, below it with the compiler's generic 128-bit
// vectors, which every target lowers to its own units (SSE2 on x86-64), so
// the portable and the SSE2 level share it. The two variants differ only in
// rounding (FMA, summation width).
#ifndef QUORVANE_ODOMETRY_FILTER_EKF_KERNELS_HPP
#define QUORVANE_ODOMETRY_FILTER_EKF_KERNELS_HPP

#include <Eigen/Core>
#include <vector>

namespace odometry {

// The data of a work buffer with room for `size` values; it never shrinks,
// so alternating sizes do not reallocate.
template <class T>
T* room(std::vector<T>& buffer, Eigen::Index size) {
    if (buffer.size() < static_cast<size_t>(size)) buffer.resize(static_cast<size_t>(size));
    return buffer.data();
}

// C(i, j) (+)= ± Σ_t A(i, t)·B(j, t) for 0 ≤ i < rows, 0 ≤ j < cols, with
// A(i, t) = a[i + t·lda] and B(j, t) = b[bOffset[t] + j·bStride]: B's rows
// are gathered through the offset table (a column subset, a row subset of a
// column-major matrix or a plain stride). With `lower` only the entries
// i ≥ j are written. C must not overlap A or B.
struct GatherProduct {
    double* c = nullptr;
    Eigen::Index ldc = 0;
    Eigen::Index rows = 0;
    Eigen::Index cols = 0;
    const double* a = nullptr;
    Eigen::Index lda = 0;
    const double* b = nullptr;
    const Eigen::Index* bOffset = nullptr;
    Eigen::Index bStride = 0;
    Eigen::Index depth = 0;
    bool subtract = false;   // C −= … instead of C += …
    bool accumulate = true;  // false: C = ±Σ…, C's old values are not read
    bool lower = false;
    // With lower, on a square C: each entry written below the diagonal is
    // also copied above it, so a symmetric C stays exactly symmetric.
    bool mirror = false;

    // The operands of C (ldc) ±= A (lda)·Bᵀ with B's rows gathered through
    // bOffset at bStride; the flags keep their defaults.
    static GatherProduct of(double* c, Eigen::Index ldc, Eigen::Index rows, Eigen::Index cols, const double* a,
        Eigen::Index lda, const double* b, const Eigen::Index* bOffset, Eigen::Index bStride, Eigen::Index depth) {
        GatherProduct product;
        product.c = c;
        product.ldc = ldc;
        product.rows = rows;
        product.cols = cols;
        product.a = a;
        product.lda = lda;
        product.b = b;
        product.bOffset = bOffset;
        product.bStride = bStride;
        product.depth = depth;
        return product;
    }
};

void gatherProduct(const GatherProduct& product);

// LDLᵀ with symmetric pivoting of the m x m symmetric matrix whose lower
// triangle is in `a` (leading dimension lda), with the pivot order and zero
// pivot rule of Eigen::LDLT: at step k the remaining diagonal entry of
// largest magnitude (first of equals) is swapped in; a pivot d = 0 leaves its
// column unscaled. On return the strict lower triangle of `a` holds L (unit
// diagonal), d the pivots and transpositions[k] the row swapped with row k
// (applied in order k = 0 .. m − 1): Pᵀ·L·D·Lᵀ·P = the input.
// `work` holds m·m values (L·D) and `offsets` m values.
void factorLdlt(double* a, Eigen::Index lda, Eigen::Index m, Eigen::Index* transpositions, double* d, double* work,
    Eigen::Index* offsets);

// X ← X·L⁻ᵀ for X (rows x m, leading dimension ldx) and the unit lower
// triangular L (m x m, leading dimension ldl, strict lower triangle read):
// the triangular solve L·Y = Xᵀ done on the transposed right-hand sides, each
// column of X being one value of the state for all measurement rows.
// `offsets` holds m values.
void solveUnitLowerTransposed(double* x, Eigen::Index ldx, Eigen::Index rows, const double* l, Eigen::Index ldl,
    Eigen::Index m, Eigen::Index* offsets);

}  // namespace odometry

#endif
