// The engine's triangle mesh: what the dense reconstruction fills, the
// reconstruction service publishes by shared pointer and the public mesh
// wraps. Vertex positions are in the map's world frame.
//
// Every index names an element of its array; each per-face list
// (normalIndices, colorIndices, texCoordIndices, faceWeights, faceTextured)
// is empty or has one entry per face, and a mesh with a texture has one
// faceTextured bit per face. A published mesh is never written again.
#ifndef QUORVANE_RECONSTRUCTION_MESH_HPP
#define QUORVANE_RECONSTRUCTION_MESH_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>

#include "reconstruction/reconstruction.hpp"
#include "util/point_cloud.hpp"

namespace reconstruction {

class Mesh : public StoredMesh {
public:
    using IndexTriple = std::array<std::uint32_t, 3>;

    // One face with its corners' attributes resolved.
    struct Face {
        std::array<Eigen::Vector3f, 3> positions;
        std::array<Eigen::Vector3f, 3> normals;  // (0, 0, 0) without normal indices
        std::array<Eigen::Vector3f, 3> colors;   // red, green, blue in 0..1; (0, 0, 0) without colour indices
        std::array<Eigen::Vector2f, 3> texCoords;
        float weight = 1.0f;
        std::int32_t textured = -1;  // the face's faceTextured bit; -1 when the mesh has no flags
    };

    std::vector<Eigen::Vector3f> vertices;
    std::vector<Eigen::Vector3f> normals;
    std::vector<Eigen::Vector2f> texCoords;  // (u, v) in the texture, v upwards
    util::PointColors colors;
    std::vector<IndexTriple> faces;  // into vertices
    std::vector<IndexTriple> normalIndices;
    std::vector<IndexTriple> colorIndices;
    std::vector<IndexTriple> texCoordIndices;
    std::vector<float> faceWeights;  // empty: 1 for every face
    std::vector<bool> faceTextured;
    // 8-bit grey, 16-bit grey, 8-bit BGR or 8-bit BGRA; empty when untextured.
    cv::Mat texture;

    bool empty() const { return vertices.empty(); }

    // Face `index`. With `flatNormals` and normal indices, all three normals
    // are the unit normal of the corner positions (zero for a face without
    // area). Throws std::out_of_range for an index outside `faces` or a
    // stored index outside its array.
    Face getFace(std::size_t index, bool flatNormals) const;

    // Writes the OBJ file at `path` and, for a textured mesh, the MTL and PNG
    // files named after its stem beside it (STEM.mtl and STEM.png, or, when
    // the OBJ in place names those or other files hold them, STEM.alt.mtl
    // and STEM.alt.png, then STEM.alt2 and on: the set changes as one, the
    // OBJ renamed last and the earlier set's files removed after it, so that
    // a crash leaves the OBJ with the files it names; a file the OBJ in place
    // does not name is never written or removed); creates the OBJ's
    // directory with its missing parents. A failed write leaves the files in
    // place as they were. The OBJ holds the vertices that faces use, in index
    // order (so its vertex numbers differ from the indices here when some
    // vertex belongs to no face). Throws std::out_of_range for a face naming
    // a vertex outside `vertices` (before anything is written), "Quorvane
    // error: Could not create directory: D", "Quorvane error: Could not write
    // file: P" (a file that cannot be opened or written, or every set's names
    // taken), and saveTexturePng's errors.
    void writeObj(const std::string& path) const override;

    // Filling by the reconstruction. clear() empties every array, the colours
    // and the texture. A face adds its vertex triple to `faces` and
    // `colorIndices`, its normal as one new normal named three times, its
    // weight, and, when textured, three new texture coordinates with a set
    // bit; untextured faces of a mesh with textured ones get a clear bit and
    // zero coordinates, so the per-face lists stay complete. setTexture keeps
    // the image itself (its data shared with the producer, which never writes
    // it again).
    void clear() override;
    void addVertex(const Eigen::Vector3f& position, const std::array<std::uint8_t, 3>& color) override;
    void addFace(const MeshFace& face) override;
    void setTexture(const cv::Mat& image) override;

private:
    void appendTexCoords(const TextureTriangle& corners, bool textured);
    void appendTexTriple(const TextureTriangle& corners, bool textured);
};

}  // namespace reconstruction

#endif
