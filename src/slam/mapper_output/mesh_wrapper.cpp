/*
 * Adapts the engine's reconstruction::Mesh to the public mesh interface. Counts and checks are
 * forwarded to the shared mesh, and the data accessors hand out pointers into the mesh's own
 * arrays without copying them. A null pointer stands for an array that has no entries. Faces are
 * converted corner by corner into public vectors.
 */
#include "slam/mapper_output/mesh_wrapper.hpp"

#include <stdexcept>

namespace slam {
namespace {

quorvane::Vector3f publicVector(const Eigen::Vector3f& v) { return {v.x(), v.y(), v.z()}; }

}  // namespace

MeshWrapper::MeshWrapper(std::shared_ptr<const reconstruction::Mesh> mesh) : mesh_(std::move(mesh)) {
    // Rejecting null here lets every other method dereference mesh_ without a check.
    if (!mesh_) throw std::invalid_argument("a mesh wrapper needs a mesh");
}

bool MeshWrapper::empty() const { return mesh_->empty(); }

bool MeshWrapper::hasNormals() const { return !mesh_->normals.empty(); }

std::size_t MeshWrapper::vertexCount() const { return mesh_->vertices.size(); }

std::size_t MeshWrapper::normalCount() const { return mesh_->normals.size(); }

std::size_t MeshWrapper::faceCount() const { return mesh_->faces.size(); }

std::array<quorvane::Vector3f, 6> MeshWrapper::getFace(std::size_t index) const {
    // Slots 0 to 2 take the corner positions and slots 3 to 5 take face.normals in the same corner
    // order.
    const reconstruction::Mesh::Face face = mesh_->getFace(index, true);
    std::array<quorvane::Vector3f, 6> corners;
    for (int k = 0; k < 3; ++k) {
        corners[k] = publicVector(face.positions[k]);
        corners[k + 3] = publicVector(face.normals[k]);
    }
    return corners;
}

const float* MeshWrapper::getPositionData() const {
    // The pointer is null when there are no vertices, so callers must check it before reading. It
    // stays usable only while the mesh it points into is alive and unchanged.
    return mesh_->vertices.empty() ? nullptr : mesh_->vertices.front().data();
}

const float* MeshWrapper::getNormalData() const {
    return mesh_->normals.empty() ? nullptr : mesh_->normals.front().data();
}

const std::uint32_t* MeshWrapper::getFaceVertices() const {
    // This is also null when the mesh reports itself empty, even if its face array holds entries.
    return mesh_->empty() || mesh_->faces.empty() ? nullptr : mesh_->faces.front().data();
}

const std::uint32_t* MeshWrapper::getFaceNormals() const {
    // This is null when there are no normals, so a face-normal index is never handed out against
    // an empty normal array.
    return mesh_->normals.empty() || mesh_->normalIndices.empty() ? nullptr : mesh_->normalIndices.front().data();
}

void MeshWrapper::writeObj(const std::string& path) const {
    // An empty mesh writes no file at all, not even an empty one.
    if (!mesh_->empty()) mesh_->writeObj(path);
}

}  // namespace slam
