/*
 * Checks the binary cache files for detected corners and initial camera poses. Files written
 * through a cereal binary output archive are compared byte for byte with references built by the
 * Bytes helper. Written maps are read back through CacheInput, and repeated keys and truncated or
 * oversized inputs are fed to the readers. A corner file holds two maps back to back, detected
 * then rejected, so the helpers write and read them in that order; a pose file holds one map.
 */
#include "calibcore/records/cache_files.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

namespace {

using calibcore::DetectedCorners;
using calibcore::DetectedCornersMap;
using calibcore::FrameCameraKey;
using calibcore::InitialCameraPose;
using calibcore::InitialPosesMap;

// Little-endian bytes built by hand, the layout's independent reference.
class Bytes {
public:
    // Appends the value's in-memory bytes unchanged, so the reference follows the host's byte
    // order and T's exact size.
    template <typename T>
    Bytes& put(T value) {
        char raw[sizeof(T)];
        std::memcpy(raw, &value, sizeof(T));
        text_.append(raw, sizeof(T));
        return *this;
    }
    // The parameter types fix the width, so a literal such as 1 goes out as 8 bytes from u8b but 4
    // bytes from s4b.
    Bytes& u8b(std::uint64_t v) { return put(v); }
    Bytes& s8b(std::int64_t v) { return put(v); }
    Bytes& s4b(std::int32_t v) { return put(v); }
    Bytes& d8b(double v) { return put(v); }
    const std::string& str() const { return text_; }

private:
    std::string text_;
};

std::string cornerFile(const DetectedCornersMap& detected, const DetectedCornersMap& rejected) {
    std::ostringstream out;
    {
        cereal::BinaryOutputArchive archive(out);
        calibcore::save_detected_corners_map(archive, detected);
        calibcore::save_detected_corners_map(archive, rejected);
    }
    return out.str();
}

std::string poseFile(const InitialPosesMap& poses) {
    std::ostringstream out;
    {
        cereal::BinaryOutputArchive archive(out);
        calibcore::save_initial_poses_map(archive, poses);
    }
    return out.str();
}

void readCornerFile(const std::string& bytes, DetectedCornersMap& detected, DetectedCornersMap& rejected) {
    std::istringstream in(bytes);
    // Both maps come from one CacheInput, the rejected map continuing where the detected one
    // ended.
    calibcore::CacheInput input(in);
    calibcore::load_detected_corners_map(input, detected);
    calibcore::load_detected_corners_map(input, rejected);
}

InitialPosesMap readPoseFile(const std::string& bytes) {
    std::istringstream in(bytes);
    calibcore::CacheInput input(in);
    InitialPosesMap poses;
    // ReadBackWhatWasWritten's size comparisons would fail if this entry survived the load.
    poses[FrameCameraKey{1, 1}] = InitialCameraPose{};  // replaced, not merged
    calibcore::load_initial_poses_map(input, poses);
    return poses;
}

DetectedCorners corners(
    std::vector<Eigen::Vector2d> positions, std::vector<std::int32_t> ids, std::vector<double> radii) {
    return DetectedCorners{std::move(positions), std::move(ids), std::move(radii)};
}

InitialCameraPose pose(const Eigen::Vector3d& t, const Eigen::Quaterniond& q, std::uint64_t inliers,
    std::vector<Eigen::Vector2d> reprojected) {
    InitialCameraPose p;
    p.pose = util::SE3(t, q);
    p.num_inliers = inliers;
    p.reprojected_corners = std::move(reprojected);
    return p;
}

// The byte layouts of both files against bytes built field by field: empty
// maps, one corner entry (112 bytes), one pose entry with four reprojected
// corners (160 bytes, translation before the quaternion x, y, z, w).
TEST(CacheFiles, WriteTheDocumentedBytes) {
    // Empty maps are just their 8-byte zero counts: two for the corner file, one for the pose
    // file.
    EXPECT_EQ(cornerFile({}, {}), std::string(16, '\0'));
    EXPECT_EQ(poseFile({}), std::string(8, '\0'));

    DetectedCornersMap detected;
    detected[FrameCameraKey{1000, 0}] = corners({{1.5, 2.5}, {-3.25, 4.0}}, {7, 12}, {2.0, 3.5});
    const std::string corner_bytes = cornerFile(detected, {});
    // 8 (count) + 16 (key) + 8 + 32 (two positions) + 8 + 8 (two 4-byte ids) + 8 + 16 (two radii)
    // + 8 (empty rejected map) = 112 bytes.
    const Bytes expected_corners = Bytes()
                                       .u8b(1)
                                       .s8b(1000)
                                       .s8b(0)
                                       .u8b(2)
                                       .d8b(1.5)
                                       .d8b(2.5)
                                       .d8b(-3.25)
                                       .d8b(4.0)
                                       .u8b(2)
                                       .s4b(7)
                                       .s4b(12)
                                       .u8b(2)
                                       .d8b(2.0)
                                       .d8b(3.5)
                                       .u8b(0);
    EXPECT_EQ(corner_bytes.size(), 112u);
    EXPECT_EQ(corner_bytes, expected_corners.str());

    const Eigen::Quaterniond q = Eigen::Quaterniond(0.9, 0.1, -0.3, 0.2).normalized();
    InitialPosesMap poses;
    poses[FrameCameraKey{-5, 2}] = pose({0.1, -0.2, 0.7}, q, 33, {{1, 2}, {3, 4}, {5, 6}, {7, 8}});
    // 8 (count) + 16 (key) + 24 (translation) + 32 (quaternion) + 8 (inliers) + 8 (count) + 64
    // (eight coordinates) = 160 bytes.
    Bytes expected_pose = Bytes().u8b(1).s8b(-5).s8b(2).d8b(0.1).d8b(-0.2).d8b(0.7);
    expected_pose.d8b(q.x()).d8b(q.y()).d8b(q.z()).d8b(q.w()).u8b(33).u8b(4);
    for (int v = 1; v <= 8; ++v) expected_pose.d8b(v);
    const std::string pose_bytes = poseFile(poses);
    EXPECT_EQ(pose_bytes.size(), 160u);
    EXPECT_EQ(pose_bytes, expected_pose.str());
}

// Maps written and read back are equal, field for field; entries go out in
// key order, so the bytes do not depend on how the hash map was filled;
// lists of different lengths are kept as they are (checking them is the
// calibration state's task).
TEST(CacheFiles, ReadBackWhatWasWritten) {
    DetectedCornersMap detected, detected_reversed, rejected;
    // Entries include an empty corner set and one whose positions, ids and radii lists have
    // lengths 1, 2 and 0.
    const std::vector<std::pair<FrameCameraKey, DetectedCorners>> entries = {
        {{3000, 1}, corners({{10, 20}}, {4}, {2.5})},
        {{3000, 0}, corners({}, {}, {})},
        {{1000, 1}, corners({{0.125, 1e-9}, {640, 480}, {-1, -2}}, {0, 1, 79}, {2, 2, 7.25})},
        {{2000, 0}, corners({{1, 1}}, {1, 2}, {})},
    };
    for (const auto& entry : entries) detected.insert(entry);
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) detected_reversed.insert(*it);
    rejected[FrameCameraKey{1000, 0}] = corners({{5, 6}}, {3}, {9});
    const std::string bytes = cornerFile(detected, rejected);
    // The same maps filled in reverse order must produce identical bytes.
    EXPECT_EQ(bytes, cornerFile(detected_reversed, rejected));

