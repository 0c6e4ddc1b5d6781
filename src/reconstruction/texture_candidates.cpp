/*
 * Picks, for each mesh triangle, the key-frame images that can texture it. assignKeyFrames
 * collects the key frames of samples in the octree cells around the triangle's centroid. It starts
 * at the deepest depth and climbs until some view yields a candidate; addCandidates keeps only
 * views that see the front side with all three corners inside the image. The UV mapper re-weights
 * all candidates, and assign turns each triangle's list into assignments in ascending triangle
 * order. cellKeyFrames_ caches cell lookups for one call, while keyFrames_ and candidates_ are
 * scratch passed between the methods, so they only work in the order assignKeyFrames drives them.
 */
#include "reconstruction/texture_candidates.hpp"

#include <algorithm>

#include <Eigen/Geometry>

namespace reconstruction {
namespace {

Eigen::Vector3f position(const ExtractedMesh& mesh, std::uint64_t vertex) {
    // at() throws for a vertex outside the mesh.
    const std::array<float, 3>& p = mesh.positions.at(vertex);
    return {p[0], p[1], p[2]};
}

Eigen::Vector3f transformPoint(const Eigen::Matrix4f& m, const Eigen::Vector3f& p) {
    const Eigen::Vector4f h = m * Eigen::Vector4f(p.x(), p.y(), p.z(), 1.0f);
    return h.head<3>() / h.w();
}

}  // namespace

// The fallback cell limit in world units: a factor of 4 and a resolution of 0.02 give 0.08.
TextureCandidates::TextureCandidates(const odometry::ParametersSlam& parameters)
    : blend_(parameters.reconstructionBlendTextures),
      vertexColorFallback_(parameters.reconstructionVertexColorFallback),
      maxCellSize_(static_cast<double>(parameters.reconstructionTextureCellFactor) *
          static_cast<double>(parameters.reconstructionResolution)) {}

const std::set<std::int32_t>& TextureCandidates::keyFramesOf(
    const CellKey& key, const CellOctree& octree, const SampleIndex& index) {
    // A missing cell also caches an empty set. The returned reference must be used before the next
    // call, since a later insertion may rehash the map and move the sets.
    const auto [entry, created] = cellKeyFrames_.try_emplace(key);
    if (!created) return entry->second;
    if (const Cell* cell = octree.findCell(key)) {
        for (std::uint64_t k = cell->sampleBegin; k < cell->sampleEnd; ++k) {
            // The cell's samples occupy positions sampleBegin up to sampleEnd in the index's
            // order, not in sample storage. Id 0 marks a sample without an image.
            const std::int32_t id = index.samples()[index.order()[k]].keyFrameId;
            if (id != 0) entry->second.insert(id);
        }
    }
    return entry->second;
}

void TextureCandidates::addCandidates(const std::array<Eigen::Vector3f, 3>& corners, const Eigen::Vector3f& normal,
    const KeyFrameViews& views, std::vector<TextureCandidate>& candidates) const {
    const Eigen::Vector3f centroid = (corners[0] + corners[1] + corners[2]) / 3.0f;
    for (const std::int32_t id : keyFrames_) {
        const auto matrix = views.worldToCamera.find(id);
        const auto camera = views.cameras.find(id);
        // Skips key frames whose image was never held or was pruned.
        if (matrix == views.worldToCamera.end() || camera == views.cameras.end() || !camera->second) continue;
        const Eigen::Matrix4f& m = matrix->second;
        const Eigen::Vector3f q = transformPoint(m, centroid);
        if (q.z() < 0.0f) continue;
        const float d = q.norm();
        const Eigen::Vector3f v = q / d;
        // The rotated normal against the view ray, times the ray's z, which is its cosine to the
        // optical axis. Example: a centroid 2 m straight ahead facing the camera gives 1 × 1 = 1
        // and weight 1 / 3.
        const float facing = -(m.topLeftCorner<3, 3>() * normal).dot(v) * v.z();
        // Written as a negation so a NaN facing, as from a centroid at the camera centre, is
        // rejected too.
        if (!(facing > 0.0f)) continue;
        TextureCandidate candidate;
        candidate.keyFrameId = id;
        candidate.blendWeight = facing / (d + 1.0f);
        bool inside = true;
        for (int k = 0; k < 3 && inside; ++k) {
            const Eigen::Vector3f p = transformPoint(m, corners[k]);
            quorvane::PixelCoordinates pixel{};
            // Coordinates are normalised with y flipped: pixel (320, 120) in a 640 x 480 image
            // gives (0.5, 0.75).
            inside = camera->second->rayToPixel({p.x(), p.y(), p.z()}, pixel) && pixel.x >= 0 &&
                pixel.x < static_cast<float>(views.width) && pixel.y >= 0 && pixel.y < static_cast<float>(views.height);
            candidate.imageCoords[k] = {
                pixel.x / static_cast<float>(views.width), 1.0f - pixel.y / static_cast<float>(views.height)};
        }
        if (inside) candidates.push_back(candidate);
    }
}

void TextureCandidates::assignKeyFrames(CellOctree& octree, const SampleIndex& index, const KeyFrameViews& views,
    const ExtractedMesh& mesh, const std::vector<VertexAttributes>& attributes, UVMapper& mapper,
    std::vector<TriangleAssignment>& assignments) {
    // The octree cells are rebuilt before each call, so cached cell sets from the last call no
    // longer apply.
    mapper.reset();
    cellKeyFrames_.clear();
    const Cube& cube = octree.keyCube();
    const int maxDepth = octree.bounds().maxDepth;
    for (std::uint64_t t = 0; t < mesh.triangles.size(); ++t) {
        const isosurface::Triangle& triangle = mesh.triangles[t];
        const std::array<Eigen::Vector3f, 3> corners{
            position(mesh, triangle[0]), position(mesh, triangle[1]), position(mesh, triangle[2])};
        Eigen::Vector3f n = (corners[1] - corners[0]).cross(corners[2] - corners[0]);
        if (n.squaredNorm() > 0.0f) n /= n.norm();
        // A triangle facing against its first vertex's normal gets no candidates and is left to
        // the fallback, if any.
        if (n.dot(attributes.at(triangle[0]).normal) < 0.0f) continue;
        const Eigen::Vector3f centroid = (corners[0] + corners[1] + corners[2]) / 3.0f;
        candidates_.clear();
        for (int depth = maxDepth; depth >= 0 && candidates_.empty(); --depth) {
            const CellKey corner = cornerKey(cube, centroid, depth);
            // Skips depths at which the octree is not refined around this corner.
            if (octree.cornerDepth(corner.code) < depth) continue;
            std::array<CellKey, 8> around;
            const int count = cellsAroundCorner(keyCoordinates(corner), depth, around);
            keyFrames_.clear();
            for (int i = 0; i < count; ++i) {
                const std::set<std::int32_t>& ids = keyFramesOf(around[i], octree, index);
                keyFrames_.insert(ids.begin(), ids.end());
            }
            // Under the fallback, climbing stops once cells exceed the limit, before their
            // candidates are added, leaving the triangle for vertex colours. Without the fallback
            // it can climb to depth 0.
            if (vertexColorFallback_ && cellSize(cube, depth) > maxCellSize_) break;
            addCandidates(corners, n, views, candidates_);
        }
        for (const TextureCandidate& candidate : candidates_)
            mapper.addCandidate(static_cast<std::uint32_t>(t), candidate);
    }
    // Weights are computed only once every triangle's candidates are in.
    mapper.computeWeights(mesh);
    assignments.clear();
    for (std::uint64_t t = 0; t < mesh.triangles.size(); ++t) {
        // candidates_ is overwritten with the mapper's list for triangle t, which assign reads.
        mapper.candidates(static_cast<std::uint32_t>(t), candidates_);
        assign(t, mesh, attributes, assignments);
    }
}

void TextureCandidates::assign(std::uint64_t triangle, const ExtractedMesh& mesh,
    const std::vector<VertexAttributes>& attributes, std::vector<TriangleAssignment>& assignments) const {
    if (candidates_.empty()) {
        if (!vertexColorFallback_) return;
        TriangleAssignment assignment{triangle, {}};
        for (int k = 0; k < 3; ++k) {
            assignment.candidate.vertexColors[k] = attributes.at(mesh.triangles[triangle][k]).color;
        }
        assignment.candidate.vertexColored = 1;
        assignment.candidate.blendWeight = 1.0f;
        assignments.push_back(assignment);
        return;
    }
    // Without blending, or when the mapper's first candidate is vertex-coloured, only that first
    // one is kept, with full weight.
    if (!blend_ || candidates_.front().vertexColored) {
        assignments.push_back({triangle, candidates_.front()});
        assignments.back().candidate.blendWeight = 1.0f;
        return;
    }
    float sum = 0.0f;
    for (const TextureCandidate& candidate : candidates_) sum += candidate.blendWeight;
    for (TextureCandidate candidate : candidates_) {
        // Weights 0.2 and 0.6 become 0.25 and 0.75. The floor keeps a zero sum from dividing by
        // zero.
        candidate.blendWeight /= std::max(1e-10f, sum);
        assignments.push_back({triangle, candidate});
    }
}

}  // namespace reconstruction
