// Depth images re-projected into another camera. The depth camera's
// normalised ray of every depth pixel is computed once; aligning one depth
// image is then one transform and one projection per valid depth pixel into
// a 16-bit z-buffer of the target's size, where the nearest depth wins.
#ifndef QUORVANE_SLAM_MAPPER_OUTPUT_ALIGNER_HPP
#define QUORVANE_SLAM_MAPPER_OUTPUT_ALIGNER_HPP

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <quorvane/mapping.hpp>

namespace slam {

class Aligner {
public:
    // Rays of `depthCamera` for depth images of depthWidth x depthHeight and
    // the splat radii for images of `targetCamera` of targetWidth x
    // targetHeight. Throws std::invalid_argument for a null camera or a size
    // below 1.
    Aligner(std::shared_ptr<const quorvane::Camera> depthCamera, std::shared_ptr<const quorvane::Camera> targetCamera,
        int targetWidth, int targetHeight, int depthWidth, int depthHeight);

    // The depth of `depth` (16-bit grey, raw values times depthScale in
    // metres) seen by `target`'s camera, as a new frame with target's camera
    // pose, a 16-bit image of the target size and depth's depth scale.
    // `depthToTarget` maps depth-camera into target-camera coordinates;
    // target's camera and both sizes are those of the constructor. Each
    // depth sample fills a (2 rx + 1) x (2 ry + 1) block around its pixel
    // where that is empty or farther; depths beyond the 16-bit range are
    // stored as 65535, points behind the target camera are skipped.
    std::shared_ptr<quorvane::mapping::Frame> align(const quorvane::mapping::Frame& target,
        const quorvane::mapping::Frame& depth, const Eigen::Matrix4d& depthToTarget) const;

    // True when this aligner serves these cameras and sizes.
    bool serves(const quorvane::Camera* depthCamera, const quorvane::Camera* targetCamera, int targetWidth,
        int targetHeight, int depthWidth, int depthHeight) const;

    int splatRadiusX() const { return splatX_; }
    int splatRadiusY() const { return splatY_; }

private:
    void splat(std::uint16_t* pixels, int u, int v, std::uint16_t value) const;

    std::shared_ptr<const quorvane::Camera> depthCamera_;
    std::shared_ptr<const quorvane::Camera> targetCamera_;
    std::vector<Eigen::Vector2d> rays_;  // x + y * depth width; NaN where the camera has no forward ray
    int targetWidth_;
    int targetHeight_;
    int depthWidth_;
    int depthHeight_;
    int splatX_;
    int splatY_;
};

}  // namespace slam

#endif