    // The read target starts with an extra entry; the size check below fails unless loading
    // replaces the map's contents.
    DetectedCornersMap detected_read{{FrameCameraKey{9, 9}, DetectedCorners{}}}, rejected_read;
    readCornerFile(bytes, detected_read, rejected_read);
    for (const auto& [written, read] : {std::make_pair(&detected, &detected_read), {&rejected, &rejected_read}}) {
        ASSERT_EQ(read->size(), written->size());
        for (const auto& [key, value] : *written) {
            ASSERT_EQ(read->count(key), 1u);
            const DetectedCorners& r = read->at(key);
            EXPECT_EQ(r.corner_positions, value.corner_positions);
            EXPECT_EQ(r.corner_ids, value.corner_ids);
            EXPECT_EQ(r.radii, value.radii);
        }
    }

    InitialPosesMap poses;
    poses[FrameCameraKey{1000, 0}] = pose({0.1, 0.2, 0.3}, Eigen::Quaterniond(0.5, 0.5, -0.5, 0.5), 40, {{1, 2}});
    poses[FrameCameraKey{1000, 1}] = pose({-1, 0, 2}, Eigen::Quaterniond::Identity(), 0, {});
    const InitialPosesMap poses_read = readPoseFile(poseFile(poses));
    ASSERT_EQ(poses_read.size(), poses.size());
    for (const auto& [key, value] : poses) {
        const InitialCameraPose& r = poses_read.at(key);
        EXPECT_EQ(r.pose.translation, value.pose.translation);
        // Doubles are written as raw bytes, so exact equality of coefficients is expected after
        // the round trip.
        EXPECT_EQ(r.pose.rotation.coeffs(), value.pose.rotation.coeffs());
        EXPECT_EQ(r.num_inliers, value.num_inliers);
        EXPECT_EQ(r.reprojected_corners, value.reprojected_corners);
    }
}

