// Saving a map by file name, point-cloud exports (CSV, PCD, PLY) and the
// key-frame pose trail (JSON lines).
//
// The text exports write either the key frames' point clouds placed in the
// map frame (dense: every key frame with a non-empty cloud, ascending id) or,
// when `sparse` is set or no key frame has a cloud, the map points' positions.
// A cloud point p is written as mapPose * p (double); a normal is rotated by
// the mapPose quaternion in float and not translated.
#ifndef QUORVANE_SLAM_MAP_MAP_EXPORT_HPP
#define QUORVANE_SLAM_MAP_MAP_EXPORT_HPP

#include <iosfwd>
#include <string>

#include <Eigen/Core>

#include "slam/map/map.hpp"

namespace slam {

enum MapTextFormat : int { MAP_TEXT_PCD = 0, MAP_TEXT_CSV = 1, MAP_TEXT_PLY = 2 };

// Saves the map in the format its name ends in: ".csv", ".ply", ".pcd" (a
// point cloud; sparse when the name ends in ".sparse." and three characters),
// "._" (stem + ".pcd" and stem + ".bin" without point clouds), anything else
// the binary map with point clouds. An ending counts only where the text
// first occurs in the name (map.pcd.pcd is binary). Throws "failed to open %s
// for writing" or "failed to write map to %s"; an empty name fails an
// internal check.
void saveMap(const Map& map, const std::string& fileName);

// Writes the map as text in `format` to the file; throws "Unkown text
// format!" for another format and the errors of saveMap.
void writeMapText(const Map& map, const std::string& fileName, int format, bool sparse);

// The text writers; false when the stream has failed.
bool writeMapCsv(const Map& map, bool sparse, std::ostream& out);
bool writeMapPcd(const Map& map, bool sparse, std::ostream& out);
bool writeMapPly(const Map& map, bool sparse, std::ostream& out);

// One JSON line per key frame (ascending id): "id", "time", "position" and
// "orientation" of P = mapPose * B * inverse(A), and for a key frame with
// loop-closure edges "loopClosureIds" (targets, ascending) and
// "loopClosureLinkColors" ("#rrggbb" from red at weight 0 to green at 1;
// weights are clamped to [0, 1], NaN counts as 0). The SLAM drivers pass the
// IMU-to-output matrix as A and the IMU-to-key-frame matrix as B, so that P
// is the output frame's pose in the map. Throws "failed to open %s for
// writing" or "failed to write pose trail to %s".
void writeMapPoseTrail(const Map& map, const Eigen::Matrix4d& A, const Eigen::Matrix4d& B, const std::string& fileName);

}  // namespace slam

#endif
