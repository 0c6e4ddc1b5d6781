/*
 * Lists every pair of usable features whose first pixels lie within a squared distance `limit`,
 * for features that share the first camera and do not differ in a known second camera. The
 * features are bucketed into a uniform grid, each linked per cell by index, and each one is
 * compared only with the 3x3 block of cells around its own. The grid buffers are members reused on
 * every call. The pairs come out with i < j, sorted by distance, then i, then j.
 */
#include "tracker/outliers/duplicate_pairs.hpp"

#include <algorithm>
#include <cmath>

namespace tracker {

void DuplicatePairs::find(const std::vector<Feature>& features, double limit, std::vector<FeaturePair>& pairs) {
    pairs.clear();
    // Only valid features with finite pixels can pair: a distance involving
    // anything else is never within the limit.
    const auto candidate = [](const Feature& f) {
        return Feature::isValid(f.status[0]) && std::isfinite(f.pixel[0].x) && std::isfinite(f.pixel[0].y);
    };
    // maxX < minX marks that no candidate has been seen yet, so the first candidate sets all four
    // bounds.
    double minX = 0, minY = 0, maxX = -1, maxY = -1;
    for (const Feature& f : features) {
        if (!candidate(f)) continue;
        if (maxX < minX) {
            minX = maxX = f.pixel[0].x;
            minY = maxY = f.pixel[0].y;
        }
        minX = std::min(minX, double(f.pixel[0].x));
        maxX = std::max(maxX, double(f.pixel[0].x));
        minY = std::min(minY, double(f.pixel[0].y));
        maxY = std::max(maxY, double(f.pixel[0].y));
    }
    // With no candidate, or a negative or NaN limit, `pairs` stays empty.
    if (maxX < minX || !(limit >= 0)) return;
    // Two pixels within the limit lie in the same or neighbouring cells:
    // cells are a little wider than its root (rounding cannot matter), wider
    // still when they would be too many.
    constexpr double kMaxCells = 1 << 16;
    // Worked example: limit 4 gives a cell of 2.000002, so x from 0 to 100 spans 50 columns. The
    // 1e-3 floor keeps a zero limit from dividing by zero.
    double cell = std::max(std::sqrt(limit) * (1 + 1e-6), 1e-3);
    double columns = std::floor((maxX - minX) / cell) + 1;
    double rows = std::floor((maxY - minY) / cell) + 1;
    // Doubling only widens cells, so neighbours within the limit still fall into adjacent cells,
    // and the grid stays within 65536 cells.
    while (columns * rows > kMaxCells) {
        cell *= 2;
        columns = std::floor((maxX - minX) / cell) + 1;
        rows = std::floor((maxY - minY) / cell) + 1;
    }
    const int gridColumns = static_cast<int>(columns);
    const int gridRows = static_cast<int>(rows);
    cellFirst_.assign(static_cast<std::size_t>(gridColumns) * gridRows, -1);
    next_.assign(features.size(), -1);
    cells_.assign(features.size(), -1);
    // Walking backwards while pushing onto each cell's head leaves every cell list in ascending
    // index order.
    for (std::size_t k = features.size(); k-- > 0;) {
        const Feature& f = features[k];
        if (!candidate(f)) continue;
        // The quotient is at most (max - min) / cell, so truncation keeps cx and cy inside the
        // grid.
        const int cx = static_cast<int>((f.pixel[0].x - minX) / cell);
        const int cy = static_cast<int>((f.pixel[0].y - minY) / cell);
        const int c = cy * gridColumns + cx;
        cells_[k] = c;
        next_[k] = cellFirst_[c];
        cellFirst_[c] = static_cast<std::int32_t>(k);
    }
    for (std::size_t i = 0; i < features.size(); ++i) {
        // Cells of -1 mark non-candidates. Skipping j <= i below reports each pair once.
        if (cells_[i] < 0) continue;
        const Feature& a = features[i];
        const int cx = cells_[i] % gridColumns;
        const int cy = cells_[i] / gridColumns;
        for (int y = std::max(cy - 1, 0); y <= std::min(cy + 1, gridRows - 1); ++y) {
            for (int x = std::max(cx - 1, 0); x <= std::min(cx + 1, gridColumns - 1); ++x) {
                for (std::int32_t j = cellFirst_[static_cast<std::size_t>(y) * gridColumns + x]; j >= 0; j = next_[j]) {
                    if (static_cast<std::size_t>(j) <= i) continue;
                    const Feature& b = features[j];
                    if (a.cameraIndex[0] != b.cameraIndex[0]) continue;
                    // A negative second camera index matches any other index.
                    if (a.cameraIndex[1] != b.cameraIndex[1] && a.cameraIndex[1] >= 0 && b.cameraIndex[1] >= 0)
                        continue;
                    const double dx = double(a.pixel[0].x) - b.pixel[0].x, dy = double(a.pixel[0].y) - b.pixel[0].y;
                    const double key = dx * dx + dy * dy;
                    if (key <= limit) pairs.push_back({key, i, static_cast<std::size_t>(j)});
                }
            }
        }
    }
    std::sort(pairs.begin(), pairs.end(), [](const FeaturePair& p, const FeaturePair& q) {
        return p.key != q.key ? p.key < q.key : (p.i != q.i ? p.i < q.i : p.j < q.j);
    });
}

}  // namespace tracker
