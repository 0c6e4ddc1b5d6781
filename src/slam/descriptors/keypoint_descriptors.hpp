// Keypoints with their descriptors, as the descriptor detectors produce them
// and the matching, the SLAM map-point creation and the map consume them.
//
// KeyPointDescriptors holds the keypoints of one image, each with any number
// of descriptors (the own ORB detector gives a keypoint one descriptor per
// pyramid level it was found on). All descriptor bytes of a container live in
// one contiguous vector, so matching walks them by pointer and length. The
// descriptors of one keypoint are consecutive, are added only to the last
// keypoint, and every descriptor of a container has the same length and
// element type (both recorded from the first descriptor).
//
// FrameDescriptors holds the descriptor data of one frame set.
#ifndef QUORVANE_SLAM_DESCRIPTORS_KEYPOINT_DESCRIPTORS_HPP
#define QUORVANE_SLAM_DESCRIPTORS_KEYPOINT_DESCRIPTORS_HPP

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include <absl/container/node_hash_map.h>

namespace slam {

// Element type of a container's descriptors.
enum class DescriptorElement : std::int32_t {
    NONE = -1,    // no descriptor yet
    BINARY = 0,   // bit strings compared by Hamming distance (ORB)
    FLOAT32 = 1,  // float vectors compared by squared Euclidean distance (SIFT)
};

struct DescriptorKeyPoint {
    float x = 0;  // pixel column
    float y = 0;  // pixel row
    bool hasResponse = false;
    float response = 0;  // detector response
    bool hasSize = false;
    float size = 0;  // keypoint diameter in pixels
    bool hasAngle = false;
    float angle = 0;  // orientation in degrees
};

// Pyramid level and orientation (degrees) a descriptor was computed with;
// (0, 0) when the detector has none.
struct DescriptorTag {
    std::int32_t level = 0;
    float angle = 0;
};

// One descriptor of a keypoint: its tag and its bytes.
struct DescriptorRef {
    std::int32_t level;
    float angle;
    const std::uint8_t* bytes;
    std::uint64_t length;
};

class KeyPointDescriptors {
public:
    // Walks the descriptors of one keypoint.
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = DescriptorRef;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = DescriptorRef;

        Iterator(const DescriptorTag* tags, const std::uint8_t* bytes, std::uint64_t length, std::uint64_t position)
            : tags_(tags), bytes_(bytes), length_(length), position_(position) {}

        DescriptorRef operator*() const;
        Iterator& operator++() {
            ++position_;
            return *this;
        }
        bool operator==(const Iterator& other) const { return position_ == other.position_; }
        bool operator!=(const Iterator& other) const { return position_ != other.position_; }
        std::uint64_t position() const { return position_; }

    private:
        const DescriptorTag* tags_;  // first tag of the keypoint; null: tags (0, 0)
        const std::uint8_t* bytes_;  // first descriptor of the keypoint
        std::uint64_t length_;
        std::uint64_t position_;
    };

    struct Range {
        Iterator first;
        Iterator last;
        Iterator begin() const { return first; }
        Iterator end() const { return last; }
        std::uint64_t size() const { return last.position() - first.position(); }
    };

    KeyPointDescriptors() = default;
    KeyPointDescriptors(const KeyPointDescriptors&) = default;
    KeyPointDescriptors& operator=(const KeyPointDescriptors&) = default;
    // A move leaves the source empty.
    KeyPointDescriptors(KeyPointDescriptors&& other) noexcept { *this = std::move(other); }
    KeyPointDescriptors& operator=(KeyPointDescriptors&& other) noexcept;

    // Appends a keypoint without descriptors.
    void addKeyPoint(const DescriptorKeyPoint& k);

    // Appends a descriptor of `length` bytes to the last keypoint, tagged
    // (level, angle). The first descriptor fixes the container's length and
    // element type. Throws std::logic_error when there is no keypoint yet or
    // when length or element type differ from the container's (matching would
    // otherwise read the bytes with the wrong stride).
    void addDescriptor(const std::uint8_t* bytes, std::uint64_t length, std::int32_t level, float angle,
        DescriptorElement element = DescriptorElement::BINARY);
    // The same with the tag (0, 0).
    void addDescriptor(
        const std::uint8_t* bytes, std::uint64_t length, DescriptorElement element = DescriptorElement::BINARY);

    // Back to the empty state (length 0, no element type, no keypoints).
    void clear();
    void assign(const KeyPointDescriptors& other) { *this = other; }

    // Appends keypoint k of `other` with all its descriptors and tags; returns
    // the number of descriptors copied. Throws std::out_of_range for k beyond
    // other's keypoints.
    std::uint64_t appendFrom(const KeyPointDescriptors& other, std::uint64_t k);

    // Throws std::out_of_range for k beyond the keypoints.
    Range descriptorsOf(std::uint64_t k) const;
    static DescriptorRef descriptorAt(const Iterator& it) { return *it; }
    const DescriptorKeyPoint& keyPoint(std::uint64_t k) const { return keyPoints_.at(k); }

    std::uint64_t size() const { return keyPoints_.size(); }
    std::uint64_t descriptorBytes() const { return descriptorBytes_; }
    DescriptorElement descriptorElement() const { return element_; }
    std::uint64_t descriptorCount() const { return tags_.size(); }
    // Descriptor i of the container (all keypoints, in order of addition).
    const std::uint8_t* descriptorData(std::uint64_t i) const { return descriptors_.data() + i * descriptorBytes_; }
    const std::vector<DescriptorKeyPoint>& keyPoints() const { return keyPoints_; }
    const std::vector<DescriptorTag>& tags() const { return tags_; }
    const std::vector<std::uint8_t>& descriptorBytesData() const { return descriptors_; }
    std::uint64_t firstDescriptor(std::uint64_t k) const { return firstDescriptor_.at(k); }
    std::uint64_t descriptorCountOf(std::uint64_t k) const { return descriptorCount_.at(k); }

private:
    std::uint64_t descriptorBytes_ = 0;
    DescriptorElement element_ = DescriptorElement::NONE;
    std::vector<DescriptorKeyPoint> keyPoints_;
    std::vector<DescriptorTag> tags_;
    std::vector<std::uint8_t> descriptors_;
    std::vector<std::uint64_t> firstDescriptor_;
    std::vector<std::uint64_t> descriptorCount_;
};

// One record of a key frame's track list (written and read by the SLAM
// descriptor-tracker map-point creator).
struct FrameTrackRecord {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::int32_t third = 0;
};

class FrameDescriptors {
public:
    enum Kind : std::int32_t { EMPTY = 0, PER_CAMERA = 1, TRACK_LIST = 2 };

    // The set of `camera`, inserted empty when absent; sets kind PER_CAMERA.
    // The reference stays valid while other cameras are added.
    KeyPointDescriptors& forCamera(std::int32_t camera);
    // Throws std::out_of_range "absl::container_internal::raw_hash_map<>::at"
    // for a camera never added.
    const KeyPointDescriptors& camera(std::int32_t camera) const { return perCamera_.at(camera); }
    bool hasCamera(std::int32_t camera) const { return perCamera_.contains(camera); }

    // The track list for writing; sets kind TRACK_LIST.
    std::vector<FrameTrackRecord>& setSingle() {
        kind_ = TRACK_LIST;
        return trackList_;
    }
    const std::vector<FrameTrackRecord>& single() const { return trackList_; }

    Kind kind() const { return kind_; }

private:
    Kind kind_ = EMPTY;
    absl::node_hash_map<std::int32_t, KeyPointDescriptors> perCamera_;
    std::vector<FrameTrackRecord> trackList_;
};

}  // namespace slam

#endif
