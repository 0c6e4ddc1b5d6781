#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "implicit_traversers.hpp"
#include "isosurface/case_tables.hpp"
#include "isosurface/octree.hpp"

namespace {

using OctreeD = isosurface::Octree<double>;

// The unit cube at the deepest depth `maxDepth`, subdivided to it everywhere,
// with values from a function of the unit position.
class GridTraverser : public isosurface::Octree<double>::Traverser {
public:
    using Value = std::function<double(const std::array<double, 3>&)>;
    GridTraverser(int maxDepth, Value value) : value_(std::move(value)) {
        bounds_.centre = {0.5, 0.5, 0.5};
        bounds_.size = 1.0;
        bounds_.maxDepth = maxDepth;
    }
    const isosurface::Bounds<double>& bounds() override { return bounds_; }
    bool isSubdivided(const isosurface::CellInfo<double>&, const std::array<double, 8>&) override { return true; }
    double cornerValue(const std::array<double, 3>& p) override { return value_(p); }

private:
    isosurface::Bounds<double> bounds_;
    Value value_;
};

GridTraverser::Value byCorner(const std::array<double, 8>& values) {
    return [values](const std::array<double, 3>& p) {
        return values[static_cast<int>(p[0]) + 2 * static_cast<int>(p[1]) + 4 * static_cast<int>(p[2])];
    };
}

// A single leaf gives the loops of its table entry as polygons, in the same
// cyclic order, with one vertex per crossed edge at the interpolated root.
TEST(IsoExtraction, SingleLeafGivesTheTableLoops) {
    const double in = -1, out = 1;
    const std::vector<std::tuple<std::array<double, 8>, bool, int>> cases = {
        {{-0.25, 0.75, 0.5, 2, 1, 3, 3, 3}, false, 1}, {{-1, -2, -1, 1, 1, 2, 3, 0.5}, false, 7},
        {{1, 1, -1, -1, -1, -1, 1, 1}, true, 60},
        {{in, out, out, in, out, in, in, out}, true, 105},                              // face centres at iso: outside
        {{2 * in, out, out, 2 * in, out, 2 * in, 2 * in, out}, true, 105 + (63 << 8)},  // all inside
    };
    for (const auto& [values, full, caseIndex] : cases) {
        SCOPED_TRACE(caseIndex);
        GridTraverser traverser(0, byCorner(values));
        OctreeD octree;
        octree.build(traverser);
        std::vector<OctreeD::Vertex> vertices;
        std::vector<OctreeD::Polygon> polygons;
        octree.extractPolygons(0.0, vertices, polygons, full);
        EXPECT_EQ(octree.root().caseIndex, caseIndex);
        const isosurface::LoopList& loops = isosurface::caseTables().loops(caseIndex, full);
        ASSERT_EQ(polygons.size(), loops.size());
        int crossed = 0;
        for (int e = 0; e < 12; ++e) crossed += isosurface::edgeCrossed(caseIndex, e);
        EXPECT_EQ(vertices.size(), static_cast<size_t>(crossed));
        for (size_t l = 0; l < loops.size(); ++l) {
            ASSERT_EQ(polygons[l].size(), loops[l].size());
            for (size_t j = 0; j < loops[l].size(); ++j) {
                const int e = loops[l][j];
                const int c1 = isosurface::edgeCorner(e, 0), c2 = isosurface::edgeCorner(e, 1);
                const double t = values[c1] / (values[c1] - values[c2]);
                const OctreeD::Vertex& v = vertices.at(static_cast<size_t>(polygons[l][j]));
                for (int axis = 0; axis < 3; ++axis) {
                    const double a = (c1 >> axis) & 1, b = (c2 >> axis) & 1;
                    EXPECT_NEAR(v[axis], a + t * (b - a), 1e-12) << "edge " << e;
                }
            }
        }
    }
}

TEST(IsoExtraction, NothingWhenEveryValueIsOnOneSide) {
    for (const double value : {1.0, -1.0}) {
        GridTraverser traverser(3, [&](const auto&) { return value; });
        isosurface::TriangleMesh<double> mesh;
        traverser.extractMesh(mesh);
        EXPECT_TRUE(mesh.triangles.empty());
        EXPECT_TRUE(mesh.positions.empty());
    }
}

// A uniform grid with random values inside and outside values on the
// cube's boundary: closed, consistently oriented polygons (every polygon edge
// once each way), with and without face-centre resolution of ambiguous
// faces. (Their triangles need not be: a loop that passes an ambiguous face
// twice may take the same diagonal as the loop across that face.)
TEST(IsoExtraction, UniformGridOfRandomValuesIsClosed) {
    std::mt19937 random(3);
    std::uniform_real_distribution<double> uniform(-1, 1);
    std::map<std::array<double, 3>, double> values;
    const GridTraverser::Value value = [&](const std::array<double, 3>& p) {
        const bool boundary = std::min({p[0], p[1], p[2]}) == 0 || std::max({p[0], p[1], p[2]}) == 1;
        auto [entry, created] = values.try_emplace(p, boundary ? 1.0 : uniform(random));
        return entry->second;
    };
    GridTraverser traverser(3, value);
    for (const bool full : {false, true}) {
        OctreeD octree;
        octree.build(traverser);
        std::vector<OctreeD::Vertex> vertices;
        std::vector<OctreeD::Polygon> polygons;
        octree.extractPolygons(0.0, vertices, polygons, full);
        EXPECT_GT(polygons.size(), 300u);
        std::map<std::pair<std::int32_t, std::int32_t>, int> directed;
        for (const OctreeD::Polygon& polygon : polygons) {
            for (size_t k = 0; k < polygon.size(); ++k) ++directed[{polygon[k], polygon[(k + 1) % polygon.size()]}];
        }
        for (const auto& [edge, count] : directed) {
            ASSERT_EQ(count, 1) << full;
            ASSERT_EQ(directed.count({edge.second, edge.first}), 1u) << full;
        }
    }
}

// Inside only around the midpoint of the root's edge 0: both halves of that
// edge hold a root, and each root's pair is the other one.
TEST(IsoExtraction, RootsOnTheTwoHalvesOfAnEdgeArePaired) {
    GridTraverser traverser(1, [](const std::array<double, 3>& p) {
        return std::sqrt((p[0] - 0.5) * (p[0] - 0.5) + p[1] * p[1] + p[2] * p[2]) - 0.2;
    });
    OctreeD octree;
    octree.build(traverser);
    octree.classifyNodes(0.0, true);
    const OctreeD::Node& root = octree.root();
    OctreeD::EdgeRoot lower, upper, pair;
    EXPECT_FALSE(octree.findEdgeRoot(&root, isosurface::NodeAddress{}, 0, lower));  // both ends outside
    ASSERT_TRUE(octree.findEdgeRoot(&root.children[0], isosurface::NodeAddress{}.child(0), 0, lower));
    ASSERT_TRUE(octree.findEdgeRoot(&root.children[1], isosurface::NodeAddress{}.child(1), 0, upper));
    EXPECT_NE(lower.key, upper.key);
    ASSERT_TRUE(octree.findRootPair(upper, pair));
    EXPECT_EQ(pair.node, &root.children[0]);
    EXPECT_EQ(pair.key, lower.key);
    ASSERT_TRUE(octree.findRootPair(lower, pair));
    EXPECT_EQ(pair.node, &root.children[1]);
    EXPECT_EQ(pair.key, upper.key);
    // A root whose edge is crossed in the parent too has no pair.
    GridTraverser crossing(1, [](const std::array<double, 3>& p) { return p[0] - 0.3; });
    OctreeD other;
    other.build(crossing);
    other.classifyNodes(0.0, true);
    ASSERT_TRUE(other.findEdgeRoot(&other.root().children[0], isosurface::NodeAddress{}.child(0), 0, lower));
    EXPECT_FALSE(other.findRootPair(lower, pair));
}

// The unit cube at depth 2 (cells of 0.25), only the cell at (0.5, 0.25,
// 0.25) refined to depth 3, and a thin ellipsoid lying in that cell's face
// x = 0.5 along y: it pokes through two edges of the coarse leaf beside it
// (x from 0.25 to 0.5) at their midpoints, where only the refined cell has
// corners. The coarse leaf's face holds two open chains of roots; only the
// pairing of the roots on the two halves of each edge joins them into one
// polygon.
class PokingTraverser : public isosurface::Octree<double>::Traverser {
public:
    PokingTraverser() {
        bounds_.centre = {0.5, 0.5, 0.5};
        bounds_.size = 1.0;
        bounds_.maxDepth = 3;
    }
    const isosurface::Bounds<double>& bounds() override { return bounds_; }
    bool isSubdivided(const isosurface::CellInfo<double>& cell, const std::array<double, 8>&) override {
        return cell.depth < 2 || (cell.depth == 2 && cell.x == 2 && cell.y == 1 && cell.z == 1);
    }
    double cornerValue(const std::array<double, 3>& p) override {
        const double x = (p[0] - 0.5) / 0.05, y = (p[1] - 0.375) / 0.2, z = (p[2] - 0.375) / 0.06;
        return std::sqrt(x * x + y * y + z * z) - 1.0;
    }

private:
    isosurface::Bounds<double> bounds_;
};

// Closed and consistently oriented: the refined cell's four quads, the
// coarse leaf's hexagon made of two chains and two pairing segments, and the
// triangle each coarse cell across the refined cell's faces y = 0.25 and
// y = 0.5 closes with one pairing segment. Every pairing segment balances its
// roots, so the extraction reports nothing.
TEST(IsoExtraction, PairingClosesACoarseLeafBesideARefinedOne) {
    PokingTraverser traverser;
    OctreeD octree;
    octree.build(traverser);
    std::vector<OctreeD::Vertex> vertices;
    std::vector<OctreeD::Polygon> polygons;
    testing::internal::CaptureStderr();
    octree.extractPolygons(0.0, vertices, polygons, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::vector<size_t> sizes;
    for (const OctreeD::Polygon& polygon : polygons) sizes.push_back(polygon.size());
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<size_t>{3, 3, 4, 4, 4, 4, 6}));
    EXPECT_EQ(vertices.size(), 9u);

