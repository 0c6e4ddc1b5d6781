// The mapping outputs of the exported interface: the map, its key frames with
// their camera frames and point clouds, and the dense mesh. The SLAM mapper
// implements the abstract records; they share the engine's data, so their
// services are to be used from one thread at a time.
//
// The SLAM runs when quorvane::Vio::Builder::setMapperCallback is set (or
// `useSlam: true`); vio.hpp says there how a map is saved (`mapSavePath`)
// and loaded (`mapLoadPath` with `fixedMap: true`), and
// docs/threads-and-files.md on which thread the callback runs and how the
// SLAM's thread is chosen. Poses and positions here are in the
// map's world, the world of the VIO outputs. In a loaded map the mapper
// publishes the key frames this run adds to it; the loaded ones are not
// repeated. Whether the run has found its place in the map shows in the VIO
// outputs: INIT with `relocalizing` set until the SLAM recognises a place,
// TRACKING in the map's world from then on (quorvane::VioOutput).
#ifndef QUORVANE_MAPPING_HPP
#define QUORVANE_MAPPING_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <quorvane/types.hpp>

namespace quorvane {

class Bitmap;

namespace mapping {

// An AprilTag seen in a frame.
struct VisualMarker {
    std::int32_t id;
    float size;  // metres; 0 when not known
    PixelCoordinates center;
    // Bottom-left, bottom-right, top-right, top-left in the marker's own frame
    // (centred on the marker, x right, y down, z into the tag).
    std::array<PixelCoordinates, 4> corners;
    bool hasPose;  // false for markers of unknown size
    Pose pose;     // camera-to-marker; identity without a size
};

// One camera frame of a key frame.
struct Frame {
    CameraPose cameraPose;
    std::shared_ptr<Bitmap> image;  // may be null
    double depthScale = -1.0;       // metres per depth unit; −1.0 for frames that are not depth images
    std::vector<FeaturePoint> sparseFeatures;
    std::vector<VisualMarker> visualMarkers;
};

// The camera frames of one key frame. The frames' images are in the first
// output that holds the key frame only; later outputs carry the same frames
// without them (image null), so that a long run's outputs do not keep every
// image. Keep that first output's frame set (or frames) to read its images,
// undistort them or align depth to them later.
class FrameSet {
public:
    std::shared_ptr<Frame> primaryFrame;  // each may be null
    std::shared_ptr<Frame> secondaryFrame;
    std::shared_ptr<Frame> rgbFrame;
    std::shared_ptr<Frame> depthFrame;

    // The depth frame re-projected into the camera of `target`.
    virtual std::shared_ptr<const Frame> getAlignedDepthFrame(const std::shared_ptr<const Frame>& target) const = 0;
    // `distortedFrame` with its image undistorted to a pinhole camera. Throws
    // std::runtime_error "Quorvane error: getUndistortedFrame called with null
    // distortedFrame" for a null frame or a frame without image (that of a
    // later output).
    virtual std::shared_ptr<const Frame> getUndistortedFrame(
        const std::shared_ptr<const Frame>& distortedFrame) const = 0;

    virtual ~FrameSet();
};

// Points of a key frame in its primary camera's coordinates, with optional
// normals and colours.
class PointCloud {
public:
    virtual std::size_t size() const = 0;
    virtual bool empty() const = 0;
    virtual bool hasNormals() const = 0;
    virtual bool hasColors() const = 0;
    // Single points; an index out of range throws std::out_of_range.
    virtual Vector3f getPosition(std::size_t index) const = 0;
    virtual Vector3f getNormal(std::size_t index) const = 0;
    virtual std::array<std::uint8_t, 3> getRGB24(std::size_t index) const = 0;  // red, green, blue
    // Contiguous data, three values per point, or null when absent.
    virtual const float* getPositionData() const = 0;
    virtual const float* getNormalData() const = 0;
    virtual const std::uint8_t* getRGB24Data() const = 0;

    virtual ~PointCloud();
};

// A triangle mesh of the mapped space.
class Mesh {
public:
    virtual bool empty() const = 0;  // no vertices
    virtual bool hasNormals() const = 0;
    virtual std::size_t vertexCount() const = 0;
    virtual std::size_t normalCount() const = 0;
    virtual std::size_t faceCount() const = 0;
    // Face `index`: its three corner positions, then its three corner normals.
    virtual std::array<Vector3f, 6> getFace(std::size_t index) const = 0;
    // Contiguous data, three values per vertex, normal or face, or null when
    // absent.
    virtual const float* getPositionData() const = 0;
    virtual const float* getNormalData() const = 0;
    virtual const std::uint32_t* getFaceVertices() const = 0;
    virtual const std::uint32_t* getFaceNormals() const = 0;
    // Writes the mesh as a Wavefront OBJ file (nothing for an empty mesh).
    virtual void writeObj(const std::string& path) const = 0;

    virtual ~Mesh();
};

struct KeyFrame {
    std::int64_t id;
    std::shared_ptr<FrameSet> frameSet;
    std::shared_ptr<PointCloud> pointCloud;  // may be null
    Vector3d angularVelocity;                // rad/s
};

struct Map {
    std::map<std::int64_t, std::shared_ptr<KeyFrame>> keyFrames;  // ascending id
    std::map<std::int64_t, Vector3d> mapPoints;                   // world positions
};

// What a mapper callback receives: the map after a SLAM step, and once more,
// final, at shutdown. What a user may rely on:
//  - `map->keyFrames` are the key frames this run added to the map and that
//    are still in it. A loaded map's own key frames are not among them
//    (they have no frames to show): in a loaded map held fixed (fixedMap)
//    the outputs hold at most the key frame the run placed last.
//  - Shutdown first removes the run's newest key frames
//    (droppedNewestKeyFrames, 3 by default; never a loaded map's), so the
//    final output lacks them, and in a loaded map held fixed it holds no key
//    frame and no map point at all. droppedNewestKeyFrames: 0 keeps them.
//  - Every sparse feature of an output names a map point of `map->mapPoints`
//    at that output's position of it; `map->mapPoints` holds the map points
//    the key frames' frames show, at their positions in the map when the
//    output was made.
//  - `updatedKeyFrames` lists the key frames added, removed, moved or whose
//    map points changed since the previous output; `updatedMapPoints` the
//    map points the primary frames of those key frames show, and those that
//    moved, left the map or are no longer shown since.
//  - Images: see FrameSet.
struct MapperOutput {
    std::shared_ptr<Map> map;  // always set
    std::vector<std::int64_t> updatedKeyFrames;
    std::vector<std::int64_t> updatedMapPoints;
    std::shared_ptr<Mesh> mesh;  // null without a dense mesh
    bool finalMap = false;
};

}  // namespace mapping
}  // namespace quorvane

#endif
