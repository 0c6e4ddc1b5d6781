// Surface samples to triangles the way the reconstruction meshes them: the
// sample index over a fresh cube, the cell octree, the splatted signed values
// and the iso-surface extraction.
#ifndef QUORVANE_TESTS_COMMON_SURFACE_MESH_HPP
#define QUORVANE_TESTS_COMMON_SURFACE_MESH_HPP

#include <vector>

#include "isosurface/octree.hpp"
#include "parameters/parameters.hpp"
#include "reconstruction/cell_octree.hpp"
#include "reconstruction/sample_index.hpp"
#include "reconstruction/surface_samples.hpp"

namespace test {

inline isosurface::TriangleMesh<float> meshOfSamples(
    const std::vector<reconstruction::SurfaceSample>& samples, const odometry::ParametersSlam& parameters) {
    reconstruction::SampleIndex index;
    index.build(samples, true);
    const auto octree = reconstruction::CellOctree::build(parameters);
    octree->buildCells(index);
    octree->splatSamples(samples);
    isosurface::TriangleMesh<float> mesh;
    octree->extractMesh(mesh);
    return mesh;
}

}  // namespace test

#endif