    isosurface::TriangleMesh<double> mesh;
    traverser.extractMesh(mesh);
    const test::MeshCheck check = test::checkMesh(mesh);
    EXPECT_EQ(mesh.triangles.size(), 14u);
    EXPECT_TRUE(check.everyEdgeTwice);
    EXPECT_TRUE(check.consistentlyOriented);
    EXPECT_TRUE(check.degenerateFree);
    EXPECT_EQ(check.eulerCharacteristic, 2);
    EXPECT_GT(check.volume, 0.0);
}

struct Shape {
    std::string name;
    test::SignedDistance distance;
    double volume;
    long eulerCharacteristic;  // 2 for a sphere's topology, 0 for a torus
};

const Eigen::Vector3d kCentre(0.1, -0.05, 0.2);
constexpr double kCubeSize = 2.0;

std::vector<Shape> shapes() {
    const double pi = 3.14159265358979323846;
    const Eigen::Vector3d half(0.5, 0.35, 0.4);
    return {
        {"sphere", test::sphereDistance(kCentre + Eigen::Vector3d(0.03, 0.02, -0.01), 0.6), 4.0 / 3 * pi * 0.216, 2},
        {"box", test::boxDistance(kCentre + Eigen::Vector3d(-0.02, 0.01, 0.03), half), 8 * half.prod(), 2},
        {"torus", test::torusDistance(kCentre, 0.5, 0.2), 2 * pi * pi * 0.5 * 0.04, 0}};
}

