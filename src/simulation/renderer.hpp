// Ray-cast rendering of a textured room through a camera model.
#ifndef QUORVANE_SIMULATION_RENDERER_HPP
#define QUORVANE_SIMULATION_RENDERER_HPP

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "simulation/room.hpp"
#include "tracker/cameras/camera.hpp"
#include "util/rigid_transform.hpp"

namespace simulation {

// Renders what one camera sees of a room. Each pixel's ray (through the pixel
// centre, from the camera model's pixelToRay, so with its distortion) is
// computed once at build; per image the rays are turned into the world,
// intersected with the room's faces and the face texture is sampled
// trilinearly: bilinear within the two mip levels around the pixel's
// footprint on the face, blended linearly.
//
// render is const and may run on several threads at once.
class Renderer {
public:
    virtual ~Renderer() = default;

    // The image (8-bit grey, the camera's size; reallocated when needed) of the
    // camera at pose world_T_camera (camera frame: x right, y down, z forward).
    // Pixels without a ray are 0. Throws std::runtime_error when the camera
    // centre is not inside the room.
    virtual void render(const util::SE3& world_T_camera, cv::Mat& image) const = 0;

    // The image of a camera that moves while its lines are taken (a rolling
    // shutter): image row i (column i with `byColumn`) is seen from pose
    // linePoses[i], which holds one world_T_camera per row (per column). The
    // image is 32-bit float grey (reallocated when needed) holding the
    // texture values unrounded; pixels without a ray are 0. With all line
    // poses equal it is the image of render before rounding. Throws
    // std::invalid_argument for a pose count that is not the row (column)
    // count and std::runtime_error when a camera centre is not inside the room.
    virtual void renderLines(const std::vector<util::SE3>& linePoses, bool byColumn, cv::Mat& image) const = 0;

    // The depth image (32-bit float, the camera's size; reallocated when
    // needed) of the camera at pose world_T_camera: per pixel the distance
    // along the optical axis (camera z, metres) to the room surface the
    // pixel's ray meets; 0 for pixels without a ray. Throws
    // std::runtime_error when the camera centre is not inside the room.
    virtual void renderDepth(const util::SE3& world_T_camera, cv::Mat& depth) const = 0;

    // Pixels whose ray the camera model could not compute.
    virtual int invalidPixelCount() const = 0;

    // The room is shared; the camera is only read during build.
    static std::unique_ptr<Renderer> build(std::shared_ptr<const Room> room, const tracker::Camera& camera);
};

}  // namespace simulation

#endif
