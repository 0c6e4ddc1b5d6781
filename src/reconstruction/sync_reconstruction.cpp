/*
 * Builds the mesh from the key frames, once per reconstruct call. Each call turns the key frames
 * into surface samples, then indexes them, builds the octree's cells, splats the samples, extracts
 * an iso-surface, smooths it and gives every vertex its attributes. With texturing on, the texture
 * candidates and the renderer then decide each face's atlas coordinates. The octree, renderer, UV
 * mapper, views and the skipped-id set live across calls, while samples, the extracted mesh,
 * attributes and assignments are refilled each time. addFaces walks the assignments with one
 * cursor, so it needs them grouped by ascending triangle. updateKeyFrameStores runs last and
 * prunes what later calls no longer need.
 */
#include "reconstruction/sync_reconstruction.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include <absl/container/flat_hash_set.h>
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <quorvane/bitmap.hpp>

#include "parameters/parameter_checks.hpp"
#include "reconstruction/cell_octree.hpp"
#include "reconstruction/mesh_smoothing.hpp"
#include "reconstruction/sample_index.hpp"
#include "reconstruction/texture_candidates.hpp"
#include "reconstruction/texture_renderer.hpp"
#include "reconstruction/uv_mapper.hpp"
#include "reconstruction/vertex_attributes.hpp"
#include "util/error.hpp"
#include "util/timing_stats.hpp"

namespace reconstruction {
namespace {

Eigen::Vector3f positionOf(const ExtractedMesh& mesh, std::uint64_t vertex) {
    const std::array<float, 3>& p = mesh.positions[vertex];
    return {p[0], p[1], p[2]};
}

// The world-to-camera matrix of the primary frame, in single precision.
Eigen::Matrix4f worldToCamera(const quorvane::CameraPose& pose) {
    // The inverse is taken on the double matrix and cast only afterwards, so single precision
    // enters once, in the result.
    const std::array<std::array<double, 4>, 4> m = pose.getCameraToWorldMatrix();
    Eigen::Matrix4d cameraToWorld;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) cameraToWorld(r, c) = m[r][c];
    }
    return cameraToWorld.inverse().cast<float>();
}

class SyncReconstructionImpl : public SyncReconstruction {
public:
    // The octree and candidates always exist. The renderer and mapper exist only with texturing,
    // and are built together. The rest of the class tests renderer_ rather than the parameter, and
    // dereferences mapper_ under that test.
    explicit SyncReconstructionImpl(const odometry::ParametersSlam& parameters)
        : parameters_(parameters), octree_(CellOctree::build(parameters_)), candidates_(parameters_) {
        if (parameters_.reconstructionTexturing) {
            renderer_ = TextureRenderer::build(parameters_);
            mapper_ = UVMapper::build();
        }
    }

