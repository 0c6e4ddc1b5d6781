// The whole mesh from the key frames, synchronously: surface samples from the
// key frames' point clouds, the cell octree and its signed values, the
// iso-surface, smoothing, vertex normals, colours and qualities, optionally
// a texture from the key-frame images, and the faces that pass the quality
// threshold. Each call rebuilds the mesh from scratch; what carries over is
// the key frames' cameras and images for texturing, their world-to-camera
// matrices, the UV mapper's key frames and the splat random generator.
#ifndef QUORVANE_RECONSTRUCTION_SYNC_RECONSTRUCTION_HPP
#define QUORVANE_RECONSTRUCTION_SYNC_RECONSTRUCTION_HPP

#include <memory>
#include <vector>

#include <quorvane/mapping.hpp>

#include "parameters/parameters.hpp"
#include "reconstruction/mesh_output.hpp"

namespace reconstruction {

class SyncReconstruction {
public:
    // Throws std::invalid_argument naming a reconstruction parameter whose
    // value cannot work (the parameters are copied).
    static std::unique_ptr<SyncReconstruction> build(const odometry::ParametersSlam& parameters);

    virtual ~SyncReconstruction();
    // Rebuilds `mesh` from the key frames (ids taken as their low 32 bits).
    // A key frame without a frame set, a primary frame or a point cloud is
    // skipped with a warning (once per id). With texturing on and no
    // key-frame image ever received, warns and leaves the mesh empty.
    virtual void reconstruct(const std::vector<quorvane::mapping::KeyFrame>& keyFrames, MeshOutput& mesh) = 0;
};

}  // namespace reconstruction

#endif
