// Numbering of the cube's corners, edges and faces shared by the iso-surface
// octree and its extraction, and the case tables that turn a corner (and
// face-centre) classification into closed loops of cube edges.
//
// Numbering:
// - corner c = x + 2y + 4z, x, y, z in {0, 1}; an octree child index is the
//   corner it occupies;
// - edge e = 4o + a + 2b: o its direction (0 x, 1 y, 2 z), a and b its
//   coordinates on the two other axes in increasing axis order; its first
//   corner has coordinate 0 along o. Edges 0-3 join corners (0,1) (2,3) (4,5)
//   (6,7), edges 4-7 (0,2) (1,3) (4,6) (5,7), edges 8-11 (0,4) (1,5) (2,6) (3,7);
// - face f = 2 dir + off, the face where coordinate dir equals off; a face is
//   odd when off = 1;
// - square corner s = u + 2v; square edges, one counter-clockwise turn:
//   0 (0, 1), 1 (1, 3), 2 (3, 2), 3 (2, 0);
// - square corner (u, v) of face f is the cube corner (off, u, v) on faces 0
//   and 1, (u, off, 1 - v) on faces 2 and 3, (u, v, off) on faces 4 and 5.
//
// A configuration has bit k set when corner k is inside (value below the iso
// value). A case index is the cube configuration in bits 0-7 plus the
// inside-bit of the centre of face f in bit 8 + f (14 bits in all).
//
// The tables are derived from the marching-squares cases of the six faces,
// so every case yields closed loops (polygons), not triangles. On an
// ambiguous face (two diagonally opposite corners inside) the face-centre bit
// decides: the two inside corners share a region exactly when the centre is
// inside.
#ifndef QUORVANE_ISOSURFACE_CASE_TABLES_HPP
#define QUORVANE_ISOSURFACE_CASE_TABLES_HPP

#include <array>
#include <cstdint>
#include <vector>

namespace isosurface {

// A loop of cube edge indices, one polygon of the surface inside a cube.
using Loop = std::vector<int>;
using LoopList = std::vector<Loop>;
// A directed segment between two edges (cube edges or square edges).
using Segment = std::array<int, 2>;
// A square case: the segment count (0, 1 or 2), then two (first, second)
// square-edge pairs; pairs beyond the count hold 0.
using SquareRow = std::array<int, 5>;

// Number of entries of the resolved table (cases with face-centre bits).
constexpr int kResolvedEntryCount = 656;
// Full case indices: 8 corner bits and 6 face-centre bits.
constexpr int kFullCaseCount = 1 << 14;

// Corner `end` (0 first, 1 second) of cube edge `edge`.
int edgeCorner(int edge, int end);
// True when the two corners of `edge` differ in bits 0 to 7 of `caseIndex`.
bool edgeCrossed(int caseIndex, int edge);
// The two faces adjacent to an edge: x-edge (2 + a, 4 + b), y-edge (a, 4 + b),
// z-edge (a, 2 + b).
std::array<int, 2> edgeFaces(int edge);
// The same geometric edge as seen from the cube across `face`.
int mirrorEdge(int edge, int face);
// The cube corner at square corner `squareCorner` of `face`.
int squareCornerToCubeCorner(int face, int squareCorner);
// The cube edge that carries square edge `squareEdge` of `face`.
int squareEdgeToCubeEdge(int face, int squareEdge);

// Chains directed segments (each index in exactly two segments) into loops;
// the segments' direction is not required to agree.
LoopList chainLoops(std::vector<Segment> segments);

// The directed cube segments of a configuration: the square segments of
// faces 0 to 5, each written (E(q1), E(q2)) on an odd face and reversed on an
// even one. With `resolved`, face f uses the resolved square row of its
// configuration with bit f of `faceBits` as its centre bit.
std::vector<Segment> cubeSegments(int configuration, int faceBits, bool resolved);

// The table builders: each computes its table from the marching-squares cases.
std::array<SquareRow, 16> buildSquareSegments();
// Row r + 16 b: square configuration r with face-centre inside-bit b.
std::array<SquareRow, 32> buildResolvedSquareSegments();
// 256 entries indexed by cube configuration.
std::vector<LoopList> buildCubeLoops();

struct ResolvedCubeLoops {
    std::vector<std::int32_t> index;  // kFullCaseCount entry numbers, by full case index
    std::vector<LoopList> entries;    // kResolvedEntryCount entries
};
ResolvedCubeLoops buildResolvedCubeLoops();

// Every table, built once.
struct CaseTables {
    std::array<SquareRow, 16> squareSegments;
    std::array<SquareRow, 32> resolvedSquareSegments;
    std::vector<LoopList> cubeLoops;
    std::vector<std::int32_t> resolvedLoopIndex;
    std::vector<LoopList> resolvedCubeLoops;

    // The loops of a case index: with `full` the resolved entry of the 14-bit
    // index, otherwise the plain entry of its corner bits.
    const LoopList& loops(int caseIndex, bool full) const;
};

// The tables, built on the first call (thread-safe) and never changed after.
const CaseTables& caseTables();

}  // namespace isosurface

#endif