    void reconstruct(const std::vector<quorvane::mapping::KeyFrame>& keyFrames, MeshOutput& mesh) override {
        if (const auto timing = util::globalTimingStats(util::GlobalTiming::RECONSTRUCTION)) timing->nextFrame();
        // Cleared before the empty check, so an empty key-frame list gives an empty mesh rather
        // than the previous one.
        mesh.clear();
        if (keyFrames.empty()) return;
        samples_.clear();
        for (const quorvane::mapping::KeyFrame& keyFrame : keyFrames) addKeyFrame(keyFrame);
        // views_.cameras is filled only when an RGB image arrives and is pruned at the end of
        // every call. An empty map therefore means no image is held, and the mesh stays as cleared
        // above.
        if (renderer_ && views_.cameras.empty()) {
            std::fputs("Quorvane WARN: no color data for texturization\n", stderr);
            return;
        }
        // Order matters here: the cells are built from the index, splatting needs the cells, and
        // extraction needs the splatted values.
        index_.build(samples_, true);
        octree_->buildCells(index_);
        octree_->splatSamples(samples_);
        octree_->extractMesh(extracted_);
        SurfaceAttributes surface(*octree_, index_, parameters_);
        // Smoothing moves vertices using the surface frame sampled from the octree and index.
        // Vertex attributes are therefore taken afterwards, at the smoothed positions.
        smoothMesh(
            extracted_, [&](const Eigen::Vector3f& p) { return surface.surfaceFrame(p); }, neighbours_);
        mesh.clear();
        attributes_.clear();
        // attributes_ is indexed by vertex number, which faceQuality and the texture candidates
        // rely on. Each vertex's attribute colour is also its mesh colour.
        for (std::uint64_t v = 0; v < extracted_.positions.size(); ++v) {
            const Eigen::Vector3f p = positionOf(extracted_, v);
            attributes_.push_back(surface.vertexAttributes(p));
            mesh.addVertex(p, attributes_.back().color);
        }
        // Must come after the attributes and before addFaces, which reads assignments_ and draws
        // on the atlas begun here.
        if (renderer_) prepareTexture();
        addFaces(mesh);
        if (renderer_) mesh.setTexture(renderer_->atlas());
        // Pruning comes after the faces because rendering still reads the images of every current
        // key frame.
        updateKeyFrameStores(keyFrames);
    }

private:
    // Ids are cut to 32 bits for the view maps. skipped_ keeps the full 64-bit id, so the warning
    // is printed once per id for the object's lifetime.
    void addKeyFrame(const quorvane::mapping::KeyFrame& keyFrame) {
        const auto id = static_cast<std::int32_t>(keyFrame.id);
        const auto* frameSet = keyFrame.frameSet.get();
        if (!frameSet || !frameSet->primaryFrame || !keyFrame.pointCloud) {
            if (skipped_.insert(keyFrame.id).second) {
                util::warnf("key frame %lld has no point cloud or camera pose; skipped in the reconstruction",
                    static_cast<long long>(keyFrame.id));
            }
            return;
        }
        const auto& rgb = frameSet->rgbFrame;
        // A key frame's image enters the atlas only the first time it is seen. Width and height,
        // however, follow the latest image of any key frame.
        if (renderer_ && rgb && rgb->image) {
            views_.width = rgb->image->getWidth();
            views_.height = rgb->image->getHeight();
            if (!views_.cameras.count(id)) {
                renderer_->addImage(id, *rgb->image);
                views_.cameras[id] = rgb->cameraPose.camera;
            }
        }
        // Refreshed on every call, so the matrix follows the current primary pose even though the
        // image and camera are kept from first sight.
        views_.worldToCamera[id] = worldToCamera(frameSet->primaryFrame->cameraPose);
        const auto camera = views_.cameras.find(id);
        // The raw pointer stays valid because views_.cameras holds the shared camera until pruning
        // at the end of the call.
        const TextureView texture{
            camera == views_.cameras.end() ? nullptr : camera->second.get(), views_.width, views_.height};
        appendKeyFrameSamples(keyFrame, parameters_, texture, samples_);
    }

    void prepareTexture() {
        candidates_.assignKeyFrames(*octree_, index_, views_, extracted_, attributes_, *mapper_, assignments_);
        // The count of vertex-coloured assignments lets the renderer grow for their 2x2 blocks.
        // This happens before beginAtlas, which resets the block counters and copies the atlas
        // into the texture drawn on.
        const auto vertexColored = std::count_if(assignments_.begin(), assignments_.end(),
            [](const TriangleAssignment& a) { return a.candidate.vertexColored != 0; });
        renderer_->reserveVertexColorTriangles(static_cast<std::size_t>(vertexColored));
        renderer_->beginAtlas();
    }

    // Quality of a face with unit normal n: the best agreement of n with its
    // vertex normals (0 to 1) times the mean vertex quality.
    float faceQuality(const isosurface::Triangle& triangle, const Eigen::Vector3f& n) const {
        // Example: dots of n with the vertex normals 0.3, 0.8 and 0.1 give h = min(1, 1.6) = 1.
        // Qualities 0.9, 0.6 and 0.3 give m = 0.6, so the face quality is 0.6.
        float h = 0.0f, m = 0.0f;
        for (const std::uint64_t v : triangle) {
            m += attributes_[v].quality / 3.0f;
            h = std::max(h, std::min(1.0f, 2.0f * n.dot(attributes_[v].normal)));
        }
        return h * m;
    }

    void addFaces(MeshOutput& mesh) {
        std::size_t cursor = 0;
        const bool texturing = parameters_.reconstructionTexturing;
        for (std::uint64_t t = 0; t < extracted_.triangles.size(); ++t) {
            const isosurface::Triangle& triangle = extracted_.triangles[t];
            MeshFace face;
            const Eigen::Vector3f p0 = positionOf(extracted_, triangle[0]);
            face.normal = (positionOf(extracted_, triangle[1]) - p0).cross(positionOf(extracted_, triangle[2]) - p0);
            // A degenerate triangle keeps a zero normal, so every dot is 0, h stays 0 and its
            // weight is 0.
            if (face.normal.squaredNorm() > 0.0f) face.normal /= face.normal.norm();
            face.weight = faceQuality(triangle, face.normal);
            bool accepted = face.weight > parameters_.reconstructionMinFaceQuality;
            TextureRenderRecord record;
            triangleCandidates_.clear();
            if (texturing) {
                // With texturing, a face without an assignment is dropped even when its quality
                // passes. For assignments on triangles 0, 0, 2: triangle 0 moves the cursor to 2,
                // triangle 1 finds triangle 2 there and is rejected, and triangle 2 matches.
                if (cursor == assignments_.size() || assignments_[cursor].triangle != t) accepted = false;
                if (accepted) textureFace(assignments_[cursor].candidate, face, record);
                // The loop runs even for rejected faces, so the cursor always skips this
                // triangle's whole group.
                for (; cursor < assignments_.size() && assignments_[cursor].triangle == t; ++cursor) {
                    if (accepted) triangleCandidates_.push_back(assignments_[cursor].candidate);
                }
            }
            if (!accepted) continue;
            // textureFace fills record only for image-textured faces, so the id test keeps
            // vertex-coloured faces, whose block is already written, out of blending.
            if (renderer_ && parameters_.reconstructionBlendTextures && record.keyFrameId != 0) {
                renderer_->renderTriangle(record, triangleCandidates_.data(), triangleCandidates_.size());
            }
            // Vertex numbers are narrowed to 32 bits for MeshFace.
            for (int k = 0; k < 3; ++k) face.vertices[k] = static_cast<std::uint32_t>(triangle[k]);
            mesh.addFace(face);
        }
    }

