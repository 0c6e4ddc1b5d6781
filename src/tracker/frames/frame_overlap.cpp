// Projection of pixels between the frames of one frame set and the overlap
// regions built from it.
#include <cmath>
#include <limits>

#include <Eigen/Dense>

#include "tracker/cameras/camera.hpp"
#include "tracker/frames/frame.hpp"
#include "tracker/frames/frame_set_config.hpp"

namespace tracker {

bool projectPixelToFrame(
    const Eigen::Vector2d& pixel, Eigen::Vector2d& projected, const Frame& from, const Frame& to, float distance) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    projected = Eigen::Vector2d(kInf, kInf);
    if (!from.camera || !to.camera) return false;
    // The unprojection's own verdict is not needed: a failed one either
    // leaves the NaN ray or yields a usable direction.
    Eigen::Vector3d ray_from = Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN());
    from.camera->pixelToRay(pixel, ray_from);
    if (!ray_from.allFinite()) return false;

    // Frame transforms are camera_T_imu, so to_T_from = T_to * T_from^-1.
    const Eigen::Matrix4d T_from = from.getImuToCamera();
    const Eigen::Matrix4d T_to = to.getImuToCamera();
    Eigen::Vector3d p_to;
    if (distance < 0) {
        // A point at infinity: only the rotation acts on the direction.
        p_to = T_to.topLeftCorner<3, 3>() * T_from.topLeftCorner<3, 3>().inverse() * ray_from;
    } else {
        const Eigen::Vector4d p_from(distance * ray_from.x(), distance * ray_from.y(), distance * ray_from.z(), 1.0);
        p_to = (T_to * T_from.inverse() * p_from).head<3>();
    }
    Eigen::Vector2d pixel_to;
    // A point the camera cannot image (e.g. behind it) has no projection,
    // even where the model's formula would give an in-image pixel.
    if (!to.camera->rayToPixel(p_to, pixel_to)) return false;
    projected = pixel_to;
    return projected.x() >= 0 && projected.x() < to.getWidth() && projected.y() >= 0 && projected.y() < to.getHeight();
}

bool computeFrameOverlap(
    std::size_t from, std::size_t to, const Frame& fromFrame, const Frame& toFrame, OverlapRect& out, float distance) {
    out.from = from;
    out.to = to;
    out.x0 = 0;
    out.y0 = 0;
    out.x1 = static_cast<float>(toFrame.getWidth());
    out.y1 = static_cast<float>(toFrame.getHeight());
    const int w = fromFrame.getWidth();
    const int h = fromFrame.getHeight();
    // The four edge midpoints of the from image, halves in integer arithmetic.
    const Eigen::Vector2d left(0, h / 2);
    const Eigen::Vector2d right(w, h / 2);
    const Eigen::Vector2d top(w / 2, 0);
    const Eigen::Vector2d bottom(w / 2, h);
    Eigen::Vector2d p;
    bool updated = false;
    if (projectPixelToFrame(left, p, fromFrame, toFrame, distance)) {
        out.x0 = static_cast<float>(p.x());
        updated = true;
    }
    if (projectPixelToFrame(right, p, fromFrame, toFrame, distance) && p.x() > out.x0) {
        out.x1 = static_cast<float>(p.x());
        updated = true;
    }
    if (projectPixelToFrame(top, p, fromFrame, toFrame, distance)) {
        out.y0 = static_cast<float>(p.y());
        updated = true;
    }
    if (projectPixelToFrame(bottom, p, fromFrame, toFrame, distance) && p.y() > out.y0) {
        out.y1 = static_cast<float>(p.y());
        updated = true;
    }
    return updated;
}

}  // namespace tracker
