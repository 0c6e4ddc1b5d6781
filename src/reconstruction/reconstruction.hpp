// The dense reconstruction as the SLAM driver sees it: a service that takes
// the mapper's outputs, rebuilds the mesh of the mapped space on its own
// worker thread ("dense reconstruction") and hands back the latest finished
// mesh, so that the SLAM thread never waits for meshing.
//
// Calling order: addKeyFrames only while isBusy is false (or after
// waitUntilIdle); addKeyFrameImage, getMesh, isBusy, takeError and clear at
// any time, from one thread.
#ifndef QUORVANE_RECONSTRUCTION_RECONSTRUCTION_HPP
#define QUORVANE_RECONSTRUCTION_RECONSTRUCTION_HPP

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <quorvane/mapping.hpp>

#include "parameters/parameters.hpp"
#include "reconstruction/mesh_output.hpp"

namespace reconstruction {

// A mesh the service can fill, publish and export.
class StoredMesh : public MeshOutput {
public:
    // Writes the mesh as OBJ (with MTL and PNG beside it when textured).
    virtual void writeObj(const std::string& path) const = 0;
};

using MeshFactory = std::function<std::unique_ptr<StoredMesh>()>;

class Reconstruction {
public:
    // Null when reconstructionEnabled is off; otherwise a running service
    // whose meshes come from `meshFactory` (pooled: at most 100, made five
    // at a time). Throws std::invalid_argument naming a reconstruction
    // parameter that cannot work.
    static std::unique_ptr<Reconstruction> build(const odometry::ParametersSlam& parameters, MeshFactory meshFactory);

    // close() unless it was called; a failure to write is reported as a
    // warning.
    virtual ~Reconstruction();
    // Stops the worker after the running reconstruction (queued key frames
    // are dropped) and, when meshOutputPath is set and a mesh was finished,
    // writes the latest mesh there (whole or not at all). Throws what
    // writing threw; when the last reconstruction failed, it throws after
    // writing, saying so and that the file holds the mesh finished before it
    // (or none), which must not pass for the final one. A second call does
    // nothing.
    virtual void close() = 0;
    // Queues the output's key frames for the worker (replacing any queued
    // ones). Stored images of these key frames become their RGB frames;
    // stored images of ids up to the largest id of the output are dropped.
    virtual void addKeyFrames(std::shared_ptr<quorvane::mapping::MapperOutput> output) = 0;
    // Keeps a private copy of the key frame's RGB frame and image for
    // texturing (the first copy per id stays). Throws when the key frame has
    // no RGB frame; ignores one without an image.
    virtual void addKeyFrameImage(const quorvane::mapping::KeyFrame& keyFrame) = 0;
    // The latest finished mesh; null before the first. Never changed again.
    virtual std::shared_ptr<StoredMesh> getMesh() = 0;
    // True from addKeyFrames with key frames until their mesh is published
    // (or their reconstruction failed).
    virtual bool isBusy() = 0;
    virtual void waitUntilIdle() = 0;
    // The worker's latest failure (reported as a warning when it happened),
    // cleared by the call; null when none.
    virtual std::exception_ptr takeError() = 0;
    // The map the key frames came from was cleared: forgets its queued key
    // frames, stored images and latest mesh (getMesh is null until a later
    // reconstruction finishes). A reconstruction under way ends as it would,
    // busy until then, and its mesh or failure is dropped.
    virtual void clear() = 0;
};

}  // namespace reconstruction

#endif
