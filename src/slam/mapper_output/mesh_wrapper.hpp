// The public mesh over the engine's mesh record, sharing its arrays.
#ifndef QUORVANE_SLAM_MAPPER_OUTPUT_MESH_WRAPPER_HPP
#define QUORVANE_SLAM_MAPPER_OUTPUT_MESH_WRAPPER_HPP

#include <memory>
#include <string>

#include <quorvane/mapping.hpp>

#include "reconstruction/mesh.hpp"

namespace slam {

class MeshWrapper : public quorvane::mapping::Mesh {
public:
    // `mesh` must not be null.
    explicit MeshWrapper(std::shared_ptr<const reconstruction::Mesh> mesh);

    bool empty() const override;
    bool hasNormals() const override;
    std::size_t vertexCount() const override;
    std::size_t normalCount() const override;
    std::size_t faceCount() const override;
    // Corner positions, then the face's unit normal three times (zero
    // normals for a mesh without normal indices); std::out_of_range for an
    // index outside the faces.
    std::array<quorvane::Vector3f, 6> getFace(std::size_t index) const override;
    const float* getPositionData() const override;
    const float* getNormalData() const override;
    const std::uint32_t* getFaceVertices() const override;
    const std::uint32_t* getFaceNormals() const override;
    // Nothing for an empty mesh; otherwise reconstruction::Mesh::writeObj.
    void writeObj(const std::string& path) const override;

    const std::shared_ptr<const reconstruction::Mesh>& mesh() const { return mesh_; }

private:
    std::shared_ptr<const reconstruction::Mesh> mesh_;
};

}  // namespace slam

#endif
