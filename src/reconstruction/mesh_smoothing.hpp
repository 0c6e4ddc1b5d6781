// Smoothing of an extracted iso-surface: the octree's facets are averaged out
// over five passes with a shrinking step, the first four also pulled a little
// back to the extracted positions and towards the local surface plane.
#ifndef QUORVANE_RECONSTRUCTION_MESH_SMOOTHING_HPP
#define QUORVANE_RECONSTRUCTION_MESH_SMOOTHING_HPP

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "isosurface/octree.hpp"
#include "reconstruction/vertex_attributes.hpp"

namespace reconstruction {

// Triangles (vertex indices) and vertex world positions of an extraction.
using ExtractedMesh = isosurface::TriangleMesh<float>;

// Each vertex's distinct edge neighbours in ascending index order: the
// vertices of [ranges[v].first, ranges[v].second) in `list`.
struct VertexNeighbours {
    std::vector<std::uint64_t> list;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
};

// Rebuilds `neighbours` for `vertexCount` vertices; a vertex on no triangle
// gets an empty range.
void vertexNeighbours(
    const std::vector<isosurface::Triangle>& triangles, std::size_t vertexCount, VertexNeighbours& neighbours);

// The surface frame near a point, or nothing.
using SurfaceFrameQuery = std::function<std::optional<SurfaceFrame>(const Eigen::Vector3f&)>;

// Rewrites the mesh's positions (the triangles stay). Pass i (0 to 4) moves
// every vertex by 0.5 / (i + 1) of the way to its neighbours' mean; passes 0
// to 3 then blend 5 % of the extracted position back in and remove 0.75 of
// half the offset from the surface plane along its normal, the correction
// limited to twice the pass's displacement. Every pass reads the previous
// pass's positions. `neighbours` is working storage.
void smoothMesh(ExtractedMesh& mesh, const SurfaceFrameQuery& surfaceFrame, VertexNeighbours& neighbours);

}  // namespace reconstruction

#endif
