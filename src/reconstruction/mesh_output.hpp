// What a reconstruction writes its mesh into. The engine's mesh record
// implements it: a face adds its vertex triple to the faces and as its colour
// indices, its normal as one new normal named by all three corners, its
// weight as the face weight, and, for a textured mesh, its three texture
// coordinates as new entries named by the face with its textured bit set.
#ifndef QUORVANE_RECONSTRUCTION_MESH_OUTPUT_HPP
#define QUORVANE_RECONSTRUCTION_MESH_OUTPUT_HPP

#include <array>
#include <cstdint>

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>

#include "reconstruction/texture_renderer.hpp"

namespace reconstruction {

struct MeshFace {
    std::array<std::uint32_t, 3> vertices{};
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();  // of the face; zero for a face without area
    float weight = 1.0f;                               // the face quality
    bool textured = false;                             // texCoords hold the face's atlas coordinates
    TextureTriangle texCoords{};
};

class MeshOutput {
public:
    virtual ~MeshOutput();
    // Empties every part of the mesh, the texture included.
    virtual void clear() = 0;
    // Vertex positions in the world frame with their colours (red, green,
    // blue), in index order.
    virtual void addVertex(const Eigen::Vector3f& position, const std::array<std::uint8_t, 3>& color) = 0;
    virtual void addFace(const MeshFace& face) = 0;
    // The texture image (blue, green, red) the textured faces' coordinates
    // refer to. The producer never writes it again, so the mesh may keep the
    // image itself (OpenCV's shared data) rather than a copy.
    virtual void setTexture(const cv::Mat& texture) = 0;
};

}  // namespace reconstruction

#endif
