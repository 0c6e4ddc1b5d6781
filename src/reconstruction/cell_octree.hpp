// The adaptive cell octree over the sample cube and the signed values on it.
//
// The surface is described implicitly by a signed value: positive on the free
// side (towards the cameras), negative behind the surface, zero on it. Cells
// split while they hold many samples and are larger than the resolution; the
// tree is then balanced so that every cell's same-depth neighbours exist.
// Every sample spreads values into the cells (splatting): zero at itself,
// positive towards its camera, negative behind it along its normal. A corner's
// value comes from the planes of the cells around it when two or more of them
// have one, otherwise from their splatted values.
//
// The octree is the traverser of the iso-surface extraction: it gives the
// cube and the deepest depth, answers which nodes are subdivided (the cells'
// flags) and evaluates corners.
#ifndef QUORVANE_RECONSTRUCTION_CELL_OCTREE_HPP
#define QUORVANE_RECONSTRUCTION_CELL_OCTREE_HPP

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "isosurface/octree.hpp"
#include "parameters/parameters.hpp"
#include "reconstruction/cell_keys.hpp"
#include "reconstruction/sample_index.hpp"
#include "reconstruction/surface_samples.hpp"

namespace reconstruction {

// The deepest cell depth: the iso-surface octree's key range.
constexpr int kMaxCellDepth = isosurface::kMaxOctreeDepth;

struct Cell {
    // Positions in the sample index's sorted order holding the cell's samples.
    std::uint64_t sampleBegin = 0;
    std::uint64_t sampleEnd = 0;
    bool subdivided = false;
    bool planeless = true;  // too few samples for a plane: centroid and normal unused
    float value = 1.0f;     // weighted mean of the splatted values
    float valueWeight = 0.000001f;
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();    // unit mean sample normal
    Eigen::Vector3f centroid = Eigen::Vector3f::Zero();  // mean sample position; the centre when planeless
    std::array<std::uint8_t, 3> color{};                 // mean colour of the samples that have one

    std::uint64_t sampleCount() const { return sampleEnd - sampleBegin; }
};

class CellOctree : public isosurface::Octree<float>::Traverser {
public:
    // Reads the reconstruction parameters (copied); throws
    // std::invalid_argument naming a key whose value cannot work. The random
    // splat offsets come from a Mersenne twister seeded with 0 here, whose
    // state carries over from build to build.
    static std::unique_ptr<CellOctree> build(const odometry::ParametersSlam& parameters);

    // Rebuilds the cells, the corner depths and the bounds from a built index,
    // which must stay unchanged while the octree is used (the corner values
    // may fit planes to its samples).
    virtual void buildCells(SampleIndex& index) = 0;
    // Folds value a with weight w into the running mean of the deepest cell
    // holding p, a clamped to reconstructionTruncation cell sizes.
    virtual void splat(const Eigen::Vector3f& p, float a, float w) = 0;
    // Splats every sample, weighted by 1 / its distance: itself (0),
    // reconstructionFrontSamples values towards its camera and
    // reconstructionBackSamples behind it. A sample whose distance gives no
    // finite positive weight is left out.
    virtual void splatSamples(const std::vector<SurfaceSample>& samples) = 0;
    // The signed value at the full-grid corner `code` from the cells of
    // `depth` around it.
    virtual float valueAtCorner(std::uint64_t code, int depth) = 0;

    virtual const Cell* findCell(const CellKey& key) const = 0;
    virtual std::size_t cellCount() const = 0;
    // The cell keys after balancing (before the completion step).
    virtual const std::vector<CellKey>& cellKeys() const = 0;
    // The deepest depth of a cell with this full-grid corner; -1 when none.
    virtual int cornerDepth(std::uint64_t code) const = 0;
    virtual const Cube& keyCube() const = 0;
};

// Refuses reconstruction parameters that would fail mid-run (std::invalid_argument
// naming the key): a resolution that is not finite and positive, distances,
// truncation or front margin that are not finite (distances and truncation
// also non-negative), negative sample counts and fewer than one plane
// neighbour.
void checkReconstructionParameters(const odometry::ParametersSlam& parameters);

}  // namespace reconstruction

#endif
