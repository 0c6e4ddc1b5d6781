// Per-point surface information read from the cells around a point: the
// local surface frame (an outward normal and a point on the surface), and the
// attributes every mesh vertex gets (normal, colour, quality).
//
// Both walk the depths from the deepest up and use the first depth whose
// corner nearest to the point is a corner of a cell of at least that depth;
// cells are weighted by their Chebyshev distance to the point.
#ifndef QUORVANE_RECONSTRUCTION_VERTEX_ATTRIBUTES_HPP
#define QUORVANE_RECONSTRUCTION_VERTEX_ATTRIBUTES_HPP

#include <array>
#include <cstdint>
#include <optional>

#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "reconstruction/cell_octree.hpp"
#include "reconstruction/sample_index.hpp"

namespace reconstruction {

struct VertexAttributes {
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();  // outward unit normal; zero when unknown
    float quality = 0.0f;                              // 0 to 1
    std::array<std::uint8_t, 3> color{};               // red, green, blue
};

struct SurfaceFrame {
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();  // points out of the surface, to the free side
    Eigen::Vector3f point = Eigen::Vector3f::Zero();
};

// v scaled to unit length, the length taken after dividing by the largest
// absolute component (so tiny and huge vectors normalise alike); zero stays
// zero.
Eigen::Vector3f scaledUnit(const Eigen::Vector3f& v);

// Chebyshev distance: the largest absolute coordinate difference.
float chebyshev(const Eigen::Vector3f& a, const Eigen::Vector3f& b);

class SurfaceAttributes {
public:
    // Reads the octree's cells and corner depths and the samples of the index
    // it was built from, as they are now; none of them may change while this
    // is used.
    SurfaceAttributes(CellOctree& octree, SampleIndex& index, const odometry::ParametersSlam& parameters);

    // The surface near p from the planar cells of the first depth that has
    // any within reach (with reconstructionPlaneValues off, from the local
    // plane fit when it succeeds); empty when no depth gives one.
    std::optional<SurfaceFrame> surfaceFrame(const Eigen::Vector3f& p);

    // The normal of surfaceFrame (zero when it fails), and the colour of the
    // first depth whose cells give one: from the single samples (weighted by
    // nearness and inverse camera distance) where the cells are finer than
    // twice the resolution, otherwise from the cell colours (weighted by
    // nearness and value weight). Black never contributes; the quality grows
    // with the cell's fineness, 1 from 2.5 resolutions down.
    VertexAttributes vertexAttributes(const Eigen::Vector3f& p);

private:
    struct Around {
        int count = 0;
        std::array<CellKey, 8> keys;
        std::array<const Cell*, 8> cells{};  // null where the cell does not exist
    };

    // The cells of depth d around the corner of p at that depth, when that
    // corner belongs to a cell of depth d or deeper (count 0 otherwise).
    Around cellsAt(const Eigen::Vector3f& p, int depth) const;
    // The weighted colour sum and the weight total of the cells of one depth.
    double colorSums(const Eigen::Vector3f& p, int depth, const Around& around, Eigen::Vector3d& sum) const;

    CellOctree& octree_;
    SampleIndex& index_;
    bool planeValues_;
    double resolution_;
    std::size_t planeNeighbours_;
};

}  // namespace reconstruction

#endif
