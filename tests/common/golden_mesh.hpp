// A small mesh with every kind of index and a texture with distinct bytes,
// for the exact checks of the OBJ export and the dump that the Python
// reader checks.
#ifndef QUORVANE_TESTS_COMMON_GOLDEN_MESH_HPP
#define QUORVANE_TESTS_COMMON_GOLDEN_MESH_HPP

#include <cstdint>

#include <opencv2/core.hpp>

#include "reconstruction/mesh.hpp"

namespace test {

// Four vertices, two normals, three texture coordinates and three faces; the
// middle face is not textured. `textureType` is an OpenCV matrix type, or
// kUntextured.
constexpr int kUntextured = -1;
inline reconstruction::Mesh goldenMesh(int textureType) {
    reconstruction::Mesh mesh;
    mesh.vertices = {{0.123456789f, 1.0f, -2.0f}, {1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.5f}};
    mesh.normals = {{0.0f, 0.0f, 1.0f}, {0.6f, 0.8f, 0.0f}};
    mesh.faces = {{0, 1, 2}, {0, 2, 3}, {1, 3, 2}};
    mesh.normalIndices = {{0, 0, 0}, {1, 1, 1}, {0, 1, 0}};
    for (int i = 0; i < 4; ++i) mesh.colors.addGray(60 * i);
    mesh.colorIndices = mesh.faces;
    mesh.faceWeights = {0.5f, 1.0f, 0.25f};
    if (textureType == kUntextured) return mesh;
    mesh.texCoords = {{0.0f, 0.0f}, {1.0f, 0.0f}, {0.25f, 0.75f}};
    mesh.texCoordIndices = {{0, 1, 2}, {2, 1, 0}, {0, 0, 0}};
    mesh.faceTextured = {true, false, true};
    mesh.texture.create(2, 3, textureType);  // 3 x 2 pixels
    const std::size_t bytes = mesh.texture.total() * mesh.texture.elemSize();
    for (std::size_t i = 0; i < bytes; ++i) mesh.texture.data[i] = static_cast<std::uint8_t>(17 + 37 * i);
    return mesh;
}

}  // namespace test

#endif
