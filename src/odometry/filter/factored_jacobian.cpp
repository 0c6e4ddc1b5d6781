#include "odometry/filter/factored_jacobian.hpp"

#include <algorithm>

#include "odometry/filter/ekf_kernels.hpp"

namespace odometry {
namespace {

using Index = Eigen::Index;

// D's 2 x 7 block of an observation as B of a product: B(j, t) = D(j, t).
constexpr Index kDirectOffsets[7] = {0, 2, 4, 6, 8, 10, 12};
constexpr Index kChainOffsets[4] = {0, 1, 2, 3};

}  // namespace

void FactoredJacobian::reset(Index observations) {
    const auto count = static_cast<size_t>(observations);
    positionColumns.assign(count, 0);
    orientationColumns.assign(count, 0);
    direct.assign(14 * count, 0.0);
    chainRows.assign(8 * count, 0.0);
    for (const Index column : chainColumns) chainSlot_[static_cast<size_t>(column)] = -1;
    chainColumns.clear();
    chainValues.clear();
}

double* FactoredJacobian::chainColumn(Index column) {
    const auto at = static_cast<size_t>(column);
    if (chainSlot_.size() <= at) chainSlot_.resize(at + 1, -1);
    int& slot = chainSlot_[at];
    if (slot < 0) {
        slot = static_cast<int>(chainColumns.size());
        chainColumns.push_back(column);
        chainValues.resize(chainValues.size() + 4, 0.0);
    }
    return chainValues.data() + 4 * static_cast<size_t>(slot);
}

void factoredProducts(
    const FactoredJacobian& f, const double* P, Index n, double* hp, double* hph, FactoredProductWork& work) {
    const Index m = f.rows(), c = f.chainCount();
    if (m == 0) return;
    // Q = M·P (4 x n): B(j, t) = P(M's column t, j).
    double* q = room(work.q, 4 * n);
    GatherProduct chain = GatherProduct::of(q, 4, 4, n, f.chainValues.data(), 4, P, f.chainColumns.data(), n, c);
    chain.accumulate = false;
    gatherProduct(chain);
    // H·P = A·Q ...
    GatherProduct spread = GatherProduct::of(hp, m, m, n, f.chainRows.data(), m, q, kChainOffsets, 4, 4);
    spread.accumulate = false;
    gatherProduct(spread);
    // ... + D·P, formed transposed, P's pose columns being contiguous:
    // (D·P)ᵀ[:, 2o .. 2o + 1] = P[:, pose columns]·D_oᵀ (n rows, vectors).
    double* t = room(work.transposed, n * m);
    for (Index o = 0; o < m / 2; ++o) {
        const double* d = f.direct.data() + 14 * o;
        GatherProduct position = GatherProduct::of(t + 2 * o * n, n, n, 2,
            P + static_cast<Index>(f.positionColumns[static_cast<size_t>(o)]) * n, n, d, kDirectOffsets, 1, 3);
        position.accumulate = false;
        gatherProduct(position);
        GatherProduct orientation = GatherProduct::of(t + 2 * o * n, n, n, 2,
            P + static_cast<Index>(f.orientationColumns[static_cast<size_t>(o)]) * n, n, d + 6, kDirectOffsets, 1, 4);
        gatherProduct(orientation);
    }
    // Added in column blocks, so that the block's rows of the transposed
    // product stay in cache while every row of H·P is visited.
    constexpr Index kBlock = 16;
    for (Index j0 = 0; j0 < n; j0 += kBlock) {
        const Index j1 = std::min(n, j0 + kBlock);
        for (Index r = 0; r < m; ++r) {
            const double* source = t + r * n;
            for (Index j = j0; j < j1; ++j) hp[r + j * m] += source[j];
        }
    }
    if (hph == nullptr) return;

    // H·P·Hᵀ = W·Aᵀ + H·P·Dᵀ with W = (M·(H·P)ᵀ)ᵀ, lower triangle.
    double* wt = room(work.wt, 4 * m);
    Index* offsets = room(work.offsets, c);
    for (Index k = 0; k < c; ++k) offsets[k] = f.chainColumns[static_cast<size_t>(k)] * m;
    GatherProduct back = GatherProduct::of(wt, 4, 4, m, f.chainValues.data(), 4, hp, offsets, 1, c);
    back.accumulate = false;
    gatherProduct(back);
    double* w = room(work.w, 4 * m);
    for (Index r = 0; r < m; ++r)
        for (Index k = 0; k < 4; ++k) w[r + k * m] = wt[k + 4 * r];
    const Index chainOffsets[4] = {0, m, 2 * m, 3 * m};
    GatherProduct outer = GatherProduct::of(hph, m, m, m, w, m, f.chainRows.data(), chainOffsets, 1, 4);
    outer.accumulate = false;
    outer.lower = true;
    gatherProduct(outer);
    // Columns 2o, 2o + 1 from row 2o on: H·P[:, pose columns]·D_oᵀ.
    for (Index o = 0; o < m / 2; ++o) {
        const double* d = f.direct.data() + 14 * o;
        const Index r0 = 2 * o;
        double* target = hph + r0 * m + r0;
        GatherProduct position = GatherProduct::of(target, m, m - r0, 2,
            hp + static_cast<Index>(f.positionColumns[static_cast<size_t>(o)]) * m + r0, m, d, kDirectOffsets, 1, 3);
        position.lower = true;
        gatherProduct(position);
        GatherProduct orientation = GatherProduct::of(target, m, m - r0, 2,
            hp + static_cast<Index>(f.orientationColumns[static_cast<size_t>(o)]) * m + r0, m, d + 6, kDirectOffsets, 1,
            4);
        orientation.lower = true;
        gatherProduct(orientation);
    }
}

}  // namespace odometry
