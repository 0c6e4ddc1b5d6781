/*
 * Writes and reads a binary cache of detected corners and initial camera poses, keyed by frame and
 * camera, through cereal binary archives. Each map is written as a 64-bit count followed by
 * key-and-record pairs. Corner lists are stored as counted raw element blocks, points as counted
 * x/y pairs, and poses field by field. Reading goes through CacheInput, which knows where the
 * stream ends and checks every count against the bytes left before any vector is sized; each load
 * reads the fields in exactly the order its save wrote them.
 */
#include "calibcore/records/cache_files.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace calibcore {
namespace {

constexpr std::uint64_t kKeyBytes = 16;
// A corner record holds at least its three counts.
constexpr std::uint64_t kLeastCornerRecordBytes = 3 * 8;
// A pose record holds at least its seven doubles, inliers and count.
constexpr std::uint64_t kLeastPoseRecordBytes = 7 * 8 + 8 + 8;

template <typename Map>
std::vector<typename Map::const_iterator> in_key_order(const Map& map) {
    // Sorting iterators by key makes the written order independent of the map's own iteration
    // order, so the same map content always produces the same byte order.
    std::vector<typename Map::const_iterator> entries;
    entries.reserve(map.size());
    for (auto it = map.begin(); it != map.end(); ++it) entries.push_back(it);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a->first < b->first; });
    return entries;
}

void save_key(cereal::BinaryOutputArchive& archive, const FrameCameraKey& key) {
    archive(key.timestamp_ns, key.cam_index);
}

FrameCameraKey load_key(CacheInput& input) {
    FrameCameraKey key;
    input.archive()(key.timestamp_ns, key.cam_index);
    return key;
}

template <typename Element>
void save_block(cereal::BinaryOutputArchive& archive, const std::vector<Element>& list) {
    archive(std::uint64_t(list.size()));
    // These are the elements' raw bytes, so the reader must use the same element type, size and
    // byte order.
    archive.saveBinary(list.data(), std::streamsize(list.size() * sizeof(Element)));
}

template <typename Element>
void load_block(CacheInput& input, std::vector<Element>& list) {
    // read_count checks the count against sizeof(Element) bytes per element before the resize.
    list.resize(input.read_count(sizeof(Element)));
    input.archive().loadBinary(list.data(), std::streamsize(list.size() * sizeof(Element)));
}

void save_corners(cereal::BinaryOutputArchive& archive, const DetectedCorners& corners) {
    save_point2d_vector(archive, corners.corner_positions);
    save_block(archive, corners.corner_ids);
    save_block(archive, corners.radii);
}

DetectedCorners load_corners(CacheInput& input) {
    DetectedCorners corners;
    load_point2d_vector(input, corners.corner_positions);
    load_block(input, corners.corner_ids);
    load_block(input, corners.radii);
    return corners;
}

// The translation before the rotation, the reverse of their order in memory.
void save_pose(cereal::BinaryOutputArchive& archive, const InitialCameraPose& pose) {
    const Eigen::Vector3d& t = pose.pose.translation;
    const Eigen::Quaterniond& q = pose.pose.rotation;
    archive(t.x(), t.y(), t.z(), q.x(), q.y(), q.z(), q.w());
    archive(std::uint64_t(pose.num_inliers));
    save_point2d_vector(archive, pose.reprojected_corners);
}

InitialCameraPose load_pose(CacheInput& input) {
    InitialCameraPose pose;
    Eigen::Vector3d& t = pose.pose.translation;
    Eigen::Quaterniond& q = pose.pose.rotation;
    input.archive()(t.x(), t.y(), t.z(), q.x(), q.y(), q.z(), q.w());
    std::uint64_t inliers = 0;
    input.archive()(inliers);
    pose.num_inliers = inliers;
    load_point2d_vector(input, pose.reprojected_corners);
    return pose;
}

}  // namespace

// Measures the stream's end once, then seeks back to where reading starts, so later counts are
// checked against the bytes between the current position and that end.
CacheInput::CacheInput(std::istream& stream) : stream_(stream), archive_(stream) {
    const auto start = stream_.tellg();
    stream_.seekg(0, std::ios::end);
    end_ = stream_.tellg();
    stream_.seekg(start);
}

std::uint64_t CacheInput::read_count(std::uint64_t least_bytes) {
    std::uint64_t count = 0;
    archive_(count);
    const auto at = stream_.tellg();
    // A failed tellg, which returns a negative position, or a position past the measured end
    // counts as no bytes left.
    const std::uint64_t left = (at < 0 || end_ < at) ? 0 : std::uint64_t(end_ - at);
    // Dividing instead of multiplying keeps a huge count from overflowing; e.g. with 100 bytes
    // left and 40 bytes per record, a count of 2 passes and 3 throws.
    if (least_bytes > 0 && count > left / least_bytes) {
        // The byte figure in the message saturates at the largest uint64 instead of wrapping.
        const std::uint64_t wanted = count > std::numeric_limits<std::uint64_t>::max() / least_bytes
            ? std::numeric_limits<std::uint64_t>::max()
            : count * least_bytes;
        throw cereal::Exception(
            "Failed to read " + std::to_string(wanted) + " bytes from input stream! Read " + std::to_string(left));
    }
    return count;
}

void save_point2d_vector(cereal::BinaryOutputArchive& archive, const std::vector<Eigen::Vector2d>& points) {
    archive(std::uint64_t(points.size()));
    for (const Eigen::Vector2d& p : points) archive(p.x(), p.y());
}

void load_point2d_vector(CacheInput& input, std::vector<Eigen::Vector2d>& points) {
    points.resize(input.read_count(2 * sizeof(double)));
    for (Eigen::Vector2d& p : points) input.archive()(p.x(), p.y());
}

void save_detected_corners_map(cereal::BinaryOutputArchive& archive, const DetectedCornersMap& map) {
    archive(std::uint64_t(map.size()));
    for (const auto& entry : in_key_order(map)) {
        save_key(archive, entry->first);
        save_corners(archive, entry->second);
    }
}

void load_detected_corners_map(CacheInput& input, DetectedCornersMap& map) {
    // The map is cleared first, so a failed load leaves only the records read before the error;
    // emplace keeps the first record of a repeated key.
    map.clear();
    // Each record takes at least 16 key bytes plus the three counts of its corner record.
    const std::uint64_t count = input.read_count(kKeyBytes + kLeastCornerRecordBytes);
    for (std::uint64_t i = 0; i < count; ++i) {
        const FrameCameraKey key = load_key(input);
        DetectedCorners corners = load_corners(input);
        map.emplace(key, std::move(corners));
    }
}

void save_initial_poses_map(cereal::BinaryOutputArchive& archive, const InitialPosesMap& map) {
    archive(std::uint64_t(map.size()));
    for (const auto& [key, pose] : map) {
        save_key(archive, key);
        save_pose(archive, pose);
    }
}

void load_initial_poses_map(CacheInput& input, InitialPosesMap& map) {
    map.clear();
    const std::uint64_t count = input.read_count(kKeyBytes + kLeastPoseRecordBytes);
    for (std::uint64_t i = 0; i < count; ++i) {
        const FrameCameraKey key = load_key(input);
        InitialCameraPose pose = load_pose(input);
        map.emplace(key, std::move(pose));
    }
}

}  // namespace calibcore
