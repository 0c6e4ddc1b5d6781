/*
 * Reads surface data for a point from the cells of a single octree depth around it. cellsAt finds
 * the up to eight cells around the point's corner at a depth, provided the octree reaches that
 * depth there. surfaceFrame and vertexAttributes each walk from the finest depth to the coarsest
 * and stop at the first that gives any weight. surfaceFrame combines planar cell normals and
 * centroids, or uses a local plane fit. vertexAttributes averages sample or cell colours through
 * colorSums.
 */
#include "reconstruction/vertex_attributes.hpp"

#include <algorithm>
#include <cmath>

namespace reconstruction {

Eigen::Vector3f scaledUnit(const Eigen::Vector3f& v) {
    const float largest = v.cwiseAbs().maxCoeff();
    // The negated test also sends vectors containing NaN to zero.
    if (!(largest > 0.0f)) return Eigen::Vector3f::Zero();
    const Eigen::Vector3f scaled = v / largest;
    // Example: (3, 4, 0) scales to (0.75, 1, 0) with norm 1.25, giving (0.6, 0.8, 0). The earlier
    // division keeps the squared norm between 1 and 3.
    return scaled / scaled.norm();
}

float chebyshev(const Eigen::Vector3f& a, const Eigen::Vector3f& b) { return (a - b).cwiseAbs().maxCoeff(); }

SurfaceAttributes::SurfaceAttributes(CellOctree& octree, SampleIndex& index, const odometry::ParametersSlam& parameters)
    : octree_(octree),
      index_(index),
      planeValues_(parameters.reconstructionPlaneValues),
      resolution_(parameters.reconstructionResolution),
      planeNeighbours_(static_cast<std::size_t>(std::max(0, parameters.reconstructionPlaneNeighbours))) {}

SurfaceAttributes::Around SurfaceAttributes::cellsAt(const Eigen::Vector3f& p, int depth) const {
    Around around;
    const CellKey corner = cornerKey(octree_.keyCube(), p, depth);
    // Only a corner present at this depth or deeper has cells of this depth around it. Otherwise
    // count stays 0 and the caller moves on to a coarser depth.
    if (octree_.cornerDepth(corner.code) < depth) return around;
    around.count = cellsAroundCorner(keyCoordinates(corner), depth, around.keys);
    for (int i = 0; i < around.count; ++i) around.cells[i] = octree_.findCell(around.keys[i]);
    return around;
}

std::optional<SurfaceFrame> SurfaceAttributes::surfaceFrame(const Eigen::Vector3f& p) {
    const Cube& cube = octree_.keyCube();
    for (int depth = octree_.bounds().maxDepth; depth >= 0; --depth) {
        const Around around = cellsAt(p, depth);
        const auto size = static_cast<float>(cellSize(cube, depth));
        Eigen::Vector3f n = Eigen::Vector3f::Zero();
        Eigen::Vector3f c = Eigen::Vector3f::Zero();
        float total = 0.0f;
        for (int i = 0; i < around.count; ++i) {
            const Cell* cell = around.cells[i];
            if (!cell || cell->planeless) continue;
            // The weight falls linearly from 1 at the key's position to 0 one cell size away, then
            // scales by the sample count. For example, distances of 0.5 and 0.75 cell with 10 and
            // 4 samples weigh 5 and 1.
            float d = 1.0f - chebyshev(p, keyPosition(cube, around.keys[i], 0.5f)) / size;
            if (d <= 0.0f) continue;
            d *= static_cast<float>(cell->sampleCount());
            // Cell normals are subtracted, so the frame normal points opposite to their weighted
            // sum.
            n -= d * cell->normal;
            c += d * cell->centroid;
            total += d;
        }
        if (!(total > 0.0f)) continue;
        LocalPlane plane;
        // The plane fit runs only at a depth where cells gave weight, and it uses that depth's
        // cell size as its size argument.
        if (!planeValues_ && fitLocalPlane(index_, p, size, planeNeighbours_, plane)) {
            return SurfaceFrame{scaledUnit(-plane.normal), plane.point};
        }
        if (n.squaredNorm() > 0.0f) n /= n.norm();
        return SurfaceFrame{n, c / total};
    }
    return std::nullopt;
}

double SurfaceAttributes::colorSums(
    const Eigen::Vector3f& p, int depth, const Around& around, Eigen::Vector3d& sum) const {
    const Cube& cube = octree_.keyCube();
    const double size = cellSize(cube, depth);
    // Single samples are used when the cell is smaller than twice the resolution. Their weight
    // reaches 0 half a cell from the point and is divided by the sample's distance.
    const bool perSample = resolution_ > size * 0.5;
    const std::vector<SurfaceSample>& samples = index_.samples();
    const std::vector<std::uint64_t>& order = index_.order();
    sum.setZero();
    double total = 0.0;
    for (int i = 0; i < around.count; ++i) {
        const Cell* cell = around.cells[i];
        if (!cell) continue;
        if (perSample) {
            for (std::uint64_t k = cell->sampleBegin; k < cell->sampleEnd; ++k) {
                const SurfaceSample& sample = samples[order[k]];
                if (!(sample.color.squaredNorm() > 0.0f)) continue;
                double w = 1.0 - chebyshev(p, sample.position) / (size * 0.5);
                if (!(w > 0.0)) continue;
                w /= sample.distance;
                sum += w * sample.color.cast<double>();
                total += w;
            }
            continue;
        }
        // Cell bytes are divided by 255 here, and vertexAttributes multiplies the mean back by
        // 255.
        const Eigen::Vector3d color = Eigen::Vector3d(cell->color[0], cell->color[1], cell->color[2]) / 255.0;
        if (!(color.squaredNorm() > 0.0)) continue;
        double w = 1.0 - chebyshev(p, keyPosition(cube, around.keys[i], 0.5f)) / size;
        if (!(w > 0.0)) continue;
        w *= cell->valueWeight;
        sum += w * color;
        total += w;
    }
    return total;
}

VertexAttributes SurfaceAttributes::vertexAttributes(const Eigen::Vector3f& p) {
    VertexAttributes attributes;
    if (const auto frame = surfaceFrame(p)) attributes.normal = frame->normal;
    for (int depth = octree_.bounds().maxDepth; depth >= 0; --depth) {
        const Around around = cellsAt(p, depth);
        if (around.count == 0) continue;
        Eigen::Vector3d sum;
        const double total = colorSums(p, depth, around, sum);
        if (!(total > 0.0)) continue;
        const Eigen::Vector3d color = sum / total;
        const double size = cellSize(octree_.keyCube(), depth);
        // Example: resolution 0.01 and cell size 0.04 give a quality of 0.625; cells of 0.025 or
        // finer give 1.
        attributes.quality = static_cast<float>(std::min(1.0, resolution_ / size * 2.5));
        for (int channel = 0; channel < 3; ++channel) {
            // Truncates rather than rounds: a mean of 0.5 gives 127.5, then 127. The clamp keeps
            // any out-of-range mean inside a byte.
            const double byte = std::trunc(color[channel] * 255.0);
            attributes.color[channel] = static_cast<std::uint8_t>(std::clamp(byte, 0.0, 255.0));
        }
        break;
    }
    return attributes;
}

}  // namespace reconstruction