    // The face's atlas coordinates from its first candidate.
    void textureFace(const TextureCandidate& first, MeshFace& face, TextureRenderRecord& record) {
        face.textured = true;
        if (first.vertexColored) {
            // Writes the colours into the next 2x2 block of the texture and returns that block's
            // texel-centre coordinates.
            face.texCoords = renderer_->vertexColorTriangle(first);
            return;
        }
        for (int k = 0; k < 3; ++k) face.texCoords[k] = renderer_->atlasCoords(first.keyFrameId, first.imageCoords[k]);
        // The record keeps the image coordinates so blending can redraw this face from all its
        // candidates.
        record = {first.keyFrameId, first.imageCoords};
    }

    void updateKeyFrameStores(const std::vector<quorvane::mapping::KeyFrame>& keyFrames) {
        current_.clear();
        for (const auto& keyFrame : keyFrames) current_.insert(static_cast<std::int32_t>(keyFrame.id));
        drop_.clear();
        if (mapper_) {
            // Truncates: 10 key frames with a fraction of 0.35 give 3.5, so 3 key frames are kept.
            const auto keep = static_cast<std::size_t>(static_cast<double>(keyFrames.size()) *
                static_cast<double>(parameters_.reconstructionImageKeepFraction));
            mapper_->reduceKeyFrames(keep, removed_);
            drop_.insert(removed_.begin(), removed_.end());
        }
        // A camera is removed, together with its renderer image, when its key frame is gone or the
        // mapper dropped it; the renderer marks that image's cell free for reuse. A dropped key
        // frame that is still current has its image added again on the next call, because its
        // camera is missing.
        for (auto entry = views_.cameras.begin(); entry != views_.cameras.end();) {
            if (current_.count(entry->first) && !drop_.contains(entry->first)) {
                ++entry;
                continue;
            }
            if (renderer_) renderer_->removeImage(entry->first);
            entry = views_.cameras.erase(entry);
        }
        // Matrices are kept for every current key frame, dropped or not, since addKeyFrame
        // rewrites them anyway.
        for (auto entry = views_.worldToCamera.begin(); entry != views_.worldToCamera.end();) {
            entry = current_.count(entry->first) ? std::next(entry) : views_.worldToCamera.erase(entry);
        }
    }

    // A copy, so the caller's parameters need not outlive this object.
    const odometry::ParametersSlam parameters_;
    std::unique_ptr<CellOctree> octree_;  // owns the splat random generator
    std::vector<SurfaceSample> samples_;
    std::unique_ptr<TextureRenderer> renderer_;
    std::unique_ptr<UVMapper> mapper_;
    KeyFrameViews views_;
    SampleIndex index_;
    ExtractedMesh extracted_;
    std::vector<VertexAttributes> attributes_;
    VertexNeighbours neighbours_;
    std::vector<std::int32_t> removed_;
    absl::flat_hash_set<std::int32_t> drop_;
    TextureCandidates candidates_;
    std::vector<TriangleAssignment> assignments_;
    std::vector<TextureCandidate> triangleCandidates_;
    std::set<std::int32_t> current_;
    std::set<std::int64_t> skipped_;  // ids already warned about
};

}  // namespace

MeshOutput::~MeshOutput() = default;
SyncReconstruction::~SyncReconstruction() = default;

std::unique_ptr<SyncReconstruction> SyncReconstruction::build(const odometry::ParametersSlam& parameters) {
    // Every check runs before anything is built, so invalid parameters throw without creating a
    // reconstruction.
    checkReconstructionParameters(parameters);
    odometry::checkFiniteNonNegative("reconstructionImageKeepFraction", parameters.reconstructionImageKeepFraction);
    return std::make_unique<SyncReconstructionImpl>(parameters);
}

}  // namespace reconstruction
