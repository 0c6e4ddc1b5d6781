// The texture of a textured mesh. The key frames' RGB images live in one
// atlas image, a square grid of equal cells with one image per cell; a mesh
// build copies the atlas into an output texture and paints every triangle's
// region of its own key frame's cell with a weighted blend of the same
// triangle as every candidate key frame saw it (affine warps). Triangles
// without a key frame get a 2 x 2 patch of their vertex colours in a cell
// that holds no image. The atlas never exceeds the maximum side; when more
// cells are needed, all images shrink to half size and the grid doubles.
//
// Texture and image coordinates are (u, v) with v measured upwards from the
// bottom of the image: u = x / width, v = 1 - y / height.
#ifndef QUORVANE_RECONSTRUCTION_TEXTURE_RENDERER_HPP
#define QUORVANE_RECONSTRUCTION_TEXTURE_RENDERER_HPP

#include <array>
#include <cstdint>
#include <memory>

#include <opencv2/core/mat.hpp>
#include <quorvane/bitmap.hpp>

#include "parameters/parameters.hpp"
#include "reconstruction/uv_mapper.hpp"

namespace reconstruction {

using TexturePoint = std::array<float, 2>;
using TextureTriangle = std::array<TexturePoint, 3>;

// A triangle in its own key frame's image.
struct TextureRenderRecord {
    std::int32_t keyFrameId = 0;
    TextureTriangle imageCoords{};
};

class TextureRenderer {
public:
    // A renderer whose atlas side stays below reconstructionMaxTextureSize
    // (refused with std::invalid_argument unless positive); no atlas yet.
    static std::unique_ptr<TextureRenderer> build(const odometry::ParametersSlam& parameters);

    virtual ~TextureRenderer();
    // Stores the image (grey, RGB or RGBA, 8 bits per channel) in a cell:
    // a given-back cell first, else the next new one, growing the atlas when
    // none is left. The first image fixes the cell size; throws
    // "Quorvane error: x:50" when its longer side reaches the maximum.
    virtual void addImage(std::int32_t keyFrameId, quorvane::Bitmap& image) = 0;
    // Gives the key frame's cell back (its pixels stay until reused).
    virtual void removeImage(std::int32_t keyFrameId) = 0;
    // Atlas coordinates of an image point of the key frame; (0, 0) for id 0;
    // std::out_of_range for an id without a cell.
    virtual TexturePoint atlasCoords(std::int32_t keyFrameId, const TexturePoint& imagePoint) const = 0;
    // Starts a texture: the output becomes a new copy of the atlas. An output
    // handed out by atlas() is never written again (growth and the next
    // texture start new images), so a mesh shares it rather than copying it.
    virtual void beginAtlas() = 0;
    // Grows the atlas when the cells without images cannot take `count`
    // vertex-coloured triangles.
    virtual void reserveVertexColorTriangles(std::size_t count) = 0;
    // Paints the triangle into the output over its rectangle, through a mask:
    // the blend of the candidates' views of it, each weighted.
    virtual void renderTriangle(
        const TextureRenderRecord& record, const TextureCandidate* candidates, std::size_t count) = 0;
    // Writes the candidate's vertex colours as the next 2 x 2 patch and
    // returns the atlas coordinates of the three coloured pixels' centres.
    virtual TextureTriangle vertexColorTriangle(const TextureCandidate& candidate) = 0;
    // The output texture (blue, green, red).
    virtual const cv::Mat& atlas() const = 0;
};

}  // namespace reconstruction

#endif