// Depth rules: fine on the lower x half and coarse on the upper one, or a
// depth from 3 to 6 chosen per block of a quarter, so that leaves meet with
// depth differences of one to three.
struct DepthRule {
    std::string name;
    std::function<int(const Eigen::Vector3d&)> depthAt;
};

std::vector<DepthRule> depthRules() {
    const Eigen::Vector3d origin = kCentre - Eigen::Vector3d::Constant(kCubeSize / 2);
    return {{"halves", [](const Eigen::Vector3d& p) { return p.x() < kCentre.x() ? 6 : 4; }},
        {"blocks", [origin](const Eigen::Vector3d& p) {
             const Eigen::Vector3d b = ((p - origin) / 0.25).array().floor();
             const auto h = static_cast<std::uint64_t>(b.x() * 7 + b.y() * 31 + b.z() * 131 + 1000);
             return 3 + static_cast<int>((h * 2654435761u >> 7) % 4);
         }}};
}

template <typename Real>
class IsoSurfaceMesh : public ::testing::Test {};
using MeshScalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(IsoSurfaceMesh, MeshScalars);

// Closed, crack-free adaptive meshes of signed distance functions: every edge
// shared by two triangles, consistently oriented outwards, the topology and
// volume of the shape, each corner evaluated once, and every vertex closer to
// the true surface than the cell size around it.
TYPED_TEST(IsoSurfaceMesh, SignedDistanceFunctionsGiveClosedMeshes) {
    using Real = TypeParam;
    for (const Shape& shape : shapes()) {
        for (const DepthRule& rule : depthRules()) {
            SCOPED_TRACE(shape.name + " " + rule.name);
            test::ImplicitTraverser<Real> traverser(shape.distance, kCentre, kCubeSize, 6, rule.depthAt);
            isosurface::TriangleMesh<Real> mesh;
            traverser.extractMesh(mesh);
            ASSERT_GT(mesh.triangles.size(), 500u);
            const test::MeshCheck check = test::checkMesh(mesh);
            EXPECT_TRUE(check.everyEdgeTwice);
            EXPECT_TRUE(check.consistentlyOriented);
            EXPECT_TRUE(check.degenerateFree);
            EXPECT_EQ(check.eulerCharacteristic, shape.eulerCharacteristic);
            EXPECT_NEAR(check.volume / shape.volume, 1.0, 0.08);
            for (const auto& [position, count] : traverser.evaluations()) ASSERT_EQ(count, 1);
            double worst = 0;
            for (const auto& v : mesh.positions) {
                const Eigen::Vector3d p = test::ImplicitTraverser<Real>::point(v);
                int depth = 6;
                for (int k = 0; k < 8; ++k) {
                    const Eigen::Vector3d nudge((k & 1) ? 1e-4 : -1e-4, (k & 2) ? 1e-4 : -1e-4, (k & 4) ? 1e-4 : -1e-4);
                    depth = std::min(depth, rule.depthAt(p + nudge));
                }
                const double cell = kCubeSize / std::pow(2.0, depth);
                worst = std::max(worst, std::abs(traverser.distance(p)) / cell);
            }
            EXPECT_LT(worst, 0.25);
        }
    }
}

}  // namespace
