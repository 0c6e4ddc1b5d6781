/*
 * Exercises the octree's build, leaf walk, same-depth neighbour lookup, corner classification and
 * edge keys, using traversers that decide subdivision only from a node's integer address.
 * RuleTraverser places the tree in the unit cube and records each corner position it is asked for
 * and how many subdivision questions it received. Most tests check the built tree against
 * collectNodes, an independent pre-order listing of nodes with their addresses. Corner sets are
 * rebuilt on an integer grid at the deepest depth, so they can be compared with the octree's own
 * corner count. Each test builds first and only then classifies, walks or queries neighbours.
 */
#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "implicit_traversers.hpp"
#include "isosurface/octree.hpp"

namespace {

using OctreeF = isosurface::Octree<float>;
using OctreeD = isosurface::Octree<double>;
using isosurface::NodeAddress;

// Subdivides by a fixed rule of the node's integer address; every corner value
// comes from a function of the position.
class RuleTraverser : public isosurface::Octree<double>::Traverser {
public:
    using Rule = std::function<bool(const isosurface::CellInfo<double>&)>;
    using Value = std::function<double(const std::array<double, 3>&)>;

    // maxDepth goes into the bounds and limits how far the octree may split; the two functions are
    // kept and called on every question.
    RuleTraverser(int maxDepth, Rule rule, Value value) : rule_(std::move(rule)), value_(std::move(value)) {
        bounds_.centre = {0.5, 0.5, 0.5};  // the unit cube, so positions are unit coordinates
        bounds_.size = 1.0;
        bounds_.maxDepth = maxDepth;
    }
    // Returns the member by reference, so a test can change bounds_ after construction and the
    // octree sees that change.
    const isosurface::Bounds<double>& bounds() override { return bounds_; }
    // The corner values the octree passes in are ignored; only the node's address and depth
    // decide.
    bool isSubdivided(const isosurface::CellInfo<double>& cell, const std::array<double, 8>&) override {
        ++subdivisionQuestions;
        return rule_(cell);
    }
    // Counts by exact position. The tests expect every count to be 1, which means the octree
    // evaluates a corner shared by several nodes only once.
    double cornerValue(const std::array<double, 3>& p) override {
        ++evaluations[p];
        return value_(p);
    }

