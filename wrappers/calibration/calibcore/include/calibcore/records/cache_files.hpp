// The byte layout of the calibration's two cache files, "detected_corners.cereal"
// (detected and rejected corners of every frame and camera) and
// "init_poses.cereal" (initial camera poses), written with cereal's plain
// binary archive: native byte order (little-endian on x86-64), no header, no
// version, no padding.
//
// U8B, S8B, S4B: unsigned 64-bit, signed 64-bit, signed 32-bit integers; D8B:
// double. A list is its element count (U8B), then its elements.
//   key record        S8B timestamp_ns, S8B cam_index                  16 bytes
//   corner record     U8B n, n × (D8B x, D8B y) positions,
//                     U8B m, m × S4B ids, U8B k, k × D8B radii
//   pose record       3 × D8B translation, 4 × D8B quaternion x, y, z, w,
//                     U8B num_inliers, U8B n, n × (D8B x, D8B y) reprojections
//   corner file       the detected map, then the rejected map
//   pose file         the initial-pose map
// A map is its entry count, then (key record, value record) per entry, in
// key order (timestamp, then camera): a file's bytes depend only on its data.
// The readers take the lists as they come (n, m, k need not agree); whether
// the data fit a run is the caller's check.
#ifndef QUORVANE_CALIBCORE_RECORDS_CACHE_FILES_HPP
#define QUORVANE_CALIBCORE_RECORDS_CACHE_FILES_HPP

#include <cstdint>
#include <istream>
#include <vector>

#include <Eigen/Core>
#include <cereal/archives/binary.hpp>

#include "calibcore/records/calibration_records.hpp"

namespace calibcore {

void save_point2d_vector(cereal::BinaryOutputArchive& archive, const std::vector<Eigen::Vector2d>& points);
void save_detected_corners_map(cereal::BinaryOutputArchive& archive, const DetectedCornersMap& map);
void save_initial_poses_map(cereal::BinaryOutputArchive& archive, const InitialPosesMap& map);

// A binary archive over a stream whose end is known, so that a count read
// from a damaged file cannot ask for more memory than the file could fill.
class CacheInput {
public:
    // Reads from the stream's current position to its end.
    explicit CacheInput(std::istream& stream);

    cereal::BinaryInputArchive& archive() { return archive_; }
    // Reads a list's element count. A count whose elements, `least_bytes`
    // each at the least, would run past the end of the stream throws
    // cereal::Exception as the archive's own short read does: "Failed to
    // read <bytes> bytes from input stream! Read <bytes left>".
    std::uint64_t read_count(std::uint64_t least_bytes);

private:
    std::istream& stream_;
    std::istream::pos_type end_;
    cereal::BinaryInputArchive archive_;
};

// Replace `map` with the map the input holds next; a key read twice keeps
// its first value. A short or damaged file throws cereal::Exception.
void load_point2d_vector(CacheInput& input, std::vector<Eigen::Vector2d>& points);
void load_detected_corners_map(CacheInput& input, DetectedCornersMap& map);
void load_initial_poses_map(CacheInput& input, InitialPosesMap& map);

}  // namespace calibcore

#endif
