// The cube and key scheme every octree structure of the reconstruction shares.
//
// A position inside the cube (centre Q, edge length S) has the unit
// coordinates u = (p - (Q - S/2)) / S, each clamped to [0, 1]. The grid has
// 2^20 steps per edge. A cell of depth d (0 to 20) is named by the grid
// coordinates of its minimum corner, multiples of 2^(20 - d), with d; a grid
// corner is named the same way at depth 20 (its coordinates may reach 2^20).
// The Morton code of three coordinates puts bit j of x at bit 3j, of y at
// 3j + 1 and of z at 3j + 2 (21 bits each, 63 in all).
#ifndef QUORVANE_RECONSTRUCTION_CELL_KEYS_HPP
#define QUORVANE_RECONSTRUCTION_CELL_KEYS_HPP

#include <array>
#include <cstdint>

#include <absl/hash/hash.h>
#include <Eigen/Core>

namespace reconstruction {

// Depth of the full-resolution grid.
constexpr int kGridDepth = 20;

struct Cube {
    Eigen::Vector3f centre = Eigen::Vector3f::Zero();
    float size = 1.0f;  // edge length
};

// A cell (or, at depth 20, a grid corner): Morton code of its minimum corner
// on the full grid, and its depth.
struct CellKey {
    std::uint64_t code = 0;
    std::int32_t depth = 0;

    bool operator==(const CellKey& other) const { return code == other.code && depth == other.depth; }
    bool operator!=(const CellKey& other) const { return !(*this == other); }
    template <typename H>
    friend H AbslHashValue(H hash, const CellKey& key) {
        return H::combine(std::move(hash), key.code, key.depth);
    }
};

std::uint64_t mortonEncode(std::uint32_t x, std::uint32_t y, std::uint32_t z);
std::array<std::uint32_t, 3> mortonDecode(std::uint64_t code);

// The depth-d cell holding p: coordinates floor(2^d u), at most 2^d - 1.
CellKey cellKey(const Cube& cube, const Eigen::Vector3f& p, int depth);
// The depth-d grid corner nearest to p: coordinates floor(2^d u + 0.5), up to
// 2^d.
CellKey cornerKey(const Cube& cube, const Eigen::Vector3f& p, int depth);
// S ((k >> (20 - d)) + offset) / 2^d + (Q - S/2) per axis: the minimum corner
// with offset 0, the centre with 0.5.
Eigen::Vector3f keyPosition(const Cube& cube, const CellKey& key, float offset);
// Edge length of a depth-d cell.
double cellSize(const Cube& cube, int depth);

// Child i (x from bit 0, y bit 1, z bit 2) of a cell below depth 20.
CellKey childKey(const CellKey& key, int child);
// The parent of a cell of depth 1 or more.
CellKey parentKey(const CellKey& key);
// The grid coordinates of a key at its own depth (coordinates >> (20 - d)).
std::array<std::int64_t, 3> keyCoordinates(const CellKey& key);
// The key of grid coordinates given at depth d.
CellKey keyAt(const std::array<std::int64_t, 3>& coordinates, int depth);

// The cells of depth d that have the grid corner with coordinates `corner` at
// that depth (per axis the corner's coordinate or the one before, inside
// [0, 2^d)): up to eight, written to `cells`; returns their count.
int cellsAroundCorner(const std::array<std::int64_t, 3>& corner, int depth, std::array<CellKey, 8>& cells);

}  // namespace reconstruction

#endif
