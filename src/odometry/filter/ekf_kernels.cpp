#include "odometry/filter/ekf_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "util/simd.hpp"

// The product is written with the compiler's generic vector types, so one
// template body serves both variants: inlined into a function compiled for
// AVX2 and FMA it becomes 256-bit FMA code, into a baseline function 128-bit
// code. Everything here has internal linkage, and no function compiled for
// AVX2 is visible outside this file, so no shared inline function is ever
// emitted with the wider instruction set.

namespace odometry {
namespace {

using Index = Eigen::Index;

typedef double Double2 __attribute__((vector_size(16)));
typedef double Double4 __attribute__((vector_size(32)));

template <class V>
constexpr int kLanes = static_cast<int>(sizeof(V) / sizeof(double));

// Unaligned loads and stores through references: vectors never cross a
// function boundary by value, whose ABI would depend on the target.
template <class V>
QUORVANE_ALWAYS_INLINE void load(V& v, const double* p) {
    std::memcpy(&v, p, sizeof(V));
}

template <class V>
QUORVANE_ALWAYS_INLINE void store(double* p, const V& v) {
    std::memcpy(p, &v, sizeof(V));
}

// All lanes x, as one broadcast: x − 0 is x for every x (also −0), so the
// subtraction folds away, where 0 + x would stay an addition before each
// broadcast.
template <class V>
QUORVANE_ALWAYS_INLINE void broadcast(V& v, double x) {
    v = x - V{};
}

// One R x C block of C at (i, j), R a multiple of V's lanes: the whole depth
// is summed in registers, then written to out (leading dimension ldo).
template <class V, int R, int C>
QUORVANE_ALWAYS_INLINE void productTile(const GatherProduct& p, Index i, Index j, double* out, Index ldo, bool add) {
    constexpr int W = kLanes<V>;
    constexpr int RV = R / W;
    V acc[RV][C];
#pragma GCC unroll 4
    for (int q = 0; q < C; ++q)
#pragma GCC unroll 4
        for (int r = 0; r < RV; ++r) acc[r][q] = V{} + 0.0;
    const Index bStride = p.bStride;
    // The operands' addresses are formed inside the loop only: with depth 0
    // A and B may be empty matrices without storage (null pointers), which
    // take no offset.
    for (Index t = 0; t < p.depth; ++t) {
        const double* at = p.a + i + t * p.lda;
        const double* bt = p.b + j * bStride + p.bOffset[t];
        V av[RV];
#pragma GCC unroll 4
        for (int r = 0; r < RV; ++r) load(av[r], at + r * W);
#pragma GCC unroll 4
        for (int q = 0; q < C; ++q) {
            V bv;
            broadcast(bv, bt[q * bStride]);
#pragma GCC unroll 4
            for (int r = 0; r < RV; ++r) acc[r][q] = av[r] * bv + acc[r][q];
        }
    }
    const V sign = V{} + (p.subtract ? -1.0 : 1.0);
#pragma GCC unroll 4
    for (int q = 0; q < C; ++q) {
#pragma GCC unroll 4
        for (int r = 0; r < RV; ++r) {
            double* o = out + q * ldo + r * W;
            if (add) {
                V old;
                load(old, o);
                store(o, sign * acc[r][q] + old);
            } else {
                store(o, sign * acc[r][q]);
            }
        }
    }
}

// A block that reaches above the diagonal of a lower product goes through a
// scratch tile and only its entries i ≥ j are written. With `mirror` each
// written entry is also copied to its transposed place, while the block is
// still in the first-level cache.
template <class V, int R, int C>
QUORVANE_ALWAYS_INLINE void productBlock(const GatherProduct& p, Index i, Index j) {
    double* c = p.c + j * p.ldc + i;
    if (!p.lower || j + C - 1 <= i) {
        productTile<V, R, C>(p, i, j, c, p.ldc, p.accumulate);
        if (p.lower && p.mirror) {
            for (int r = 0; r < R; ++r) {
                double* row = p.c + (i + r) * p.ldc + j;
#pragma GCC unroll 4
                for (int q = 0; q < C; ++q) row[q] = c[q * p.ldc + r];
            }
        }
        return;
    }
    double tile[R * C];
    productTile<V, R, C>(p, i, j, tile, R, false);
    for (int q = 0; q < C; ++q)
        for (int r = 0; r < R; ++r) {
            if (i + r < j + q) continue;
            double& target = c[q * p.ldc + r];
            target = p.accumulate ? target + tile[q * R + r] : tile[q * R + r];
            if (p.mirror) p.c[(i + r) * p.ldc + j + q] = target;
        }
}

template <class V, int R>
QUORVANE_ALWAYS_INLINE void productRow(const GatherProduct& p, Index i) {
    const Index end = p.lower ? std::min(p.cols, i + R) : p.cols;
    Index j = 0;
    for (; j + 4 <= end; j += 4) productBlock<V, R, 4>(p, i, j);
    for (; j < end; ++j) productBlock<V, R, 1>(p, i, j);
}

// Row blocks of two vectors, then one vector, then single rows.
template <class V>
QUORVANE_ALWAYS_INLINE void product(const GatherProduct& p) {
    constexpr int W = kLanes<V>;
    Index i = 0;
    for (; i + 2 * W <= p.rows; i += 2 * W) productRow<V, 2 * W>(p, i);
    for (; i + W <= p.rows; i += W) productRow<V, W>(p, i);
    for (; i < p.rows; ++i) productRow<double, 1>(p, i);
}

void productBaseline(const GatherProduct& p) { product<Double2>(p); }

#if defined(QUORVANE_SIMD_AVX2)
QUORVANE_TARGET_AVX2_FMA void productAvx2(const GatherProduct& p) { product<Double4>(p); }
#endif

}  // namespace

void gatherProduct(const GatherProduct& product) {
    if (product.rows <= 0 || product.cols <= 0) return;
#if defined(QUORVANE_SIMD_AVX2)
    if (util::kernelLevel() >= util::KernelLevel::AVX2) {
        productAvx2(product);
        return;
    }
#endif
    productBaseline(product);
}

void factorLdlt(double* a, Index lda, Index m, Index* transpositions, double* d, double* work, Index* offsets) {
    // The pivot order. A left-looking factorisation such as Eigen's picks
    // each pivot among diagonal entries it has not updated yet, so the order
    // follows from the input diagonal alone and the matrix can be permuted
    // first.
    for (Index k = 0; k < m; ++k) d[k] = a[k * lda + k];
    for (Index k = 0; k < m; ++k) {
        Index best = k;
        double largest = std::abs(d[k]);
        for (Index i = k + 1; i < m; ++i) {
            if (std::abs(d[i]) > largest) {
                largest = std::abs(d[i]);
                best = i;
            }
        }
        transpositions[k] = best;
        std::swap(d[k], d[best]);
        if (best == k) continue;
        // Swaps rows and columns k and best of the symmetric matrix through
        // its lower triangle.
        auto at = [a, lda](Index r, Index c) -> double& { return a[c * lda + r]; };
        for (Index c = 0; c < k; ++c) std::swap(at(k, c), at(best, c));
        for (Index r = best + 1; r < m; ++r) std::swap(at(r, k), at(r, best));
        std::swap(at(k, k), at(best, best));
        for (Index i = k + 1; i < best; ++i) std::swap(at(i, k), at(best, i));
    }

    // Unpivoted LDLᵀ of the permuted matrix, left-looking by panels of four
    // columns: a panel first takes the product of all earlier columns, then
    // is factorised column by column. work holds L·D (column t scaled by d_t).
    for (Index t = 0; t < m; ++t) offsets[t] = t * m;
    constexpr Index kPanel = 4;
    for (Index k0 = 0; k0 < m; k0 += kPanel) {
        const Index k1 = std::min(m, k0 + kPanel);
        GatherProduct panel =
            GatherProduct::of(a + k0 * lda + k0, lda, m - k0, k1 - k0, a + k0, lda, work + k0, offsets, 1, k0);
        panel.subtract = true;
        panel.lower = true;
        gatherProduct(panel);
        for (Index k = k0; k < k1; ++k) {
            if (k > k0) {
                GatherProduct column = GatherProduct::of(
                    a + k * lda + k, lda, m - k, 1, a + k0 * lda + k, lda, work + k0 * m + k, offsets, 1, k - k0);
                column.subtract = true;
                gatherProduct(column);
            }
            double* lk = a + k * lda;
            double* wk = work + k * m;
            const double pivot = lk[k];
            d[k] = pivot;
            // A zero pivot leaves its column as it is (and adds nothing
            // through L·D).
            if (std::abs(pivot) > 0) {
                for (Index r = k + 1; r < m; ++r) lk[r] /= pivot;
            }
            for (Index r = k; r < m; ++r) wk[r] = lk[r] * pivot;
        }
    }
}

void solveUnitLowerTransposed(double* x, Index ldx, Index rows, const double* l, Index ldl, Index m, Index* offsets) {
    for (Index t = 0; t < m; ++t) offsets[t] = t * ldl;
    constexpr Index kBlock = 4;
    for (Index i0 = 0; i0 < m; i0 += kBlock) {
        const Index i1 = std::min(m, i0 + kBlock);
        // Columns i0 .. i1 − 1 take the solved columns before them ...
        GatherProduct block = GatherProduct::of(x + i0 * ldx, ldx, rows, i1 - i0, x, ldx, l + i0, offsets, 1, i0);
        block.subtract = true;
        gatherProduct(block);
        // ... then each other.
        for (Index i = i0 + 1; i < i1; ++i) {
            GatherProduct column = block;
            column.c = x + i * ldx;
            column.cols = 1;
            column.a = x + i0 * ldx;
            column.b = l + i0 * ldl + i;
            column.depth = i - i0;
            gatherProduct(column);
        }
    }
}

}  // namespace odometry
