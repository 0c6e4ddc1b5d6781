/*
 * Checks the isosurface case tables against hand-worked entries and structural rules: the
 * numbering of cube corners, edges and faces, the square segment tables, loop chaining, the 256
 * cube loop entries and the resolved entries chosen by face bits. Loops are compared through
 * canonical forms, so the starting edge and the order of loops in an entry do not matter, while
 * the direction of traversal still does. The same well-formedness check is applied to entries of
 * both cube tables, and the last test ties the shared tables object to the builders.
 */
#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "isosurface/case_tables.hpp"

namespace {

using isosurface::Loop;
using isosurface::LoopList;

// A loop as a cyclic sequence: rotated to start at its smallest edge.
Loop canonicalLoop(Loop loop) {
    // Rotating keeps the cyclic order, so a loop and its reverse still compare unequal; the
    // complement test relies on that.
    std::rotate(loop.begin(), std::min_element(loop.begin(), loop.end()), loop.end());
    return loop;
}

std::vector<Loop> canonicalLoops(const LoopList& loops) {
    std::vector<Loop> result;
    for (const Loop& loop : loops) result.push_back(canonicalLoop(loop));
    // Sorting makes the order of loops within an entry irrelevant.
    std::sort(result.begin(), result.end());
    return result;
}

// Bit `corner` of a configuration says whether that corner is inside; for example, configuration 3
// has corners 0 and 1 inside.
bool cornerInside(int configuration, int corner) { return (configuration >> corner) & 1; }

// Checks an entry of either cube table: every edge once, every loop closed
// along cube faces, and the loops cover exactly the crossed edges.
void expectWellFormedEntry(const LoopList& loops, int configuration, int maxLoops, size_t maxEdges) {
    SCOPED_TRACE(configuration);
    EXPECT_LE(static_cast<int>(loops.size()), maxLoops);
    std::set<int> seen;
    for (const Loop& loop : loops) {
        EXPECT_GE(loop.size(), 3u);
        EXPECT_LE(loop.size(), maxEdges);
        for (size_t n = 0; n < loop.size(); ++n) {
            // insert returns false for an edge already seen, in this loop or an earlier one of the
            // same entry.
            EXPECT_TRUE(seen.insert(loop[n]).second) << "edge " << loop[n] << " twice";
            const auto a = isosurface::edgeFaces(loop[n]);
            const auto b = isosurface::edgeFaces(loop[(n + 1) % loop.size()]);
            // Consecutive edges, the last wrapping round to the first, must lie on a common face,
            // so the loop runs over the cube's surface.
            const bool shareFace = a[0] == b[0] || a[0] == b[1] || a[1] == b[0] || a[1] == b[1];
            EXPECT_TRUE(shareFace) << "edges " << loop[n] << " and " << loop[(n + 1) % loop.size()];
        }
    }
    std::set<int> crossed;
    for (int e = 0; e < 12; ++e) {
        if (isosurface::edgeCrossed(configuration, e)) crossed.insert(e);
    }
    // Both a missing crossed edge and an extra uncrossed one fail here.
    EXPECT_EQ(seen, crossed);
}

TEST(CaseTables, NumberingOfEdgesFacesAndSquares) {
    const int corners[12][2] = {
        {0, 1}, {2, 3}, {4, 5}, {6, 7}, {0, 2}, {1, 3}, {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
    for (int e = 0; e < 12; ++e) {
        EXPECT_EQ(isosurface::edgeCorner(e, 0), corners[e][0]) << e;
        EXPECT_EQ(isosurface::edgeCorner(e, 1), corners[e][1]) << e;
        // Each adjacent face holds both corners of the edge.
        for (int f : isosurface::edgeFaces(e)) {
            for (int end = 0; end < 2; ++end) {
                // Face f lies on axis f / 2 at coordinate f & 1; for edge 0 (corners 0 and 1),
                // faces 2 and 4 are y = 0 and z = 0, which both corners satisfy.
                EXPECT_EQ((corners[e][end] >> (f / 2)) & 1, f & 1) << "edge " << e << " face " << f;
            }
        }
    }
    EXPECT_EQ(isosurface::edgeFaces(0), (std::array<int, 2>{2, 4}));
    EXPECT_EQ(isosurface::edgeFaces(7), (std::array<int, 2>{1, 5}));
    EXPECT_EQ(isosurface::edgeFaces(10), (std::array<int, 2>{0, 3}));
    // Mirroring: the edge keeps its place in the neighbouring cube.
    EXPECT_EQ(isosurface::mirrorEdge(0, 0), 0);    // along x, across an x face
    // Edge 0 joins corners 0 and 1 at y = 0; across the y = 0 face it becomes edge 1, which joins
    // corners 2 and 3 at y = 1.
    EXPECT_EQ(isosurface::mirrorEdge(0, 2), 1);    // y coordinate flips
    EXPECT_EQ(isosurface::mirrorEdge(0, 5), 2);    // z coordinate flips
    EXPECT_EQ(isosurface::mirrorEdge(11, 1), 10);  // z-edge, x coordinate flips
    EXPECT_EQ(isosurface::mirrorEdge(11, 2), 9);   // z-edge, y coordinate flips

    // Square corner s of face f, and square edge s, map to these cube corners and edges; for face
    // 4 (z = 0) the square corners are cube corners 0 to 3.
    const int faceCorners[6][4] = {{0, 2, 4, 6}, {1, 3, 5, 7}, {4, 5, 0, 1}, {6, 7, 2, 3}, {0, 1, 2, 3}, {4, 5, 6, 7}};
    const int faceEdges[6][4] = {
        {4, 10, 6, 8}, {5, 11, 7, 9}, {2, 9, 0, 8}, {3, 11, 1, 10}, {0, 5, 1, 4}, {2, 7, 3, 6}};
    for (int f = 0; f < 6; ++f) {
        for (int s = 0; s < 4; ++s) {
            EXPECT_EQ(isosurface::squareCornerToCubeCorner(f, s), faceCorners[f][s]) << f << " " << s;
            EXPECT_EQ(isosurface::squareEdgeToCubeEdge(f, s), faceEdges[f][s]) << f << " " << s;
        }
    }
    // Configuration 1 has only corner 0 inside, so edge 0 (corners 0 to 1) is crossed;
    // configuration 3 has both ends inside.
    EXPECT_TRUE(isosurface::edgeCrossed(1, 0));
    EXPECT_FALSE(isosurface::edgeCrossed(3, 0));
    EXPECT_FALSE(isosurface::edgeCrossed(1 | (1 << 9), 1));  // face bits are not corners
}

TEST(CaseTables, SquareSegments) {
    // Each row is a segment count followed by pairs of square edges. Only squares 6 and 9, whose
    // two inside corners are diagonal, have two segments.
    const std::array<isosurface::SquareRow, 16> expected = {
        {{0, 0, 0, 0, 0}, {1, 3, 0, 0, 0}, {1, 0, 1, 0, 0}, {1, 3, 1, 0, 0}, {1, 2, 3, 0, 0}, {1, 2, 0, 0, 0},
            {2, 0, 1, 2, 3}, {1, 2, 1, 0, 0}, {1, 1, 2, 0, 0}, {2, 1, 0, 3, 2}, {1, 0, 2, 0, 0}, {1, 3, 2, 0, 0},
            {1, 1, 3, 0, 0}, {1, 1, 0, 0, 0}, {1, 0, 3, 0, 0}, {0, 0, 0, 0, 0}}};
    EXPECT_EQ(isosurface::buildSquareSegments(), expected);

    const std::array<isosurface::SquareRow, 32> resolved = isosurface::buildResolvedSquareSegments();
    // In the resolved table, bit 4 of the index selects one of the two pairings for squares 6 and
    // 9: square 9 takes the other pairing with the bit clear, and square 6 takes it with the bit
    // set.
    EXPECT_EQ(resolved[9], (isosurface::SquareRow{2, 1, 2, 3, 0}));
    EXPECT_EQ(resolved[25], (isosurface::SquareRow{2, 1, 0, 3, 2}));
    EXPECT_EQ(resolved[6], (isosurface::SquareRow{2, 0, 1, 2, 3}));
    EXPECT_EQ(resolved[22], (isosurface::SquareRow{2, 0, 3, 2, 1}));
    for (int r = 0; r < 32; ++r) {
        if (r % 16 != 6 && r % 16 != 9) {
            EXPECT_EQ(resolved[r], expected[r % 16]) << r;
        }
    }
}

TEST(CaseTables, ChainLoopsFollowsEitherDirection) {
    // Segments given in mixed directions still chain into one loop.
    const LoopList loops = isosurface::chainLoops({{4, 8}, {0, 8}, {0, 4}, {1, 2}, {2, 3}, {3, 1}});
    EXPECT_EQ(canonicalLoops(loops), (std::vector<Loop>{{0, 4, 8}, {1, 2, 3}}));
    EXPECT_TRUE(isosurface::chainLoops({}).empty());
}

TEST(CaseTables, CubeLoopsOfTheExamples) {
    const std::vector<LoopList> cube = isosurface::buildCubeLoops();
    ASSERT_EQ(cube.size(), 256u);
    EXPECT_EQ(cube[1], (LoopList{{4, 8, 0}}));
    EXPECT_EQ(cube[3], (LoopList{{4, 8, 9, 5}}));
    EXPECT_EQ(cube[7], (LoopList{{10, 8, 9, 5, 1}}));
    // Configuration 60 has corners 2, 3, 4 and 5 inside, which gives two separate loops.
    EXPECT_EQ(cube[60], (LoopList{{10, 4, 5, 11}, {6, 7, 9, 8}}));
    EXPECT_EQ(cube[105], (LoopList{{4, 10, 1}, {3, 6, 8, 0, 5, 11}, {7, 9, 2}}));
    EXPECT_EQ(cube[254], (LoopList{{8, 4, 0}}));
    EXPECT_TRUE(cube[0].empty());
    EXPECT_TRUE(cube[255].empty());
    for (int c = 0; c < 256; ++c) {
        expectWellFormedEntry(cube[c], c, 3, 8);
        // The complement has the same loops, traversed the other way.
        LoopList reversed = cube[255 - c];
        for (Loop& loop : reversed) std::reverse(loop.begin(), loop.end());
        // Inside and outside swap in the complement, so the same edges are crossed and only the
        // direction of traversal flips.
        EXPECT_EQ(canonicalLoops(cube[c]), canonicalLoops(reversed)) << c;
    }
}

TEST(CaseTables, LoopsTurnAroundTheInsideCorners) {
    // The Newell normal of a loop through the edge midpoints points from the
    // inside corners of its edges towards the outside ones.
    const std::vector<LoopList> cube = isosurface::buildCubeLoops();
    auto midpoint = [](int e) {
        std::array<double, 3> m{};
        for (int end = 0; end < 2; ++end) {
            const int c = isosurface::edgeCorner(e, end);
            for (int axis = 0; axis < 3; ++axis) m[axis] += 0.5 * ((c >> axis) & 1);
        }
        return m;
    };
    for (int c = 1; c < 255; ++c) {
        for (const Loop& loop : cube[c]) {
            std::array<double, 3> normal{};
            for (size_t n = 0; n < loop.size(); ++n) {
                const auto a = midpoint(loop[n]);
                const auto b = midpoint(loop[(n + 1) % loop.size()]);
                // Newell's formula gives twice the area vector of the polygon through the edge
                // midpoints.
                normal[0] += (a[1] - b[1]) * (a[2] + b[2]);
                normal[1] += (a[2] - b[2]) * (a[0] + b[0]);
                normal[2] += (a[0] - b[0]) * (a[1] + b[1]);
            }
            double outward = 0;
            for (int e : loop) {
                const int first = isosurface::edgeCorner(e, 0);
                // Edge e runs along axis e / 4 from corner edgeCorner(e, 0) to edgeCorner(e, 1).
                // When the first end is inside, the edge points from inside to outside along
                // +axis.
                const double sign = cornerInside(c, first) ? 1.0 : -1.0;  // edge runs inside -> outside
                outward += sign * normal[e / 4];
            }
            EXPECT_GT(outward, 0) << "configuration " << c;
        }
    }
}

TEST(CaseTables, ResolvedCubeLoops) {
    const isosurface::ResolvedCubeLoops resolved = isosurface::buildResolvedCubeLoops();
    ASSERT_EQ(resolved.entries.size(), static_cast<size_t>(isosurface::kResolvedEntryCount));
    ASSERT_EQ(resolved.index.size(), static_cast<size_t>(isosurface::kFullCaseCount));
    const std::vector<LoopList> cube = isosurface::buildCubeLoops();
    const std::array<isosurface::SquareRow, 16> squares = isosurface::buildSquareSegments();
    std::array<int, 7> byAmbiguousFaces{};
    for (int c = 0; c < 256; ++c) {
        int ambiguous = 0;
        for (int f = 0; f < 6; ++f) {
            int square = 0;
            for (int s = 0; s < 4; ++s) square |= cornerInside(c, isosurface::squareCornerToCubeCorner(f, s)) << s;
            // A face is ambiguous when its four corners form a two-segment square.
            ambiguous += squares[square][0] == 2;
        }
        ++byAmbiguousFaces[ambiguous];
        std::set<int> entries;
        for (int bits = 0; bits < 64; ++bits) {
            // The six face bits sit above the eight corner bits, so 64 × 256 indices cover every
            // combination.
            const int entry = resolved.index[(bits << 8) + c];
            ASSERT_GE(entry, 0);
            ASSERT_LT(entry, isosurface::kResolvedEntryCount);
            entries.insert(entry);
            expectWellFormedEntry(resolved.entries[entry], c, 4, 12);
        }
        // Only the bits of ambiguous faces change the entry, and each of them doubles the number
        // of distinct entries.
        EXPECT_EQ(entries.size(), size_t{1} << ambiguous) << c;
        // Without an ambiguous face the face bits change nothing.
        if (ambiguous == 0) {
            EXPECT_EQ(canonicalLoops(resolved.entries[*entries.begin()]), canonicalLoops(cube[c]));
        }
    }
    // These 256 configurations split by number of ambiguous faces; none has four or five, and two
    // have all six.
    EXPECT_EQ(byAmbiguousFaces, (std::array<int, 7>{136, 72, 30, 16, 0, 0, 2}));
    EXPECT_TRUE(resolved.entries[resolved.index[0]].empty());
    EXPECT_TRUE(resolved.entries[resolved.index[isosurface::kFullCaseCount - 1]].empty());
    // Corners 0, 3, 5 and 6 inside: every face ambiguous.
    EXPECT_EQ(
        resolved.entries[resolved.index[(63 << 8) + 105]], (LoopList{{4, 10, 1}, {3, 7, 11}, {0, 5, 9}, {2, 6, 8}}));
    // Configuration 105 has corners 0, 3, 5 and 6 inside. With every face bit clear, the loops are
    // triangles around those inside corners, such as {6, 10, 3} around corner 6. With all face
    // bits set, as above, they cut off the outside corners instead.
    EXPECT_EQ(resolved.entries[resolved.index[105]], (LoopList{{6, 10, 3}, {0, 4, 8}, {1, 5, 11}, {7, 9, 2}}));
}

TEST(CaseTables, SharedTablesMatchTheBuilders) {
    const isosurface::CaseTables& tables = isosurface::caseTables();
    // caseTables returns the same object on every call.
    EXPECT_EQ(&tables, &isosurface::caseTables());
    EXPECT_EQ(tables.cubeLoops, isosurface::buildCubeLoops());
    EXPECT_EQ(tables.squareSegments, isosurface::buildSquareSegments());
    // loops(index, false) looks up the 256-entry cube table by configuration, while loops(index,
    // true) goes through the full index into the resolved entries.
    EXPECT_EQ(&tables.loops(105, false), &tables.cubeLoops[105]);
    EXPECT_EQ(
        &tables.loops((63 << 8) + 105, true), &tables.resolvedCubeLoops[tables.resolvedLoopIndex[(63 << 8) + 105]]);
}

}  // namespace
