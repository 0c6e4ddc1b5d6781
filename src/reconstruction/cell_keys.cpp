/*
 * Implements the Morton keys of the octree grid. A point is clamped into the cube, scaled to a
 * depth's grid and floored (cells) or rounded (corners). The result is shifted up to full
 * resolution and interleaved into one code. Decoding reverses the interleave. The child, parent,
 * coordinate and neighbour helpers all work on full-grid coordinates, shifting by 20 minus the
 * depth, so a cell and its first child share one code and differ only in depth.
 */
#include "reconstruction/cell_keys.hpp"

#include <algorithm>
#include <cmath>

namespace reconstruction {
namespace {

// The low 21 bits of a spread to every third bit.
std::uint64_t spread(std::uint32_t a) {
    // Example: spread(3) sets bits 0 and 3, giving 9. Bits of a above bit 20 are dropped first, so
    // each axis takes 21 bits of the code.
    std::uint64_t x = a & 0x1fffffu;
    x = (x | x << 32) & 0x1f00000000ffffULL;
    x = (x | x << 16) & 0x1f0000ff0000ffULL;
    x = (x | x << 8) & 0x100f00f00f00f00fULL;
    x = (x | x << 4) & 0x10c30c30c30c30c3ULL;
    x = (x | x << 2) & 0x1249249249249249ULL;
    return x;
}

// Inverse of spread: it keeps every third bit from bit 0 and packs them together, so
// compact(spread(a)) is the low 21 bits of a. mortonDecode shifts the code by 1 and 2 to reach y
// and z.
std::uint32_t compact(std::uint64_t x) {
    x &= 0x1249249249249249ULL;
    x = (x ^ (x >> 2)) & 0x10c30c30c30c30c3ULL;
    x = (x ^ (x >> 4)) & 0x100f00f00f00f00fULL;
    x = (x ^ (x >> 8)) & 0x1f0000ff0000ffULL;
    x = (x ^ (x >> 16)) & 0x1f00000000ffffULL;
    x = (x ^ (x >> 32)) & 0x1fffffULL;
    return static_cast<std::uint32_t>(x);
}

// Unit coordinate of p on one axis, clamped to [0, 1]; NaN gives 0.
float unitCoordinate(const Cube& cube, const Eigen::Vector3f& p, int axis) {
    // Example: centre 0, size 2 and p = 0.3 give u = (0.3 + 1) / 2 = 0.65; points outside the cube
    // land on its faces.
    const float u = (p[axis] - (cube.centre[axis] - cube.size * 0.5f)) / cube.size;
    return u > 0.0f ? (u < 1.0f ? u : 1.0f) : 0.0f;
}

CellKey gridKey(const Cube& cube, const Eigen::Vector3f& p, int depth, bool corner) {
    // depth is taken as 0 to 20: the scale 2^d is formed in 64 bits, and coordinates are shifted
    // by 20 - d to full resolution.
    const float scale = static_cast<float>(std::int64_t{1} << depth);
    const std::uint32_t last = (std::uint32_t{1} << depth) - 1;
    std::uint32_t c[3];
    for (int axis = 0; axis < 3; ++axis) {
        const float scaled = scale * unitCoordinate(cube, p, axis);
        // Continuing u = 0.65 at depth 2: scaled is 2.6, giving cell 2 and corner floor(3.1) = 3.
        // Only cells are capped at last (2^d - 1), because u = 1 gives 2^d, one past the last cell
        // but a valid corner.
        const auto k = static_cast<std::uint32_t>(std::floor(corner ? scaled + 0.5f : scaled));
        // The shift places the depth-d coordinate on the full grid: cell 2 at depth 2 becomes 2 <<
        // 18. A corner of 2^20 still fits the 21 bits spread keeps.
        c[axis] = (corner ? k : std::min(k, last)) << (kGridDepth - depth);
    }
    return {mortonEncode(c[0], c[1], c[2]), depth};
}

}  // namespace

std::uint64_t mortonEncode(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    // Example: mortonEncode(1, 1, 1) = 7 and mortonEncode(0, 0, 1) = 4.
    return spread(x) | spread(y) << 1 | spread(z) << 2;
}

std::array<std::uint32_t, 3> mortonDecode(std::uint64_t code) {
    return {compact(code), compact(code >> 1), compact(code >> 2)};
}

CellKey cellKey(const Cube& cube, const Eigen::Vector3f& p, int depth) { return gridKey(cube, p, depth, false); }

CellKey cornerKey(const Cube& cube, const Eigen::Vector3f& p, int depth) { return gridKey(cube, p, depth, true); }

Eigen::Vector3f keyPosition(const Cube& cube, const CellKey& key, float offset) {
    const std::array<std::uint32_t, 3> c = mortonDecode(key.code);
    const double cells = static_cast<double>(std::int64_t{1} << key.depth);
    Eigen::Vector3f position;
    for (int axis = 0; axis < 3; ++axis) {
        // Coordinates are brought back to the key's own depth before scaling. The arithmetic runs
        // in double and is rounded to float only at the end.
        const double k = static_cast<double>(c[axis] >> (kGridDepth - key.depth));
        position[axis] = static_cast<float>(static_cast<double>(cube.size) * (k + offset) / cells +
            (static_cast<double>(cube.centre[axis]) - 0.5 * static_cast<double>(cube.size)));
    }
    return position;
}

double cellSize(const Cube& cube, int depth) {
    return static_cast<double>(cube.size) / static_cast<double>(std::int64_t{1} << depth);
}

CellKey childKey(const CellKey& key, int child) {
    // Bit j of an axis sits at code bit 3j + axis, so the child selector lands on grid bit 19 -
    // depth. That bit is still zero in a depth-d cell's minimum corner. Child 0 keeps the code and
    // only adds one to the depth.
    return {key.code | static_cast<std::uint64_t>(child) << (3 * (kGridDepth - 1 - key.depth)), key.depth + 1};
}

CellKey parentKey(const CellKey& key) {
    const int depth = key.depth - 1;
    // Clears the low 3 (20 - parent depth) code bits, which zeroes the grid bits that chose the
    // child. Example: a depth-20 key loses its lowest 3 bits.
    const std::uint64_t low = (std::uint64_t{1} << (3 * (kGridDepth - depth))) - 1;
    return {key.code & ~low, depth};
}

std::array<std::int64_t, 3> keyCoordinates(const CellKey& key) {
    const std::array<std::uint32_t, 3> c = mortonDecode(key.code);
    const int shift = kGridDepth - key.depth;
    return {c[0] >> shift, c[1] >> shift, c[2] >> shift};
}

CellKey keyAt(const std::array<std::int64_t, 3>& coordinates, int depth) {
    const int shift = kGridDepth - depth;
    // Coordinates are expected in 0 to 2^d so the shifted values fit 21 bits per axis;
    // keyAt(keyCoordinates(k), k.depth) gives back any cell key k.
    return {
        mortonEncode(static_cast<std::uint32_t>(coordinates[0] << shift),
            static_cast<std::uint32_t>(coordinates[1] << shift), static_cast<std::uint32_t>(coordinates[2] << shift)),
        depth};
}

int cellsAroundCorner(const std::array<std::int64_t, 3>& corner, int depth, std::array<CellKey, 8>& cells) {
    const std::int64_t count = std::int64_t{1} << depth;
    int n = 0;
    for (int i = 0; i < 8; ++i) {
        std::array<std::int64_t, 3> c;
        bool inside = true;
        for (int axis = 0; axis < 3; ++axis) {
            // Bit `axis` of i picks, per axis, the corner coordinate (bit set) or the one before
            // it. Example: corner (0, 0, 0) leaves only i = 7 inside, one cell, while an interior
            // corner yields all eight.
            c[axis] = corner[axis] - 1 + ((i >> axis) & 1);
            inside = inside && c[axis] >= 0 && c[axis] < count;
        }
        // Cells are packed from index 0 in order of i, so only the first n entries of cells are
        // written.
        if (inside) cells[n++] = keyAt(c, depth);
    }
    return n;
}

}  // namespace reconstruction
