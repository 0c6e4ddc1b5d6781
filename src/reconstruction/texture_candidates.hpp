// Which key-frame images may colour each triangle of the mesh, and how
// strongly: key frames whose images saw samples near the triangle, that look
// at its front side and into whose image all three corners project. The UV
// mapper re-weights the candidates; the result is a list of assignments,
// grouped by triangle in ascending order.
#ifndef QUORVANE_RECONSTRUCTION_TEXTURE_CANDIDATES_HPP
#define QUORVANE_RECONSTRUCTION_TEXTURE_CANDIDATES_HPP

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <Eigen/Core>
#include <quorvane/types.hpp>

#include "parameters/parameters.hpp"
#include "reconstruction/cell_octree.hpp"
#include "reconstruction/mesh_smoothing.hpp"
#include "reconstruction/sample_index.hpp"
#include "reconstruction/uv_mapper.hpp"
#include "reconstruction/vertex_attributes.hpp"

namespace reconstruction {

struct TriangleAssignment {
    std::uint64_t triangle = 0;
    TextureCandidate candidate;
};

// What texturing knows of the key frames: the RGB camera and the
// world-to-camera matrix per key-frame id, and the size of the most recent
// key-frame image.
struct KeyFrameViews {
    std::map<std::int32_t, std::shared_ptr<const quorvane::Camera>> cameras;
    std::map<std::int32_t, Eigen::Matrix4f> worldToCamera;
    int width = -1;
    int height = -1;
};

class TextureCandidates {
public:
    explicit TextureCandidates(const odometry::ParametersSlam& parameters);

    // Fills `assignments` for the mesh (smoothed positions) with its vertex
    // attributes, over the cells and samples the octree and index hold now.
    // Per triangle: the key frames of the samples in the cells around its
    // centroid, from the deepest depth up to the first that gives a
    // candidate, each weighted by facing / (distance + 1); a triangle
    // facing away from its first vertex's normal gets none. After the UV
    // mapper, either the best candidate or all of them with weights summing
    // to 1 (reconstructionBlendTextures); without any, one vertex-coloured
    // assignment under reconstructionVertexColorFallback, else none.
    void assignKeyFrames(CellOctree& octree, const SampleIndex& index, const KeyFrameViews& views,
        const ExtractedMesh& mesh, const std::vector<VertexAttributes>& attributes, UVMapper& mapper,
        std::vector<TriangleAssignment>& assignments);

private:
    // The ids (not 0) of the key frames of the cell's samples; cached per call.
    const std::set<std::int32_t>& keyFramesOf(const CellKey& key, const CellOctree& octree, const SampleIndex& index);
    // Appends the candidates of key frames `keyFrames` for the triangle.
    void addCandidates(const std::array<Eigen::Vector3f, 3>& corners, const Eigen::Vector3f& normal,
        const KeyFrameViews& views, std::vector<TextureCandidate>& candidates) const;
    // The triangle's assignments from its mapper-weighted candidates.
    void assign(std::uint64_t triangle, const ExtractedMesh& mesh, const std::vector<VertexAttributes>& attributes,
        std::vector<TriangleAssignment>& assignments) const;

    bool blend_;
    bool vertexColorFallback_;
    double maxCellSize_;  // for the fallback
    absl::flat_hash_map<CellKey, std::set<std::int32_t>> cellKeyFrames_;
    std::set<std::int32_t> keyFrames_;
    std::vector<TextureCandidate> candidates_;
};

}  // namespace reconstruction

#endif
