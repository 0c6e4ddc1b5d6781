#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "isosurface/polygon_triangulator.hpp"

namespace {

using Point = std::array<float, 3>;
using isosurface::Triangle;

double twiceArea(const std::vector<Point>& p, std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    const Eigen::Vector3d pa(p[a][0], p[a][1], p[a][2]), pb(p[b][0], p[b][1], p[b][2]), pc(p[c][0], p[c][1], p[c][2]);
    return (pb - pa).cross(pc - pa).norm();
}

double totalCost(const std::vector<Point>& p, const std::vector<Triangle>& triangles) {
    double sum = 0;
    for (const Triangle& t : triangles) sum += twiceArea(p, t[0], t[1], t[2]);
    return sum;
}

// The smallest total over every triangulation of the polygon (diagonals that
// do not cross), by exhaustive recursion over the triangle on edge (i, j).
double bruteForceMinimum(const std::vector<Point>& p, int i, int j) {
    if (j - i < 2) return 0;
    double best = std::numeric_limits<double>::infinity();
    for (int k = i + 1; k < j; ++k) {
        best = std::min(best, twiceArea(p, i, k, j) + bruteForceMinimum(p, i, k) + bruteForceMinimum(p, k, j));
    }
    return best;
}

// True when every triangle lists its vertices in the polygon's cyclic order.
bool keepsTurningDirection(const std::vector<Triangle>& triangles, std::uint64_t n) {
    for (const Triangle& t : triangles) {
        // Some rotation of (a, b, c) must be increasing.
        bool ok = false;
        for (int r = 0; r < 3; ++r) {
            const std::uint64_t a = t[r], b = t[(r + 1) % 3], c = t[(r + 2) % 3];
            ok = ok || (a < b && b < c);
        }
        if (!ok || t[0] >= n || t[1] >= n || t[2] >= n) return false;
    }
    return true;
}

TEST(PolygonTriangulator, FixedPathsAndShortPolygons) {
    isosurface::PolygonTriangulator<float> triangulator;
    std::vector<Triangle> triangles{{7, 7, 7}};
    for (size_t n = 0; n < 3; ++n) {
        triangulator.triangulate(std::vector<Point>(n, Point{1, 2, 3}), triangles);
        EXPECT_TRUE(triangles.empty()) << n;
    }
    triangulator.triangulate({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, triangles);
    EXPECT_EQ(triangles, (std::vector<Triangle>{{0, 1, 2}}));
    // A planar square: both splits cost the same, the first wins.
    triangulator.triangulate({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, triangles);
    EXPECT_EQ(triangles, (std::vector<Triangle>{{0, 1, 2}, {2, 3, 0}}));
    // One corner lifted: the diagonal between the two corners beside it
    // spans less area than the one through it.
    const std::vector<Point> liftedTwo = {{0, 0, 0}, {1, 0, 0}, {1, 1, 1}, {0, 1, 0}};
    triangulator.triangulate(liftedTwo, triangles);
    EXPECT_EQ(triangles, (std::vector<Triangle>{{0, 1, 3}, {3, 1, 2}}));
    EXPECT_LT(totalCost(liftedTwo, triangles), twiceArea(liftedTwo, 0, 1, 2) + twiceArea(liftedTwo, 2, 3, 0));
    const std::vector<Point> liftedOne = {{0, 0, 0}, {1, 0, 1}, {1, 1, 0}, {0, 1, 0}};
    triangulator.triangulate(liftedOne, triangles);
    EXPECT_EQ(triangles, (std::vector<Triangle>{{0, 1, 2}, {2, 3, 0}}));
    EXPECT_LT(totalCost(liftedOne, triangles), twiceArea(liftedOne, 0, 1, 3) + twiceArea(liftedOne, 3, 1, 2));
}

TEST(PolygonTriangulator, PentagonStartsAtTheFirstEdge) {
    isosurface::PolygonTriangulator<float> triangulator;
    std::vector<Point> pentagon;
    for (int k = 0; k < 5; ++k) {
        const float a = static_cast<float>(2 * M_PI * k / 5);
        pentagon.push_back({std::cos(a), std::sin(a), 0});
    }
    std::vector<Triangle> triangles;
    triangulator.triangulate(pentagon, triangles);
    ASSERT_EQ(triangles.size(), 3u);
    EXPECT_EQ(triangles[0][0], 0u);
    EXPECT_EQ(triangles[0][1], 1u);
    EXPECT_TRUE(keepsTurningDirection(triangles, 5));
    EXPECT_NEAR(totalCost(pentagon, triangles), bruteForceMinimum(pentagon, 0, 4), 1e-5);
}

// Random non-planar polygons of 5 to 10 vertices: the programme finds the
// exhaustive minimum, emits n - 2 triangles in the polygon's order and uses
// every polygon edge exactly once; the double twin agrees.
TEST(PolygonTriangulator, MinimalAreaOfRandomPolygons) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.4f, 0.4f);
    isosurface::PolygonTriangulator<float> triangulator;
    isosurface::PolygonTriangulator<double> twin;
    for (int trial = 0; trial < 60; ++trial) {
        const int n = 5 + trial % 6;
        std::vector<Point> polygon;
        std::vector<std::array<double, 3>> polygonDouble;
        for (int k = 0; k < n; ++k) {
            const float a = static_cast<float>(2 * M_PI * k / n);
            polygon.push_back({std::cos(a) + noise(random), std::sin(a) + noise(random), noise(random)});
            polygonDouble.push_back({polygon.back()[0], polygon.back()[1], polygon.back()[2]});
        }
        std::vector<Triangle> triangles, twinTriangles;
        triangulator.triangulate(polygon, triangles);
        twin.triangulate(polygonDouble, twinTriangles);
        ASSERT_EQ(triangles.size(), static_cast<size_t>(n - 2));
        EXPECT_TRUE(keepsTurningDirection(triangles, n));
        EXPECT_NEAR(totalCost(polygon, triangles), bruteForceMinimum(polygon, 0, n - 1), 1e-4) << trial;
        EXPECT_NEAR(totalCost(polygon, twinTriangles), totalCost(polygon, triangles), 1e-4) << trial;
        // Boundary edges once, diagonals twice (once each way).
        std::map<std::pair<std::uint64_t, std::uint64_t>, int> directed;
        for (const Triangle& t : triangles) {
            for (int k = 0; k < 3; ++k) ++directed[{t[k], t[(k + 1) % 3]}];
        }
        for (const auto& [edge, count] : directed) {
            EXPECT_EQ(count, 1);
            const bool boundary = (edge.first + 1) % n == edge.second;
            EXPECT_EQ(directed.count({edge.second, edge.first}), boundary ? 0u : 1u);
        }
    }
}

TEST(PolygonTriangulator, PolygonsMapToMeshIndices) {
    const std::vector<std::array<float, 3>> vertices = {
        {0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 0, 0}, {5, 5, 5}};
    const std::vector<std::vector<std::int32_t>> polygons = {{4, 1, 2}, {0, 1, 2, 3}, {5, 4}};
    std::vector<Triangle> triangles{{9, 9, 9}};
    isosurface::triangulatePolygons(vertices, polygons, triangles);
    EXPECT_EQ(triangles, (std::vector<Triangle>{{4, 1, 2}, {0, 1, 2}, {2, 3, 0}}));
}

}  // namespace
