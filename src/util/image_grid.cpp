#include "util/image_grid.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace util {

namespace {

// min(kMaxCells, trunc(side / cellSize) + 1). A zero or negative cell size
// (empty image, fraction 0 or below) makes the quotient infinite, NaN or
// negative, whose conversion to int would be undefined: an infinite quotient
// takes the cap, the others one cell.
int cellsAlong(int side, float cellSize) {
    const float quotient = static_cast<float>(side) / cellSize;
    if (!(quotient >= 0.0f)) return 1;
    return std::min(
        ImageGrid::kMaxCells, static_cast<int>(std::min(quotient, static_cast<float>(ImageGrid::kMaxCells))) + 1);
}

}  // namespace

void ImageGrid::reset(int width, int height, float cellFraction) {
    const float cellSize = static_cast<float>(std::min(width, height)) * cellFraction;
    const int cellsX = cellsAlong(width, cellSize);
    const int cellsY = cellsAlong(height, cellSize);
    const std::size_t cellCount = static_cast<std::size_t>(cellsX) * static_cast<std::size_t>(cellsY);
    cells_.resize(cellCount);
    for (auto& cell : cells_) cell.clear();
    cellOffsets_.resize(cellCount, 0);

    if (width == width_ && height == height_ && cellsX == cellsX_ && cellsY == cellsY_) return;
    width_ = width;
    height_ = height;
    cellsX_ = cellsX;
    cellsY_ = cellsY;
    // Corner (i, j) touches cells (i-1, j-1), (i, j-1), (i-1, j), (i, j).
    auto cellAt = [&](int row, int column) {
        if (row < 0 || row >= cellsY || column < 0 || column >= cellsX) return -1;
        return row * cellsX + column;
    };
    corners_.clear();
    for (int i = 0; i <= cellsY; ++i) {
        for (int j = 0; j <= cellsX; ++j) {
            corners_.push_back({cellAt(i - 1, j - 1), cellAt(i, j - 1), cellAt(i - 1, j), cellAt(i, j)});
        }
    }
}

std::size_t ImageGrid::add(float x, float y, std::uint64_t id) {
    // The range test comes first: a negative or too large coordinate would
    // otherwise truncate into a neighbouring row or a cell of the wrong row.
    if (!(x >= 0.0f && y >= 0.0f && x < static_cast<float>(width_) && y < static_cast<float>(height_)))
        throw std::out_of_range("ImageGrid::add: point outside the image");
    const auto clampIndex = [](float scaled, int count) {
        // A coordinate just below the image side can round up to `count`.
        return std::min(static_cast<std::size_t>(scaled), static_cast<std::size_t>(count - 1));
    };
    const std::size_t row = clampIndex(y / static_cast<float>(height_) * static_cast<float>(cellsY_), cellsY_);
    const std::size_t column = clampIndex(x / static_cast<float>(width_) * static_cast<float>(cellsX_), cellsX_);
    const std::size_t cell = row * static_cast<std::size_t>(cellsX_) + column;
    cells_.at(cell).push_back(id);
    return cell;
}

void ImageGrid::finalize() {
    flatIds_.clear();
    for (std::size_t c = 0; c < cells_.size(); ++c) {
        cellOffsets_[c] = flatIds_.size();
        flatIds_.insert(flatIds_.end(), cells_[c].begin(), cells_[c].end());
    }
}

void ImageGrid::query(float x, float y, std::vector<std::uint64_t>& out) const {
    // Quotient and product in single precision, the rounding half in double.
    const double rowScaled = static_cast<double>(y / static_cast<float>(height_) * static_cast<float>(cellsY_)) + 0.5;
    const double columnScaled = static_cast<double>(x / static_cast<float>(width_) * static_cast<float>(cellsX_)) + 0.5;
    // Truncation towards zero: values in (-1, 0) still name corner 0. A
    // column past the last corner would alias a corner of the next row.
    if (!(rowScaled > -1.0 && rowScaled < cellsY_ + 1.0 && columnScaled > -1.0 && columnScaled < cellsX_ + 1.0))
        throw std::out_of_range("ImageGrid::query: point outside the grid");
    const std::size_t corner =
        static_cast<std::size_t>(static_cast<int>(rowScaled)) * static_cast<std::size_t>(cellsX_ + 1) +
        static_cast<std::size_t>(static_cast<int>(columnScaled));
    const std::array<int, 4>& cells = corners_.at(corner);
    out.clear();
    for (int cell : cells) {
        if (cell < 0) continue;
        const std::size_t c = static_cast<std::size_t>(cell);
        const std::size_t begin = cellOffsets_[c];
        const std::size_t end = c + 1 < cellOffsets_.size() ? cellOffsets_[c + 1] : flatIds_.size();
        out.insert(out.end(), flatIds_.begin() + static_cast<std::ptrdiff_t>(begin),
            flatIds_.begin() + static_cast<std::ptrdiff_t>(end));
    }
}

}  // namespace util
