// The AprilTag marker map file: a JSON array with one object per marker,
//   [{"id": 0, "family": "tag36h11", "size": 0.16,
//     "tagToWorld": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}]
// giving the marker id, its family, its edge length in metres and the rigid
// transform from marker to world coordinates (row by row).
#ifndef QUORVANE_SLAM_MARKERS_APRIL_TAG_MAP_HPP
#define QUORVANE_SLAM_MARKERS_APRIL_TAG_MAP_HPP

#include <string>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json_fwd.hpp>

#include "slam/markers/april_tag.hpp"

namespace slam {

// The definitions in file order. Throws std::runtime_error with the engine's
// error prefix:
//   "Cannot open file: PATH", "Could not parse json file: PATH: REASON"
//   (naming the field; util::parseJsonText),
//   "The AprilTag map PATH (aprilTagPath) must be a JSON array of markers, not
//   TYPE",
//   "An AprilTag in PATH is missing field 'KEY'" (keys looked for in the order
//   id, tagToWorld, size, family; any of them when an element is no object),
//   "AprilTag number N in PATH: field 'KEY' must be ..., not TYPE" (an id that
//   is no integer from 0, a size or family of the wrong type),
//   "AprilTag with id=ID in PATH: field 'size' is S; it must be the marker's
//   edge length in metres, above 0 and at most 100",
//   "AprilTag with id=ID in PATH: " and the matrix reader's message,
//   "AprilTag with id=ID is defined multiple times in PATH",
//   "AprilTag with id=ID has invalid invalid tagToWorld transformation matrix!"
//   (|1 - det R| > 0.001, |R R^T - I|_F > 0.001 or a last row other than
//   0 0 0 1, and any non-finite element).
std::vector<AprilTag::TagDefinition> readAprilTagMap(const std::string& path);

// The 4 x 4 matrix under `key`, row by row. Throws "Json has no key: KEY"
// when `value` is no object or lacks the key, and an error naming the matrix
// when it is not 4 rows of 4 numbers.
Eigen::Matrix4d readJsonMatrix4(const nlohmann::json& value, const std::string& key);

}  // namespace slam

#endif
