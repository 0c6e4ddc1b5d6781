// util::ImageGrid: layout, cell assignment (against a brute-force reference),
// corner queries and points outside the image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "util/image_grid.hpp"

namespace {

using util::ImageGrid;

std::vector<std::uint64_t> sorted(std::vector<std::uint64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(ImageGrid, LayoutFollowsTheCellFraction) {
    ImageGrid grid;
    grid.reset(640, 480, 0.1f);  // cell size 48
    EXPECT_EQ(grid.cellsX(), 14);
    EXPECT_EQ(grid.cellsY(), 11);
    grid.reset(640, 480, 0.01f);
    EXPECT_EQ(grid.cellsX(), 20);
    EXPECT_EQ(grid.cellsY(), 20);
}

// A zero cell size (fraction 0, empty image) or a negative one gives a
// quotient that is infinite, NaN or negative: the grid still gets a usable
// layout (the 20 x 20 cap, or one cell) instead of a wild conversion.
TEST(ImageGrid, DegenerateCellSizesGiveAUsableLayout) {
    struct Case {
        int width, height;
        float fraction;
        int cellsX, cellsY;
    };
    for (const Case& c : {Case{640, 480, 0.0f, 20, 20}, Case{0, 0, 0.1f, 1, 1}, Case{640, 480, -0.1f, 1, 1},
             Case{640, 0, 0.1f, 20, 1}}) {
        ImageGrid grid;
        grid.reset(c.width, c.height, c.fraction);
        EXPECT_EQ(grid.cellsX(), c.cellsX) << c.width << "x" << c.height << " " << c.fraction;
        EXPECT_EQ(grid.cellsY(), c.cellsY) << c.width << "x" << c.height << " " << c.fraction;
        if (c.width == 0 || c.height == 0) {
            EXPECT_THROW(grid.add(0, 0, 5), std::out_of_range);
            continue;
        }
        EXPECT_LT(grid.add(1, 1, 5), static_cast<std::size_t>(c.cellsX * c.cellsY));
        grid.finalize();
        std::vector<std::uint64_t> ids;
        grid.query(0, 0, ids);
        EXPECT_EQ(ids, std::vector<std::uint64_t>{5});
    }
}

TEST(ImageGrid, AddPutsPointsIntoTheirCells) {
    ImageGrid grid;
    grid.reset(640, 480, 0.1f);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> ux(0, 640), uy(0, 480);
    for (int k = 0; k < 500; ++k) {
        const float x = ux(rng), y = uy(rng);
        // The cell whose rectangle contains the point.
        const int column = static_cast<int>(std::floor(x / (640.0 / 14)));
        const int row = static_cast<int>(std::floor(y / (480.0 / 11)));
        EXPECT_EQ(grid.add(x, y, k), static_cast<std::size_t>(row * 14 + column)) << x << "," << y;
    }
    // The last representable coordinate stays in the last column and row.
    const float almostWidth = std::nextafter(640.0f, 0.0f), almostHeight = std::nextafter(480.0f, 0.0f);
    EXPECT_EQ(grid.add(almostWidth, almostHeight, 1), static_cast<std::size_t>(14 * 11 - 1));
    EXPECT_EQ(grid.add(almostWidth, 0, 1), 13u);
}

TEST(ImageGrid, PointsOutsideTheImageAreRefused) {
    ImageGrid grid;
    grid.reset(640, 480, 0.1f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // x = width would otherwise land in the first cell of the next row, a
    // slightly negative x in column 0, a large one beyond the cell array.
    for (auto [x, y] : {std::pair<float, float>{640, 10}, {-1, 10}, {-0.001f, 10}, {10, 480}, {10, -5}, {1e9f, 479},
             {nan, 10}, {10, nan}}) {
        EXPECT_THROW(grid.add(x, y, 7), std::out_of_range) << x << "," << y;
    }
    grid.finalize();
    EXPECT_EQ(grid.size(), 0u);
}

TEST(ImageGrid, QueryReturnsTheCellsAroundTheNearestCorner) {
    ImageGrid grid;
    grid.reset(640, 480, 0.1f);
    std::vector<std::uint64_t> idsOfCell(14 * 11);
    // Cell c gets id 1000 + c, and one more id for cell 0.
    for (int row = 0; row < 11; ++row) {
        for (int column = 0; column < 14; ++column) {
            const float x = (column + 0.5f) * 640 / 14, y = (row + 0.5f) * 480 / 11;
            grid.add(x, y, 1000 + row * 14 + column);
        }
    }
    grid.add(1, 1, 5);
    grid.finalize();
    EXPECT_EQ(grid.size(), 14u * 11 + 1);

    std::vector<std::uint64_t> out = {99};
    grid.query(0, 0, out);
    EXPECT_EQ(sorted(out), (std::vector<std::uint64_t>{5, 1000}));

    // Near the centre the nearest corner is (row 5 or 6, column 7): take the
    // corner between cells (5, 6), (6, 6), (5, 7), (6, 7).
    const float cornerX = 7 * 640.0f / 14, cornerY = 6 * 480.0f / 11;
    grid.query(cornerX + 3, cornerY - 2, out);
    EXPECT_EQ(sorted(out),
        (std::vector<std::uint64_t>{1000 + 5 * 14 + 6, 1000 + 5 * 14 + 7, 1000 + 6 * 14 + 6, 1000 + 6 * 14 + 7}));
    // Bottom-right corner of the image: only the last cell.
    grid.query(639, 479, out);
    EXPECT_EQ(out, (std::vector<std::uint64_t>{1000 + 10 * 14 + 13}));
    EXPECT_THROW(grid.query(2000, 10, out), std::out_of_range);
    EXPECT_THROW(grid.query(10, -200, out), std::out_of_range);
}

TEST(ImageGrid, ResetEmptiesTheCells) {
    ImageGrid grid;
    grid.reset(320, 240, 0.25f);
    grid.add(10, 10, 1);
    grid.add(300, 200, 2);
    grid.finalize();
    EXPECT_EQ(grid.size(), 2u);
    grid.reset(320, 240, 0.25f);
    grid.finalize();
    EXPECT_EQ(grid.size(), 0u);
    std::vector<std::uint64_t> out;
    grid.add(300, 200, 3);
    grid.finalize();
    grid.query(319, 239, out);
    EXPECT_EQ(out, (std::vector<std::uint64_t>{3}));
}

}  // namespace
