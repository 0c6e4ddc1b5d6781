// How the key-frame images that can see a triangle share it. Every
// triangle's candidate key frames arrive with a weight; the mapper fades each
// key frame's weight towards the border of its region on the surface, lets
// the best key frame of a triangle keep it and one ring of vertices around
// it, and drops the rest. It also picks the key frames whose images are least
// useful when the images must be thinned out. Works on the mesh topology
// only.
#ifndef QUORVANE_RECONSTRUCTION_UV_MAPPER_HPP
#define QUORVANE_RECONSTRUCTION_UV_MAPPER_HPP

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "isosurface/octree.hpp"

namespace reconstruction {

// A key frame's claim on a triangle.
struct TextureCandidate {
    std::int32_t keyFrameId = 0;  // 0 for a vertex-coloured triangle
    // Per corner (u, v) in the key frame's image: u = x / width, v = 1 - y / height.
    std::array<std::array<float, 2>, 3> imageCoords{};
    std::array<std::array<std::uint8_t, 3>, 3> vertexColors{};  // red, green, blue per corner
    std::uint8_t vertexColored = 0;                             // 1: coloured from vertexColors
    float blendWeight = 0.0f;
};

class UVMapper {
public:
    static std::unique_ptr<UVMapper> build();

    virtual ~UVMapper();
    // Forgets every candidate and key frame.
    virtual void reset() = 0;
    virtual void addCandidate(std::uint32_t triangle, const TextureCandidate& candidate) = 0;
    // The triangle's candidates (empty when it has none); after
    // computeWeights, largest weight first.
    virtual void candidates(std::uint32_t triangle, std::vector<TextureCandidate>& out) const = 0;
    // Re-weights and prunes every triangle's list over the mesh's triangles:
    // per key frame, weights fade over five vertex rings from the border of
    // its region (0, 0.2 .. 0.8, then 1); then a key frame keeps weight 1 on
    // the vertices of the triangles it wins, 0.5 one ring further and 0
    // beyond. Candidates left without weight are removed.
    virtual void computeWeights(const isosurface::TriangleMesh<float>& mesh) = 0;
    // While more than `maxCount` key frames remain, removes the one that wins
    // the fewest triangles (never the oldest or the newest id, never id 0)
    // from every list; `removed` gets the removed ids.
    virtual void reduceKeyFrames(std::size_t maxCount, std::vector<std::int32_t>& removed) = 0;
};

}  // namespace reconstruction

#endif
