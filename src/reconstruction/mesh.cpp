/*
 * Fills and reads the engine mesh. addVertex pairs each position with a colour at the same index,
 * and addFace appends to faces, normalIndices, colorIndices and faceWeights. getFace resolves a
 * face's stored indices back into positions, normals, colours and texture coordinates. The texture
 * lists begin only at the first textured face and are padded then, so that they keep one entry per
 * face.
 */
#include "reconstruction/mesh.hpp"

#include <stdexcept>

#include <Eigen/Geometry>

namespace reconstruction {
namespace {

// Bounds-checked read that getFace uses for every stored index, so a bad index throws
// std::out_of_range instead of reading past the array.
template <typename T>
const T& element(const std::vector<T>& list, std::size_t index) {
    if (index >= list.size()) throw std::out_of_range("mesh index out of range");
    return list[index];
}

}  // namespace

Mesh::Face Mesh::getFace(std::size_t index, bool flatNormals) const {
    const IndexTriple& corners = element(faces, index);
    // An empty per-face list means the attribute is absent; its corners then resolve to zero.
    const IndexTriple* normalTriple = normalIndices.empty() ? nullptr : &element(normalIndices, index);
    const IndexTriple* colorTriple = colorIndices.empty() ? nullptr : &element(colorIndices, index);
    const IndexTriple* texTriple = texCoordIndices.empty() ? nullptr : &element(texCoordIndices, index);
    Face face;
    for (int k = 0; k < 3; ++k) {
        face.positions[k] = element(vertices, corners[k]);
        face.normals[k] = normalTriple ? element(normals, (*normalTriple)[k]) : Eigen::Vector3f::Zero();
        face.colors[k] = colorTriple ? colors.getRgbFloat((*colorTriple)[k]) : Eigen::Vector3f::Zero();
        face.texCoords[k] = texTriple ? element(texCoords, (*texTriple)[k]) : Eigen::Vector2f::Zero();
    }
    if (flatNormals && normalTriple) {
        Eigen::Vector3f n = (face.positions[1] - face.positions[0]).cross(face.positions[2] - face.positions[0]);
        // A degenerate face has a zero cross product and keeps it, so there is no division by
        // zero.
        if (n.squaredNorm() > 0.0f) n /= n.norm();
        face.normals = {n, n, n};
    }
    face.weight = faceWeights.empty() ? 1.0f : element(faceWeights, index);
    if (!faceTextured.empty()) {
        if (index >= faceTextured.size()) throw std::out_of_range("mesh index out of range");
        face.textured = faceTextured[index] ? 1 : 0;
    }
    return face;
}

void Mesh::clear() {
    vertices.clear();
    normals.clear();
    texCoords.clear();
    colors.clear();
    faces.clear();
    normalIndices.clear();
    colorIndices.clear();
    texCoordIndices.clear();
    faceWeights.clear();
    faceTextured.clear();
    texture = cv::Mat();
}

void Mesh::addVertex(const Eigen::Vector3f& position, const std::array<std::uint8_t, 3>& color) {
    vertices.push_back(position);
    colors.addRgb(color.data());
}

void Mesh::addFace(const MeshFace& face) {
    const auto k = static_cast<std::uint32_t>(normals.size());
    normals.push_back(face.normal);
    normalIndices.push_back({k, k, k});
    faces.push_back(face.vertices);
    // Colours are stored one per vertex by addVertex, so the vertex triple also indexes the
    // colours.
    colorIndices.push_back(face.vertices);
    faceWeights.push_back(face.weight);
    // Once any face is textured, every later face needs its own entry, textured or not.
    if (face.textured || !faceTextured.empty()) appendTexCoords(face.texCoords, face.textured);
}

void Mesh::appendTexCoords(const TextureTriangle& corners, bool textured) {
    // Faces added before the first textured one get zero coordinates and a
    // clear bit.
    while (faceTextured.size() + 1 < faces.size()) appendTexTriple({}, false);
    appendTexTriple(corners, textured);
}

void Mesh::appendTexTriple(const TextureTriangle& corners, bool textured) {
    IndexTriple triple;
    for (int k = 0; k < 3; ++k) {
        triple[k] = static_cast<std::uint32_t>(texCoords.size());
        texCoords.emplace_back(corners[k][0], corners[k][1]);
    }
    texCoordIndices.push_back(triple);
    faceTextured.push_back(textured);
}

void Mesh::setTexture(const cv::Mat& image) { texture = image; }

}  // namespace reconstruction