// A key that appears twice keeps its first record.
TEST(CacheFiles, KeepTheFirstRecordOfARepeatedKey) {
    // A record without its leading count: key (7, 0), no positions, one id, no radii; the two
    // differ only in the id, 3 or 4.
    const std::string entry_a = Bytes().s8b(7).s8b(0).u8b(0).u8b(1).s4b(3).u8b(0).str();
    const std::string entry_b = Bytes().s8b(7).s8b(0).u8b(0).u8b(1).s4b(4).u8b(0).str();
    DetectedCornersMap detected, rejected;
    // Entry count 2 before the records and an empty rejected map after them.
    readCornerFile(Bytes().u8b(2).str() + entry_a + entry_b + Bytes().u8b(0).str(), detected, rejected);
    ASSERT_EQ(detected.size(), 1u);
    EXPECT_EQ(detected.at(FrameCameraKey{7, 0}).corner_ids, std::vector<std::int32_t>{3});
}

// A file cut short, or a count larger than the rest of the file could
// hold, fails with the archive's read error before any large allocation.
TEST(CacheFiles, RefuseShortAndDamagedFiles) {
    InitialPosesMap poses;
    poses[FrameCameraKey{1, 0}] = pose({0, 0, 1}, Eigen::Quaterniond::Identity(), 9, {{1, 2}, {3, 4}, {5, 6}, {7, 8}});
    // 160 bytes: 96 bytes before the reprojected coordinates and 64 of coordinates.
    const std::string whole = poseFile(poses);
    struct Case {
        const char* name;
        std::string bytes;
        bool poses;
        const char* message;
    };
    const Case cases[] = {
        {"pose file cut inside the reprojections", whole.substr(0, 100), true,
            "Failed to read 64 bytes from input stream! Read 4"},
        {"pose file cut inside the translation", whole.substr(0, 30), true,
            "Failed to read 88 bytes from input stream! Read 22"},
        {"pose file cut inside the first count", whole.substr(0, 5), true,
            "Failed to read 8 bytes from input stream! Read 5"},
        {"corner file with a huge entry count", Bytes().u8b(1'000'000).u8b(0).str(), false,
            "Failed to read 40000000 bytes from input stream! Read 8"},
        {"corner file with a huge id count", Bytes().u8b(1).s8b(1).s8b(0).u8b(0).u8b(~0ull).u8b(0).str(), false,
            "Failed to read 18446744073709551615 bytes from input stream! Read 8"},
        {"corner file without its rejected map", Bytes().u8b(0).str(), false,
            "Failed to read 8 bytes from input stream! Read 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            if (c.poses) {
                readPoseFile(c.bytes);
            } else {
                DetectedCornersMap detected, rejected;
                readCornerFile(c.bytes, detected, rejected);
            }
            ADD_FAILURE() << "no exception";
        } catch (const cereal::Exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace
