// Surface samples: the points of the key frames' point clouds in the world
// frame, with the direction they were seen from, for the dense reconstruction.
#ifndef QUORVANE_RECONSTRUCTION_SURFACE_SAMPLES_HPP
#define QUORVANE_RECONSTRUCTION_SURFACE_SAMPLES_HPP

#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <quorvane/mapping.hpp>

#include "parameters/parameters.hpp"

namespace reconstruction {

struct SurfaceSample {
    Eigen::Vector3f position = Eigen::Vector3f::Zero();  // world frame
    // Points from the free (camera) side into the surface.
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();
    // Unit vector from the key-frame camera centre to the point.
    Eigen::Vector3f viewDirection = Eigen::Vector3f::Zero();
    // Red, green, blue in 0 to 1; (0, 0, 0) when the point has no colour.
    Eigen::Vector3f color = Eigen::Vector3f::Zero();
    std::int32_t keyFrameId = 0;  // the key frame whose RGB image sees the point; 0 when none
    float distance = 0.0f;        // from the key-frame camera centre, metres
};

// What texturing knows of a key frame: the camera of its RGB image (null when
// none was stored) and the size of the most recent key-frame image.
struct TextureView {
    const quorvane::Camera* camera = nullptr;
    int width = -1;
    int height = -1;
};

// Appends the samples of one key frame, its points in index order. The pose is
// the primary frame's camera pose. A point is kept when its distance d from the
// camera centre lies in [reconstructionMinDistance,
// reconstructionMaxDistance] (d not a number is dropped). Its normal is minus
// the rotated cloud normal, or the view direction for a cloud without
// normals. With colours: black points are dropped under
// reconstructionSkipBlack; with reconstructionTexturing a point keeps its
// colour, and gets the key frame's id, only when `texture` has a camera that
// projects it into the image, otherwise its colour becomes black (and under
// reconstructionSkipBlack it is dropped).
//
// A key frame without a frame set, a primary frame or a point cloud
// contributes nothing and gives false, so that one such key frame does not
// stop the reconstruction of the others.
bool appendKeyFrameSamples(const quorvane::mapping::KeyFrame& keyFrame, const odometry::ParametersSlam& parameters,
    const TextureView& texture, std::vector<SurfaceSample>& samples);

}  // namespace reconstruction

#endif
