/*
 * Triangulates polygons by least summed doubled area. Triangles pass through unchanged, and
 * quadrilaterals compare their two diagonals. Longer polygons run a memoised recursion over chains
 * of consecutive vertices, whose n x n cost and split tables are refilled on each call but keep
 * their storage in the triangulator. chainCost fills the tables, and emitChain then reads the
 * chosen splits back out as triangles. triangulatePolygons reuses one triangulator, copying each
 * polygon's points and mapping its local indices back to mesh vertex indices.
 */
#include "isosurface/polygon_triangulator.hpp"

#include <cmath>
#include <limits>

namespace isosurface {
namespace {

// |(b - a) x (c - a)|, twice the area of triangle (a, b, c).
template <typename Real>
Real doubleArea(const std::array<Real, 3>& a, const std::array<Real, 3>& b, const std::array<Real, 3>& c) {
    const Real u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const Real v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const Real x = u[1] * v[2] - u[2] * v[1];
    const Real y = u[2] * v[0] - u[0] * v[2];
    const Real z = u[0] * v[1] - u[1] * v[0];
    return std::sqrt(x * x + y * y + z * z);
}

}  // namespace

template <typename Real>
void PolygonTriangulator<Real>::triangulate(const std::vector<Point>& polygon, std::vector<Triangle>& triangles) {
    triangles.clear();
    const int n = static_cast<int>(polygon.size());
    if (n < 3) return;
    if (n == 3) {
        triangles.push_back({0, 1, 2});
        return;
    }
    const auto& p = polygon;
    if (n == 4) {
        // Cost A cuts along diagonal 0 to 2 and cost B along 1 to 3; on equal costs A is kept.
        const Real costA = doubleArea(p[0], p[1], p[2]) + doubleArea(p[2], p[3], p[0]);
        const Real costB = doubleArea(p[0], p[1], p[3]) + doubleArea(p[3], p[1], p[2]);
        if (costA > costB) {
            triangles.push_back({0, 1, 3});
            triangles.push_back({3, 1, 2});
        } else {
            triangles.push_back({0, 1, 2});
            triangles.push_back({2, 3, 0});
        }
        return;
    }
    polygon_ = &polygon;
    n_ = n;
    // split_ marks which chains are computed, and cost_ is read only once split_ is set.
    cost_.assign(static_cast<size_t>(n) * n, Real(-1));
    split_.assign(static_cast<size_t>(n) * n, -1);
    // Chain (0, 1) runs from vertex 1 forward round to 0: the whole polygon, closed by edge (0,
    // 1).
    chainCost(0, 1);
    emitChain(0, 1, triangles);
    polygon_ = nullptr;
}

template <typename Real>
Real PolygonTriangulator<Real>::chainCost(int i, int j) {
    const int end = chainEnd(i, j);
    // With n = 5, chain (0, 3) has end 5 and one inner vertex, 4, while chain (0, 4) has none and
    // costs 0.
    if (j + 1 >= end) return Real(0);
    const size_t slot = static_cast<size_t>(i) * n_ + j;
    if (split_[slot] >= 0) return cost_[slot];
    const auto& p = *polygon_;
    Real best = std::numeric_limits<Real>::infinity();
    // The default keeps a real vertex as the split even if every total is NaN or infinite.
    int bestSplit = (j + 1) % n_;
    for (int kk = j + 1; kk < end; ++kk) {
        const int k = kk % n_;
        // A candidate is abandoned once its partial total exceeds the best.
        Real total = doubleArea(p[k], p[i], p[j]);
        if (total > best) continue;
        total += chainCost(i, k);
        if (total > best) continue;
        total += chainCost(k, j);
        if (total < best) {
            best = total;
            bestSplit = k;
        }
    }
    cost_[slot] = best;
    split_[slot] = bestSplit;
    return best;
}

template <typename Real>
void PolygonTriangulator<Real>::emitChain(int i, int j, std::vector<Triangle>& triangles) const {
    if (j + 1 >= chainEnd(i, j)) return;
    // emitChain visits exactly the chains chainCost filled, so every split it reads has been
    // computed.
    const int m = split_[static_cast<size_t>(i) * n_ + j];
    triangles.push_back({static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(j), static_cast<std::uint64_t>(m)});
    emitChain(i, m, triangles);
    emitChain(m, j, triangles);
}

template <typename Real>
void triangulatePolygons(const std::vector<std::array<Real, 3>>& vertices,
    const std::vector<std::vector<std::int32_t>>& polygons, std::vector<Triangle>& triangles) {
    triangles.clear();
    PolygonTriangulator<Real> triangulator;
    std::vector<std::array<Real, 3>> points;
    std::vector<Triangle> local;
    for (const std::vector<std::int32_t>& polygon : polygons) {
        points.clear();
        // at throws std::out_of_range for an index past the vertex list, and a negative index cast
        // to size_t does the same.
        for (std::int32_t v : polygon) points.push_back(vertices.at(static_cast<size_t>(v)));
        triangulator.triangulate(points, local);
        for (const Triangle& t : local) {
            triangles.push_back({static_cast<std::uint64_t>(polygon[t[0]]), static_cast<std::uint64_t>(polygon[t[1]]),
                static_cast<std::uint64_t>(polygon[t[2]])});
        }
    }
}

// These explicit instantiations are needed because the template bodies are defined only in this
// file.
template class PolygonTriangulator<float>;
template class PolygonTriangulator<double>;
template void triangulatePolygons<float>(
    const std::vector<std::array<float, 3>>&, const std::vector<std::vector<std::int32_t>>&, std::vector<Triangle>&);
template void triangulatePolygons<double>(
    const std::vector<std::array<double, 3>>&, const std::vector<std::vector<std::int32_t>>&, std::vector<Triangle>&);

}  // namespace isosurface
