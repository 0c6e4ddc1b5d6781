/*
 * Builds lookup tables of isosurface loops for every cube configuration, where bit c marks corner
 * c (x + 2y + 4z) as inside and edges are numbered 4·direction plus the coordinates on the two
 * other axes. Each face is treated as a square. Its inside corners give a square configuration
 * whose segments pair entry edges with exit edges; the segments are mapped to cube edges and
 * chained into closed loops. Faces with two segments are ambiguous. In the resolved tables, a
 * per-face centre bit above bit 8 of the case index picks the pairing. caseTables builds all of
 * this once, and loops() reads it back.
 */
#include "isosurface/case_tables.hpp"

#include <algorithm>

namespace isosurface {
namespace {

// The two axes other than `axis`, in increasing order.
std::array<int, 2> otherAxes(int axis) {
    // Row `axis` lists the remaining axes, so `axis` must be 0, 1 or 2.
    static constexpr int kOther[3][2] = {{1, 2}, {0, 2}, {0, 1}};
    return {kOther[axis][0], kOther[axis][1]};
}

// For example, (1, 0, 1) gives corner 5.
int cornerIndex(const std::array<int, 3>& xyz) { return xyz[0] + 2 * xyz[1] + 4 * xyz[2]; }

// Square edges from their first to their second corner.
constexpr int kSquareEdgeCorners[4][2] = {{0, 1}, {1, 3}, {3, 2}, {2, 0}};

bool inside(int configuration, int corner) { return (configuration >> corner) & 1; }

// The square configuration of `face` in a cube configuration.
int squareConfiguration(int configuration, int face) {
    // Bit s of the result is the inside-bit of the cube corner that square corner s maps to on
    // this face.
    int square = 0;
    for (int s = 0; s < 4; ++s) {
        if (inside(configuration, squareCornerToCubeCorner(face, s))) square |= 1 << s;
    }
    return square;
}

void appendSegment(SquareRow& row, int first, int second) {
    // row[0] counts the segments; segment k occupies slots 1 + 2k and 2 + 2k.
    const int k = row[0]++;
    row[1 + 2 * k] = first;
    row[2 + 2 * k] = second;
}

// The segments of a square configuration: the k-th entry edge (first corner
// outside, second inside) paired with the k-th exit edge, in edge order.
SquareRow squareRow(int configuration) {
    // Corner 0 alone (configuration 1) gives entry edge 3 and exit edge 0. Corners 0 and 3
    // (configuration 9) give entries 1, 3 and exits 0, 2, so the segments are (1, 0) and (3, 2).
    std::vector<int> entries, exits;
    for (int q = 0; q < 4; ++q) {
        const bool first = inside(configuration, kSquareEdgeCorners[q][0]);
        const bool second = inside(configuration, kSquareEdgeCorners[q][1]);
        if (!first && second) entries.push_back(q);
        if (first && !second) exits.push_back(q);
    }
    SquareRow row{};
    // Around the closed square, in-to-out and out-to-in changes are equal in number, so the
    // minimum pairs every edge.
    for (size_t k = 0; k < std::min(entries.size(), exits.size()); ++k) appendSegment(row, entries[k], exits[k]);
    return row;
}

// The square corner shared by two square edges.
int sharedSquareCorner(int edgeA, int edgeB) {
    for (int a : kSquareEdgeCorners[edgeA]) {
        for (int b : kSquareEdgeCorners[edgeB]) {
            if (a == b) return a;
        }
    }
    // Opposite edges share no corner.
    return -1;
}

CaseTables makeCaseTables() {
    CaseTables tables;
    tables.squareSegments = buildSquareSegments();
    tables.resolvedSquareSegments = buildResolvedSquareSegments();
    tables.cubeLoops = buildCubeLoops();
    ResolvedCubeLoops resolved = buildResolvedCubeLoops();
    tables.resolvedLoopIndex = std::move(resolved.index);
    tables.resolvedCubeLoops = std::move(resolved.entries);
    return tables;
}

}  // namespace

// Edge 5 runs along y with x = 1 and z = 0, so end 0 is corner 1 and end 1 is corner 3.
int edgeCorner(int edge, int end) {
    const int direction = edge / 4;
    const std::array<int, 2> axes = otherAxes(direction);
    std::array<int, 3> xyz{};
    xyz[direction] = end;
    xyz[axes[0]] = edge & 1;
    xyz[axes[1]] = (edge >> 1) & 1;
    return cornerIndex(xyz);
}

bool edgeCrossed(int caseIndex, int edge) {
    return inside(caseIndex, edgeCorner(edge, 0)) != inside(caseIndex, edgeCorner(edge, 1));
}

// Faces are numbered 2·axis + side. For example, edge 5 lies on faces 1 (x = 1) and 4 (z = 0).
std::array<int, 2> edgeFaces(int edge) {
    const std::array<int, 2> axes = otherAxes(edge / 4);
    return {2 * axes[0] + (edge & 1), 2 * axes[1] + ((edge >> 1) & 1)};
}

int mirrorEdge(int edge, int face) {
    const int axis = face / 2;
    const int direction = edge / 4;
    if (axis == direction) return edge;
    // Bit 0 of an edge holds its first other axis and bit 1 its second, so the bit of the face's
    // axis is flipped.
    return otherAxes(direction)[0] == axis ? edge ^ 1 : edge ^ 2;
}

int squareCornerToCubeCorner(int face, int squareCorner) {
    const int off = face & 1;
    const int u = squareCorner & 1;
    const int v = squareCorner >> 1;
    switch (face / 2) {
        case 0: return cornerIndex({off, u, v});
        // On y faces the v coordinate is flipped. For example, face 3, square corner 2 gives cube
        // corner 2.
        case 1: return cornerIndex({u, off, 1 - v});
        default: return cornerIndex({u, v, off});
    }
}

int squareEdgeToCubeEdge(int face, int squareEdge) {
    const int c1 = squareCornerToCubeCorner(face, kSquareEdgeCorners[squareEdge][0]);
    const int c2 = squareCornerToCubeCorner(face, kSquareEdgeCorners[squareEdge][1]);
    const int differing = c1 ^ c2;  // one bit: the edge's direction
    const int direction = differing == 1 ? 0 : differing == 2 ? 1 : 2;
    const std::array<int, 2> axes = otherAxes(direction);
    // The edge is numbered from c1's coordinates on the two axes it does not run along.
    return 4 * direction + ((c1 >> axes[0]) & 1) + 2 * ((c1 >> axes[1]) & 1);
}

// Repeatedly takes a segment and follows shared edges, in either orientation, appending each point
// reached. The closing point is the loop's start and is not repeated: (a, b), (b, c), (c, a) gives
// the loop a, b, c.
LoopList chainLoops(std::vector<Segment> segments) {
    LoopList loops;
    while (!segments.empty()) {
        const Segment first = segments[0];
        segments[0] = segments.back();
        segments.pop_back();
        Loop loop{first[0]};
        int current = first[1];
        bool matched = true;
        while (matched) {
            matched = false;
            for (size_t i = segments.size(); i-- > 0;) {
                if (segments[i][0] != current && segments[i][1] != current) continue;
                loop.push_back(current);
                current = segments[i][0] == current ? segments[i][1] : segments[i][0];
                segments[i] = segments.back();
                segments.pop_back();
                matched = true;
                break;
            }
        }
        loops.push_back(std::move(loop));
    }
    return loops;
}

std::array<SquareRow, 16> buildSquareSegments() {
    std::array<SquareRow, 16> rows{};
    for (int configuration = 0; configuration < 16; ++configuration) rows[configuration] = squareRow(configuration);
    return rows;
}

std::array<SquareRow, 32> buildResolvedSquareSegments() {
    const std::array<SquareRow, 16> plain = buildSquareSegments();
    std::array<SquareRow, 32> rows{};
    for (int r = 0; r < 32; ++r) rows[r] = plain[r % 16];
    for (int configuration = 0; configuration < 16; ++configuration) {
        const SquareRow& row = plain[configuration];
        if (row[0] != 2) continue;
        // The other pairing goes to the row whose centre bit equals the
        // inside-bit of the corner that segment 0's two edges share.
        const int shared = sharedSquareCorner(row[1], row[2]);
        SquareRow alternative{};
        appendSegment(alternative, row[1], row[4]);
        appendSegment(alternative, row[3], row[2]);
        // Configuration 9: edges 1 and 0 share corner 1, which is outside. So rows[9] becomes (1,
        // 2), (3, 0) and rows[25] keeps (1, 0), (3, 2).
        rows[configuration + 16 * (inside(configuration, shared) ? 1 : 0)] = alternative;
    }
    return rows;
}

std::vector<Segment> cubeSegments(int configuration, int faceBits, bool resolved) {
    static const std::array<SquareRow, 16> plain = buildSquareSegments();
    static const std::array<SquareRow, 32> resolvedRows = buildResolvedSquareSegments();
    std::vector<Segment> segments;
    for (int face = 0; face < 6; ++face) {
        const int square = squareConfiguration(configuration, face);
        // The face's centre bit in `faceBits` selects the half of the resolved rows.
        const SquareRow& row = resolved ? resolvedRows[square + 16 * ((faceBits >> face) & 1)] : plain[square];
        for (int k = 0; k < row[0]; ++k) {
            const int e1 = squareEdgeToCubeEdge(face, row[1 + 2 * k]);
            const int e2 = squareEdgeToCubeEdge(face, row[2 + 2 * k]);
            // Segments keep their listed direction on faces at side 1 and are reversed on side 0.
            segments.push_back(face & 1 ? Segment{e1, e2} : Segment{e2, e1});
        }
    }
    return segments;
}

std::vector<LoopList> buildCubeLoops() {
    std::vector<LoopList> loops(256);
    for (int configuration = 0; configuration < 256; ++configuration) {
        loops[configuration] = chainLoops(cubeSegments(configuration, 0, false));
    }
    return loops;
}

ResolvedCubeLoops buildResolvedCubeLoops() {
    const std::array<SquareRow, 16> plain = buildSquareSegments();
    ResolvedCubeLoops table;
    table.index.assign(kFullCaseCount, -1);
    table.entries.reserve(kResolvedEntryCount);
    for (int configuration = 0; configuration < 256; ++configuration) {
        std::vector<int> ambiguous, others;
        for (int face = 0; face < 6; ++face) {
            (plain[squareConfiguration(configuration, face)][0] == 2 ? ambiguous : others).push_back(face);
        }
        // One entry is made per choice of centre bits on the ambiguous faces. For example, one
        // ambiguous face gives two entries.
        for (int m = 0; m < (1 << ambiguous.size()); ++m) {
            int faceBits = 0;
            for (size_t k = 0; k < ambiguous.size(); ++k) {
                if ((m >> k) & 1) faceBits |= 1 << ambiguous[k];
            }
            const auto entry = static_cast<std::int32_t>(table.entries.size());
            table.entries.push_back(chainLoops(cubeSegments(configuration, faceBits, true)));
            // The centre bits of unambiguous faces change nothing.
            for (int g = 0; g < (1 << others.size()); ++g) {
                int bits = faceBits;
                for (size_t j = 0; j < others.size(); ++j) {
                    if ((g >> j) & 1) bits |= 1 << others[j];
                }
                table.index[(bits << 8) + configuration] = entry;
            }
        }
    }
    return table;
}

const LoopList& CaseTables::loops(int caseIndex, bool full) const {
    // Without `full`, only the low 8 bits count, so face bits are ignored.
    if (full) return resolvedCubeLoops[static_cast<size_t>(resolvedLoopIndex[caseIndex & (kFullCaseCount - 1)])];
    return cubeLoops[caseIndex & 255];
}

const CaseTables& caseTables() {
    // The tables are built on the first call and shared afterwards.
    static const CaseTables tables = makeCaseTables();
    return tables;
}

}  // namespace isosurface
