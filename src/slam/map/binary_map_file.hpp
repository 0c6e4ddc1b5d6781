// The binary map file: the one map format that loads back.
//
// Little-endian, no padding. Sections in order: the version ("1.53.1", one
// int32 per character), the descriptor table, map points with their
// descriptor observations, cameras with their models, and key frames with
// poses, the odometry link from the previous key frame, observations, loop-
// closure edges, an optional point cloud and the constraint flags. Poses are
// 4 x 4 column-major float64 matrices. Not stored: key-frame frame indices,
// other odometry links, edge weights, descriptor scales, landmarks, IMU
// states, features, image info, the marginalisation prior, the aligned flag
// and the pending key frame.
//
// Camera ids below 1000000 load as id + 1000000, in the camera section and in
// every pixel observation, so that a loaded map's cameras never share ids
// with those of the running SLAM (which numbers its cameras from 0).
#ifndef QUORVANE_SLAM_MAP_BINARY_MAP_FILE_HPP
#define QUORVANE_SLAM_MAP_BINARY_MAP_FILE_HPP

#include <iosfwd>
#include <string>

#include "slam/map/map.hpp"

namespace slam {

// The version the file carries, the engine's version.
extern const char* const kMapFileVersion;
// Camera ids below this move up by it on loading.
constexpr int kLoadedCameraIdOffset = 1000000;

// Writes the map. With withPointClouds false no key-frame cloud is written.
// False when the stream fails. A map the reader would refuse throws before
// anything is written: a key frame or map point of id 0, a camera without a
// model or of negative id, an observation without pixels, of a missing map
// point or naming a camera the map lacks, a previous key frame that is not a
// stored key frame of smaller id, descriptors or cloud normals and colours
// of inconsistent length, and a value that is not finite or beyond the
// map's bounds (a time, pose, position, model parameter, pixel, noise,
// descriptor or absolute-pose value; coordinates within 1e7 m, times within
// 1e11 s, pixels within 1e6). Two values have no place in the file and are
// written otherwise: a depth that is not finite (or beyond 1e7 m) as none
// (-1), and cloud points (with their normals and colours) that are not
// finite are left out. Only a relative-pose link from the previous key frame
// is written; links of other kinds have no place in the file.
bool writeMapBinary(const Map& map, std::ostream& out, bool withPointClouds);

// Clears the map and reads a map written by writeMapBinary into it. False
// when the data ends early or holds a record the writer would not write (a
// count larger than the data left or negative, an unknown or repeated
// descriptor index, a repeated map point, camera or key-frame id, a negative
// camera id or one the camera section lacks, a previous key frame not read
// before, a value that is not finite or beyond the map's bounds, a pose
// that is not a rigid transform, ...); the map then holds what was read so
// far. The reason names the record ("key frame 12: the observation of map
// point 9 names camera 7, which the file does not hold") and goes to
// `refusal` when given, else to a warning. Nothing is allocated beyond what
// the data can fill. Throws "Binary map version (%s) must be the same as
// the SDK version (%s)" unless skipVersionCheck.
bool readMapBinary(Map& map, std::istream& in, bool skipVersionCheck, std::string* refusal = nullptr);

// Empty when the file starts as a map file does (a version of 1 to 64
// printable characters) or cannot be read; otherwise why it is none, naming
// what it looks like: "it is a point cloud (PCD)", "it holds text (a point
// cloud as CSV, say)", "it is empty", ...
std::string notMapFileReason(const std::string& path);

// Opens the file and reads it into the map; throws "failed to open %s for
// reading", "%s is not a map file: REASON" (notMapFileReason, whatever
// skipVersionCheck says), "failed to read map from %s: REASON" (a folder
// too), and the version refusal naming the file and `skipMapVersionCheck`.
void loadMap(Map& map, const std::string& path, bool skipVersionCheck);

}  // namespace slam

#endif
