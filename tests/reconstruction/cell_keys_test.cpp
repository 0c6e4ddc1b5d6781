/*
 * Checks the octree cell keys: Morton codes must match a bit-by-bit reference interleaving of
 * three 21-bit coordinates and decode back to them. Points of a cube must map to cell and corner
 * keys at depths 0 to 20, with points outside the cube clamped to its faces. Child keys must step
 * one depth down with doubled coordinates, and parent keys one depth up with halved coordinates.
 */
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "reconstruction/cell_keys.hpp"

namespace {

using reconstruction::CellKey;
using reconstruction::Cube;

// Bit j of x, y and z goes to bits 3j, 3j+1 and 3j+2, so 21 bits per coordinate fill 63 of the 64
// bits; x = 1, y = 0, z = 1 gives 5.
std::uint64_t interleaveBitByBit(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    std::uint64_t code = 0;
    for (int j = 0; j < 21; ++j) {
        code |= static_cast<std::uint64_t>((x >> j) & 1) << (3 * j);
        code |= static_cast<std::uint64_t>((y >> j) & 1) << (3 * j + 1);
        code |= static_cast<std::uint64_t>((z >> j) & 1) << (3 * j + 2);
    }
    return code;
}

TEST(CellKeys, MortonCodes) {
    std::mt19937 random(1);
    // The fixed seed repeats the same 1000 triples, drawn across the full range 0 to 2^21 - 1.
    std::uniform_int_distribution<std::uint32_t> coordinate(0, (1u << 21) - 1);
    for (int i = 0; i < 1000; ++i) {
        const std::uint32_t x = coordinate(random), y = coordinate(random), z = coordinate(random);
        const std::uint64_t code = reconstruction::mortonEncode(x, y, z);
        EXPECT_EQ(code, interleaveBitByBit(x, y, z));
        EXPECT_EQ(reconstruction::mortonDecode(code), (std::array<std::uint32_t, 3>{x, y, z}));
    }
    // Bit 20 of each coordinate lands at bits 60, 61 and 62, so setting it in all three gives 7 <<
    // 60.
    EXPECT_EQ(reconstruction::mortonEncode(1u << 20, 1u << 20, 1u << 20), 7ULL << 60);
}

TEST(CellKeys, CellsAndCornersOfPoints) {
    const Cube cube{Eigen::Vector3f(1, -2, 0.5f), 2.0f};  // [0, 2] x [-3, -1] x [-0.5, 1.5]
    const Eigen::Vector3f maximum(2, -1, 1.5f), minimum(0, -3, -0.5f);
    for (int depth = 0; depth <= 20; ++depth) {
        // At depth d there are 2^d cells per axis, so cell coordinates run from 0 to 2^d - 1 and
        // corner coordinates from 0 to 2^d.
        const std::int64_t cells = std::int64_t{1} << depth;
        // The maximum face lies in the last cell but rounds to the corner past it.
        EXPECT_EQ(reconstruction::keyCoordinates(reconstruction::cellKey(cube, maximum, depth)),
            (std::array<std::int64_t, 3>{cells - 1, cells - 1, cells - 1}));
        EXPECT_EQ(reconstruction::keyCoordinates(reconstruction::cornerKey(cube, maximum, depth)),
            (std::array<std::int64_t, 3>{cells, cells, cells}));
        EXPECT_EQ(reconstruction::cellKey(cube, minimum, depth).code, 0u);
        // Points outside (and not a number) clamp to the boundary cells.
        EXPECT_EQ(reconstruction::cellKey(cube, Eigen::Vector3f(9, 9, 9), depth),
            reconstruction::cellKey(cube, maximum, depth));
        const float nan = std::numeric_limits<float>::quiet_NaN();
        // NaN coordinates clamp to cell 0 on their axes, as -5 does on y, so the whole code is 0.
        EXPECT_EQ(reconstruction::cellKey(cube, Eigen::Vector3f(nan, -5, nan), depth).code, 0u);
    }
    std::mt19937 random(2);
    std::uniform_real_distribution<float> unit(0, 1);
    for (int i = 0; i < 500; ++i) {
        const Eigen::Vector3f p = minimum + 2 * Eigen::Vector3f(unit(random), unit(random), unit(random));
        const int depth = i % 21;
        const CellKey cell = reconstruction::cellKey(cube, p, depth);
        // The check allows half a cell plus a relative 1e-5 and an absolute 1e-6 for float
        // rounding.
        const double half = reconstruction::cellSize(cube, depth) / 2;
        // The cell's centre is within half a cell of the point.
        const Eigen::Vector3f centre = reconstruction::keyPosition(cube, cell, 0.5f);
        EXPECT_LE(((p - centre).cwiseAbs().maxCoeff()), half * (1 + 1e-5) + 1e-6) << depth;
        // A corner position maps back to its own key.
        const CellKey corner = reconstruction::cornerKey(cube, p, depth);
        // A corner found at depth d, placed again at depth 20, keeps the same Morton code, because
        // coordinates are stored at the finest scale.
        EXPECT_EQ(reconstruction::cornerKey(cube, reconstruction::keyPosition(cube, corner, 0.0f), depth), corner);
        EXPECT_EQ(
            reconstruction::cornerKey(cube, reconstruction::keyPosition(cube, corner, 0.0f), 20).code, corner.code);
    }
}

TEST(CellKeys, ChildrenAndParents) {
    // Children at depth 4 double the coordinates and add the child bits, bit 0 to x, bit 1 to y
    // and bit 2 to z, so child 5 is (11, 4, 15).
    const CellKey key = reconstruction::keyAt({5, 2, 7}, 3);
    for (int child = 0; child < 8; ++child) {
        const CellKey c = reconstruction::childKey(key, child);
        EXPECT_EQ(c.depth, 4);
        EXPECT_EQ(reconstruction::keyCoordinates(c),
            (std::array<std::int64_t, 3>{10 + (child & 1), 4 + ((child >> 1) & 1), 14 + (child >> 2)}));
        EXPECT_EQ(reconstruction::parentKey(c), key);
    }
    // The parent of any depth-1 key is the root, which is the default CellKey.
    EXPECT_EQ(reconstruction::parentKey(reconstruction::keyAt({1, 0, 1}, 1)), CellKey{});
    const CellKey deepest = reconstruction::keyAt({(1 << 20) - 1, 0, 12345}, 20);
    EXPECT_EQ(reconstruction::keyCoordinates(deepest), (std::array<std::int64_t, 3>{(1 << 20) - 1, 0, 12345}));
    // The parent halves each coordinate, rounding down: 12345 gives 6172, and 2^20 - 1 gives 2^19
    // - 1.
    EXPECT_EQ(reconstruction::keyCoordinates(reconstruction::parentKey(deepest)),
        (std::array<std::int64_t, 3>{(1 << 19) - 1, 0, 6172}));
}

}  // namespace
