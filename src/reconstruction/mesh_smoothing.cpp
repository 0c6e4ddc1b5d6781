/*
 * Smooths an extracted mesh in place. vertexNeighbours turns the triangles into a sorted,
 * deduplicated adjacency list, then smoothMesh runs five passes in which smoothedPosition computes
 * each vertex from the previous pass's positions into a second buffer that is swapped back. The
 * positions from before the first pass are kept aside as the anchor the corrected passes blend
 * towards.
 */
#include "reconstruction/mesh_smoothing.hpp"

#include <set>

namespace reconstruction {
namespace {

using Positions = std::vector<std::array<float, 3>>;

Eigen::Vector3f toVector(const std::array<float, 3>& p) { return {p[0], p[1], p[2]}; }

constexpr int kSmoothingPasses = 5;
// Passes 0 to 3 (pass < 4) get the pull-back and plane correction; pass 4 is plain neighbour
// averaging.
constexpr int kCorrectedPasses = 4;

// The new position of vertex v in pass `pass`.
Eigen::Vector3f smoothedPosition(std::uint64_t v, int pass, const Positions& current, const Positions& extracted,
    const SurfaceFrameQuery& surfaceFrame, const VertexNeighbours& neighbours) {
    const auto [begin, end] = neighbours.ranges[v];
    const Eigen::Vector3f p = toVector(current[v]);
    if (begin == end) return p;
    Eigen::Vector3f mean = Eigen::Vector3f::Zero();
    for (std::uint64_t k = begin; k < end; ++k) mean += toVector(current[neighbours.list[k]]);
    mean /= static_cast<float>(end - begin);
    // The step shrinks with the pass: 0.5 at pass 0, 0.25 at pass 1, down to 0.1 at pass 4.
    const float factor = 0.5f / static_cast<float>(pass + 1);
    Eigen::Vector3f x = p + (mean - p) * factor;
    if (pass >= kCorrectedPasses) return x;
    x = 0.05f * toVector(extracted[v]) + 0.95f * x;
    // The frame is looked up at the old position p, not at the moved x.
    const std::optional<SurfaceFrame> frame = surfaceFrame(p);
    if (!frame) return x;
    const float offset = (x - frame->point).dot(frame->normal);
    Eigen::Vector3f correction = 0.5f * offset * frame->normal;
    const float step = (x - p).squaredNorm();
    // Squared lengths are compared, so 4 * step is (2 |x - p|)^2: after a move of 0.01, a
    // correction longer than 0.02 is cut back.
    if (correction.squaredNorm() > 4.0f * step) correction = scaledUnit(correction) * (2.0f * std::sqrt(step));
    return x - 0.75f * correction;
}

}  // namespace

void vertexNeighbours(
    const std::vector<isosurface::Triangle>& triangles, std::size_t vertexCount, VertexNeighbours& neighbours) {
    std::set<std::pair<std::uint64_t, std::uint64_t>> edges;
    for (const isosurface::Triangle& triangle : triangles) {
        for (int k = 0; k < 3; ++k) {
            const std::uint64_t a = triangle[k], b = triangle[(k + 1) % 3];
            edges.emplace(a, b);
            edges.emplace(b, a);
        }
    }
    neighbours.ranges.assign(vertexCount, {0, 0});
    neighbours.list.clear();
    // The set is ordered by (a, b), so each vertex's neighbours arrive together and ascending, and
    // an edge shared by two triangles is listed once.
    for (const auto& [a, b] : edges) {
        if (a >= vertexCount || b >= vertexCount) continue;  // a triangle naming a missing vertex
        auto& range = neighbours.ranges[a];
        // A range still at {0, 0} has had no neighbour yet; its start becomes the list's current
        // end.
        if (range.first == 0 && range.second == 0) range.first = neighbours.list.size();
        neighbours.list.push_back(b);
        range.second = neighbours.list.size();
    }
}

void smoothMesh(ExtractedMesh& mesh, const SurfaceFrameQuery& surfaceFrame, VertexNeighbours& neighbours) {
    vertexNeighbours(mesh.triangles, mesh.positions.size(), neighbours);
    const Positions extracted = mesh.positions;
    Positions next(mesh.positions.size());
    for (int pass = 0; pass < kSmoothingPasses; ++pass) {
        for (std::uint64_t v = 0; v < mesh.positions.size(); ++v) {
            const Eigen::Vector3f x = smoothedPosition(v, pass, mesh.positions, extracted, surfaceFrame, neighbours);
            next[v] = {x.x(), x.y(), x.z()};
        }
        mesh.positions.swap(next);
    }
}

}  // namespace reconstruction
