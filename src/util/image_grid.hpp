// Spatial index of item ids over an image.
//
// Items are dropped into at most 20 x 20 cells; a query returns the ids of the
// (up to) four cells that meet at the grid corner nearest to a point. Cycle:
// reset, add (any number), finalize, query (any number). Containers keep their
// capacity across cycles, and a reset with an unchanged layout keeps the
// corner table.
#ifndef QUORVANE_UTIL_IMAGE_GRID_HPP
#define QUORVANE_UTIL_IMAGE_GRID_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace util {

class ImageGrid {
public:
    static constexpr int kMaxCells = 20;

    // New layout for a width x height image with square cells of side
    // min(width, height) * cellFraction (at most kMaxCells per axis); all cells
    // empty.
    void reset(int width, int height, float cellFraction);

    // Appends `id` to the cell containing (x, y) and returns the cell index
    // (row * cellsX + column). Throws std::out_of_range for a point outside
    // [0, width) x [0, height) (NaN included).
    std::size_t add(float x, float y, std::uint64_t id);

    // Builds the flat id array; runs after the last add and before queries.
    void finalize();

    // Replaces `out` by the ids of the cells around the grid corner nearest to
    // (x, y), cells in the order up-left, down-left, up-right, down-right.
    // Throws std::out_of_range when that corner lies outside the grid.
    void query(float x, float y, std::vector<std::uint64_t>& out) const;

    // Number of ids in the flat array.
    std::size_t size() const { return flatIds_.size(); }

    int cellsX() const { return cellsX_; }
    int cellsY() const { return cellsY_; }

private:
    std::vector<std::size_t> cellOffsets_;
    std::vector<std::uint64_t> flatIds_;
    int width_ = 0;
    int height_ = 0;
    int cellsX_ = 0;
    int cellsY_ = 0;
    // Per corner, the indices of its four adjacent cells (-1 where none).
    std::vector<std::array<int, 4>> corners_;
    std::vector<std::vector<std::uint64_t>> cells_;
};

}  // namespace util

#endif