    // Public so that RefusesBoundsItCannotHold can put an invalid size in after the constructor.
    isosurface::Bounds<double> bounds_;
    std::map<std::array<double, 3>, int> evaluations;
    int subdivisionQuestions = 0;

private:
    Rule rule_;
    Value value_;
};

// A deterministic pseudo-random choice per node.
bool hashedChoice(const isosurface::CellInfo<double>& cell, int percent) {
    // Multiplies each address component and the depth by its own constant and XORs the products,
    // then shifts and multiplies once more. Bits 40 and up, taken mod 100, give 0 to 99. The same
    // address therefore gets the same answer in every build, percent 0 never chooses and percent
    // 100 always does.
    std::uint64_t h = static_cast<std::uint64_t>(cell.x) * 73856093u ^ static_cast<std::uint64_t>(cell.y) * 19349663u ^
        static_cast<std::uint64_t>(cell.z) * 83492791u ^ static_cast<std::uint64_t>(cell.depth) * 2654435761u;
    h ^= h >> 13;
    h *= 0x9E3779B97F4A7C15ULL;
    return (h >> 40) % 100 < static_cast<std::uint64_t>(percent);
}

// Every node with its address, pre-order.
template <typename Real>
void collectNodes(const typename isosurface::Octree<Real>::Node& node, const NodeAddress& address,
    std::vector<std::pair<const typename isosurface::Octree<Real>::Node*, NodeAddress>>& nodes) {
    // The parent is pushed before its children, and the children in index order 0 to 7. That is
    // the depth-first order that leafAfter is expected to follow.
    nodes.emplace_back(&node, address);
    if (node.isLeaf()) return;
    for (int k = 0; k < 8; ++k) collectNodes<Real>(node.children[k], address.child(k), nodes);
}

TEST(IsoOctree, RootAloneWhenNothingIsSubdivided) {
    // Two ways to stay a single root: maxDepth 3 with a rule that always refuses, and maxDepth 0
    // with a rule that always asks to split.
    for (const auto& [depth, subdivide] : {std::pair<int, bool>{3, false}, {0, true}}) {
        const bool split = subdivide;  // a structured binding cannot be captured in C++17
        RuleTraverser traverser(
            depth, [&](const auto&) { return split; }, [](const auto&) { return 1.0; });
        OctreeD octree;
        octree.build(traverser);
        EXPECT_TRUE(octree.root().isLeaf());
        EXPECT_EQ(octree.cornerCount(), 8u);
        EXPECT_EQ(traverser.evaluations.size(), 8u);
        for (const auto& [position, count] : traverser.evaluations) EXPECT_EQ(count, 1);
        // At the deepest depth the traverser is not even asked.
        EXPECT_EQ(traverser.subdivisionQuestions, depth == 0 ? 0 : 1);
    }
}

// Random trees: every distinct corner evaluated once at its exact position,
// leaves visited depth first with their addresses, covering the cube once.
TEST(IsoOctree, BuildAndLeafTraversal) {
    // The root always splits, so the tree has at least nine nodes; deeper nodes split where the
    // hash picks them, up to depth 5.
    RuleTraverser traverser(
        5, [](const auto& cell) { return cell.depth == 0 || hashedChoice(cell, 45); },
        [](const std::array<double, 3>& p) { return p[0] + 2 * p[1] - p[2]; });
    OctreeD octree;
    octree.build(traverser);
    std::vector<std::pair<const OctreeD::Node*, NodeAddress>> nodes;
    collectNodes<double>(octree.root(), NodeAddress{}, nodes);
    std::set<std::array<std::int64_t, 3>> corners;
    std::vector<std::pair<const OctreeD::Node*, NodeAddress>> leaves;
    for (const auto& [node, address] : nodes) {
        // Maps addresses onto the 32-step grid of depth 5. For example, a depth-2 node at x = 3
        // gets scale 8, so its corners lie at 24 and 32.
        const std::int64_t scale = std::int64_t{1} << (5 - address.depth);
        for (int k = 0; k < 8; ++k) {
            // Bit 0 of k picks x, bit 1 picks y and bit 2 picks z. The set merges corners shared
            // between nodes, so its size is the number of distinct corners.
            corners.insert(
                {(address.x + (k & 1)) * scale, (address.y + ((k >> 1) & 1)) * scale, (address.z + (k >> 2)) * scale});
        }
        if (node->isLeaf()) leaves.emplace_back(node, address);
    }
    ASSERT_GT(nodes.size(), 100u);
    // The octree stores each shared corner once, and the traverser is asked once for each.
    EXPECT_EQ(octree.cornerCount(), corners.size());
    EXPECT_EQ(traverser.evaluations.size(), corners.size());
    for (const auto& [position, count] : traverser.evaluations) {
        EXPECT_EQ(count, 1);
        // Positions are exact grid points of the unit cube.
        for (double c : position) EXPECT_EQ(c * 32, std::round(c * 32));
    }
    NodeAddress address;
    size_t n = 0;
    double volume = 0;
    // firstLeafUnder writes the leaf's address into address, and leafAfter moves both the pointer
    // and the address forward; a null pointer ends the walk.
    for (const OctreeD::Node* leaf = OctreeD::firstLeafUnder(&octree.root(), address); leaf;
         leaf = OctreeD::leafAfter(leaf, address), ++n) {
        // Stops before leaves[n] would be read past its end if the walk yields more leaves than
        // pre-order found.
        ASSERT_LT(n, leaves.size());
        EXPECT_EQ(leaf, leaves[n].first);
        EXPECT_EQ(std::tie(address.depth, address.x, address.y, address.z),
            std::tie(leaves[n].second.depth, leaves[n].second.x, leaves[n].second.y, leaves[n].second.z));
        // A leaf at depth d covers 1/8^d of the cube. A total of exactly 1 means the leaves tile
        // the cube with no gap and no overlap; for example, eight depth-1 leaves give 8 × 0.125.
        volume += std::pow(0.125, address.depth);
    }
    EXPECT_EQ(n, leaves.size());
    EXPECT_DOUBLE_EQ(volume, 1.0);
}

// Same-depth neighbours across faces and edges equal a search by address.
TEST(IsoOctree, NeighboursAcrossFacesAndEdges) {
    RuleTraverser traverser(
        5, [](const auto& cell) { return cell.depth < 2 || hashedChoice(cell, 60); }, [](const auto&) { return 1.0; });
    OctreeD octree;
    octree.build(traverser);
    std::vector<std::pair<const OctreeD::Node*, NodeAddress>> nodes;
    collectNodes<double>(octree.root(), NodeAddress{}, nodes);
    std::map<std::array<std::int32_t, 4>, const OctreeD::Node*> byAddress;
    for (const auto& [node, a] : nodes) byAddress[{a.depth, a.x, a.y, a.z}] = node;
    // Gives null where no node has that depth and address. That covers moves outside the cube and
    // regions where a coarser leaf stands, which is where acrossFace and acrossEdge are expected
    // to return null.
    auto lookup = [&](NodeAddress a) -> const OctreeD::Node* {
        const auto found = byAddress.find({a.depth, a.x, a.y, a.z});
        return found == byAddress.end() ? nullptr : found->second;
    };
    int found = 0;
    for (const auto& [node, a] : nodes) {
        for (int dir = 0; dir < 3; ++dir) {
            for (int off = 0; off < 2; ++off) {
                NodeAddress b = a;
                // off 0 steps −1 and off 1 steps +1 along axis dir.
                b.move(dir, off ? 1 : -1);
                EXPECT_EQ(OctreeD::acrossFace(node, dir, off), lookup(b));
                found += lookup(b) != nullptr;
            }
        }
        for (int o = 0; o < 3; ++o) {
            // a0 and a1 are the two axes other than o, in increasing order: o = 0 gives (1, 2), o
            // = 1 gives (0, 2), and o = 2 gives (0, 1).
            const int a0 = o == 0 ? 1 : 0, a1 = o == 2 ? 1 : 2;
            for (int i0 = 0; i0 < 2; ++i0) {
                for (int i1 = 0; i1 < 2; ++i1) {
                    NodeAddress b = a;
                    // Steps of ±1 on both other axes reach the four diagonal neighbours that share
                    // an edge parallel to axis o.
                    b.move(a0, 2 * i0 - 1);
                    b.move(a1, 2 * i1 - 1);
                    EXPECT_EQ(OctreeD::acrossEdge(node, o, i0, i1), lookup(b));
                }
            }
        }
    }
    // Ensures that enough lookups found a real node, so the test is not passing only on null
    // comparisons.
    EXPECT_GT(found, 1000);
}

TEST(IsoOctree, Classification) {
    // Corner values by corner index of the root.
    auto byCorner = [](std::array<double, 8> values) {
        // With maxDepth 0 only root corners are asked for, and their coordinates are 0 or 1, so x
        // + 2y + 4z is the corner index.
        return [values](const std::array<double, 3>& p) {
            return values[static_cast<int>(p[0]) + 2 * static_cast<int>(p[1]) + 4 * static_cast<int>(p[2])];
        };
    };
    // Each tuple holds the corner values, the case index without face bits and the index with
    // them. A corner sets bit k when its value is below the iso value. Full classification adds
    // bits 8 to 13 for face centres, so all corners inside gives 255 and 16383.
    const std::vector<std::tuple<std::array<double, 8>, int, int>> cases = {
        {{-1, -1, -1, -1, -1, -1, -1, -1}, 255, 16383}, {{1, 1, 1, 1, 1, 1, 1, 1}, 0, 0},
        {{0, 0, 0, 0, 0, 0, 0, 0}, 0, 0},  // equal to the iso value: outside
        {{-1, 2, 2, 2, 2, 2, 2, 2}, 1, 1},
        // Corners 0 and 3 inside, face 4 (z = 0) centre inside (sum -1 < 0).
        {{-2, 1, 1, -1, 1, 1, 1, 1}, 9, 9 | (1 << (8 + 4))},
        {{-1, 1, 1, -1, 1, 1, 1, 1}, 9, 9},  // the face centre exactly at iso: outside
    };
    for (const auto& [values, plain, full] : cases) {
        RuleTraverser traverser(
            0, [](const auto&) { return false; }, byCorner(values));
        OctreeD octree;
        octree.build(traverser);
        // The flag selects whether face bits are computed; the second call overwrites caseIndex on
        // the same tree.
        octree.classifyNodes(0.0, false);
        EXPECT_EQ(octree.root().caseIndex, plain);
        octree.classifyNodes(0.0, true);
        EXPECT_EQ(octree.root().caseIndex, full);
    }
    // A value that is not a number is outside.
    RuleTraverser undefined(
        0, [](const auto&) { return false; },
        [](const std::array<double, 3>& p) { return p[0] + p[1] + p[2] == 0 ? std::nan("") : -1.0; });
    // Only corner 0, at the origin, has coordinate sum 0 and is NaN. The other seven are −1 and
    // inside, so the index is 255 without bit 0, which is 254.
    OctreeD octree;
    octree.build(undefined);
    octree.classifyNodes(0.0, false);
    EXPECT_EQ(octree.root().caseIndex, 254);
}

// An internal node's bit k is the bit of the leaf reached through child k,
// child k, ...; internal nodes carry no face bits.
TEST(IsoOctree, InternalNodesCarryTheirCornerLeaves) {
    RuleTraverser traverser(
        5, [](const auto& cell) { return cell.depth < 1 || hashedChoice(cell, 50); },
        [](const std::array<double, 3>& p) { return std::sin(9 * p[0]) + std::cos(7 * p[1]) * p[2] - 0.3; });
    OctreeD octree;
    octree.build(traverser);
    octree.classifyNodes(0.0, true);
    std::vector<std::pair<const OctreeD::Node*, NodeAddress>> nodes;
    collectNodes<double>(octree.root(), NodeAddress{}, nodes);
    int internal = 0;
    for (const auto& [node, address] : nodes) {
        if (node->isLeaf()) continue;
        ++internal;
        // Even under full classification, bits 8 and up stay clear on internal nodes.
        EXPECT_EQ(node->caseIndex >> 8, 0);
        for (int k = 0; k < 8; ++k) {
            // Following child k repeatedly stays in the corner-k octant down to a leaf, whose
            // corner k bit the node must repeat.
            const OctreeD::Node* leaf = node;
            while (!leaf->isLeaf()) leaf = &leaf->children[k];
            EXPECT_EQ((node->caseIndex >> k) & 1, (leaf->caseIndex >> k) & 1);
        }
    }
    EXPECT_GT(internal, 20);
}

// Keys stay unique at the deepest depth: a path of nodes down to depth 19
// at the far corner of the cube, where the coordinates use every key bit.
TEST(IsoOctree, KeysAreUniqueAtTheDeepestDepth) {
    const int depth = isosurface::kMaxOctreeDepth;
    RuleTraverser traverser(
        depth,
        [](const isosurface::CellInfo<double>& cell) {
            // last is the highest coordinate at a depth; for example, depth 3 gives 7. Below depth
            // 2 only the node at that far corner splits, giving one path to full depth.
            const std::int64_t last = (std::int64_t{1} << cell.depth) - 1;
            return cell.depth < 2 || (cell.x == last && cell.y == last && cell.z == last);
        },
        [](const std::array<double, 3>& p) { return p[0] - 0.9999; });
    OctreeD octree;
    octree.build(traverser);
    std::vector<std::pair<const OctreeD::Node*, NodeAddress>> nodes;
    collectNodes<double>(octree.root(), NodeAddress{}, nodes);
    std::set<std::array<std::int64_t, 3>> corners;
    std::map<std::uint64_t, std::array<std::int64_t, 5>> edges;  // key -> direction, first corner, depth
    for (const auto& [node, a] : nodes) {
        const std::int64_t scale = std::int64_t{1} << (depth - a.depth);
        for (int k = 0; k < 8; ++k) {
            corners.insert({(a.x + (k & 1)) * scale, (a.y + ((k >> 1) & 1)) * scale, (a.z + (k >> 2)) * scale});
        }
        for (int e = 0; e < 12; ++e) {
            // The test takes edges e to be grouped in fours per axis (e / 4) and describes each
            // edge by its first corner, its direction and its depth.
            const int c = isosurface::edgeCorner(e, 0);
            const std::array<std::int64_t, 5> edge = {
                e / 4, (a.x + (c & 1)) * scale, (a.y + ((c >> 1) & 1)) * scale, (a.z + (c >> 2)) * scale, a.depth};
            // emplace keeps the first entry for a key. Any later edge with the same key must be
            // the same edge at the same depth, so equal edges at different depths must also get
            // different keys.
            const auto [entry, created] = edges.emplace(octree.edgeKey(a, e), edge);
            EXPECT_EQ(entry->second, edge) << "edge key collision at depth " << a.depth;
        }
    }
    // Depths 0, 1 and 2 are complete (1 + 8 + 64); each depth from 3 to depth adds the 8 children
    // of the single corner node.
    EXPECT_EQ(nodes.size(), 1u + 8u + 64u + 8u * (depth - 2));
    EXPECT_EQ(octree.cornerCount(), corners.size());
    EXPECT_EQ(traverser.evaluations.size(), corners.size());
}

TEST(IsoOctree, RefusesBoundsItCannotHold) {
    // The cases are a depth one past the maximum, a negative depth, and sizes of zero, negative
    // and NaN.
    for (const auto& [depth, size] : {std::pair<int, double>{isosurface::kMaxOctreeDepth + 1, 1.0}, {-1, 1.0}, {3, 0.0},
             {3, -1.0}, {3, std::nan("")}}) {
        RuleTraverser traverser(
            depth, [](const auto&) { return true; }, [](const auto&) { return 1.0; });
        traverser.bounds_.size = size;
        OctreeD octree;
        EXPECT_THROW(octree.build(traverser), std::runtime_error) << depth << " " << size;
    }
}

// An exception from the client leaves the extraction, which frees what it built.
TEST(IsoOctree, ClientExceptionsPropagate) {
    // Full splitting to depth 4 needs 17³ = 4913 corners, so the 200th evaluation throws in the
    // middle of the build.
    int calls = 0;
    RuleTraverser traverser(
        4, [](const auto&) { return true; },
        [&](const auto&) -> double {
            if (++calls == 200) throw std::logic_error("client failure");
            return 1.0;
        });
    isosurface::TriangleMesh<double> mesh;
    // The client's own exception type must come out of extractMesh, not be wrapped or swallowed.
    EXPECT_THROW(traverser.extractMesh(mesh), std::logic_error);
}

}  // namespace
