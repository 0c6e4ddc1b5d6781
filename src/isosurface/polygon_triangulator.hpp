// Minimal-area triangulation of a closed 3-D polygon (not necessarily planar)
// over its own vertices, and the triangulation of an extraction's polygons.
#ifndef QUORVANE_ISOSURFACE_POLYGON_TRIANGULATOR_HPP
#define QUORVANE_ISOSURFACE_POLYGON_TRIANGULATOR_HPP

#include <array>
#include <cstdint>
#include <vector>

namespace isosurface {

using Triangle = std::array<std::uint64_t, 3>;

// Splits a polygon into the n - 2 triangles of smallest summed area. A
// triangle's cost is |(Pb - Pa) x (Pc - Pa)| (twice its area) in the scalar
// type. Triangles and quadrilaterals take fixed paths; longer polygons a
// dynamic programme over chains, O(n^3) time and O(n^2) memory, whose work
// tables are kept between calls. Every triangle lists its vertices in the
// polygon's cyclic order, so it keeps the polygon's turning direction.
template <typename Real>
class PolygonTriangulator {
public:
    using Point = std::array<Real, 3>;

    // Replaces `triangles` with indices into `polygon` (0 to n - 1): none for
    // fewer than three vertices. A quadrilateral is split (0, 1, 2), (2, 3, 0)
    // unless (0, 1, 3), (3, 1, 2) costs strictly less; for five or more
    // vertices the first triangle holds the edge (0, 1), and on equal totals
    // the first split vertex in chain order wins.
    void triangulate(const std::vector<Point>& polygon, std::vector<Triangle>& triangles);

private:
    // Cost of the chain from j forward to i (indices modulo n), memoised.
    Real chainCost(int i, int j);
    void emitChain(int i, int j, std::vector<Triangle>& triangles) const;
    int chainEnd(int i, int j) const { return i < j ? i + n_ : i; }

    const std::vector<Point>* polygon_ = nullptr;
    int n_ = 0;
    std::vector<Real> cost_;  // n x n, -1 while not computed
    std::vector<int> split_;  // n x n, -1 while not computed
};

// Triangulates every polygon (indices into `vertices`) in order and appends
// its triangles, in mesh vertex indices, to the emptied `triangles`.
template <typename Real>
void triangulatePolygons(const std::vector<std::array<Real, 3>>& vertices,
    const std::vector<std::vector<std::int32_t>>& polygons, std::vector<Triangle>& triangles);

}  // namespace isosurface

#endif
