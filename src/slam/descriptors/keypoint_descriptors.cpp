/*
 * Implements the keypoint container: keypoints, descriptor tags and one flat byte vector, tied
 * together by per-keypoint vectors holding the index of each keypoint's first descriptor and its
 * descriptor count. addKeyPoint opens an empty slice at the current descriptor total, and
 * addDescriptor grows only the last slice, so descriptors must follow their keypoint. appendFrom
 * copies one keypoint's slice from another container through the same two calls. descriptorsOf
 * returns an iterator range over one slice. FrameDescriptors::forCamera switches a frame to
 * per-camera storage.
 */
#include "slam/descriptors/keypoint_descriptors.hpp"

#include <stdexcept>
#include <string>

namespace slam {

DescriptorRef KeyPointDescriptors::Iterator::operator*() const {
    // A null tag pointer gives the tag (0, 0). Descriptor n of the slice starts n times the length
    // into its bytes: position 2 of 32-byte descriptors starts 64 bytes in.
    const DescriptorTag tag = tags_ ? tags_[position_] : DescriptorTag{};
    return {tag.level, tag.angle, bytes_ + position_ * length_, length_};
}

KeyPointDescriptors& KeyPointDescriptors::operator=(KeyPointDescriptors&& other) noexcept {
    // Without this guard, the clear() at the end would empty the object being assigned to.
    if (this == &other) return *this;
    descriptorBytes_ = other.descriptorBytes_;
    element_ = other.element_;
    keyPoints_ = std::move(other.keyPoints_);
    tags_ = std::move(other.tags_);
    descriptors_ = std::move(other.descriptors_);
    firstDescriptor_ = std::move(other.firstDescriptor_);
    descriptorCount_ = std::move(other.descriptorCount_);
    // Moved-from vectors are left in an unspecified state, and the two scalars were only copied.
    // Clearing returns the source to length 0, no element type and no keypoints.
    other.clear();
    return *this;
}

void KeyPointDescriptors::addKeyPoint(const DescriptorKeyPoint& k) {
    keyPoints_.push_back(k);
    // Each descriptor pushes exactly one tag, so the tag count is the index the next descriptor
    // will get. With 5 descriptors stored so far, the new keypoint's slice starts at 5.
    firstDescriptor_.push_back(tags_.size());
    descriptorCount_.push_back(0);
}

void KeyPointDescriptors::addDescriptor(
    const std::uint8_t* bytes, std::uint64_t length, std::int32_t level, float angle, DescriptorElement element) {
    if (keyPoints_.empty()) throw std::logic_error("Quorvane error: descriptor added before any keypoint");
    // The first descriptor of the container fixes the length and element type. Later descriptors
    // must match both, so descriptorData(i) can step by a single stride.
    if (descriptorBytes_ == 0) {
        descriptorBytes_ = length;
        element_ = element;
    } else if (length != descriptorBytes_ || element != element_) {
        throw std::logic_error("Quorvane error: descriptor of " + std::to_string(length) +
            " bytes added to a container of " + std::to_string(descriptorBytes_) + "-byte descriptors" +
            (element != element_ ? " of another element type" : ""));
    }
    // The bytes land at offset (descriptor count × length), which keeps descriptorData(i) aligned
    // with tag i.
    descriptors_.insert(descriptors_.end(), bytes, bytes + length);
    tags_.push_back({level, angle});
    // The check above guarantees a last keypoint exists, so back() is valid.
    ++descriptorCount_.back();
}

void KeyPointDescriptors::addDescriptor(const std::uint8_t* bytes, std::uint64_t length, DescriptorElement element) {
    addDescriptor(bytes, length, 0, 0.0f, element);
}

void KeyPointDescriptors::clear() {
    descriptorBytes_ = 0;
    element_ = DescriptorElement::NONE;
    keyPoints_.clear();
    tags_.clear();
    descriptors_.clear();
    firstDescriptor_.clear();
    descriptorCount_.clear();
}

std::uint64_t KeyPointDescriptors::appendFrom(const KeyPointDescriptors& other, std::uint64_t k) {
    // at() throws std::out_of_range for a bad k before anything is appended.
    const DescriptorKeyPoint keyPoint = other.keyPoints_.at(k);
    // Appending to itself would move the source bytes while they are read.
    if (&other == this) {
        // The copy is taken before addKeyPoint grows this container, so the recursive call reads
        // from a source that does not change.
        const KeyPointDescriptors copy = other;
        return appendFrom(copy, k);
    }
    const std::uint64_t first = other.firstDescriptor_[k];
    const std::uint64_t count = other.descriptorCount_[k];
    addKeyPoint(keyPoint);
    for (std::uint64_t i = 0; i < count; ++i) {
        const DescriptorTag tag = other.tags_[first + i];
        // The source's length and element type are passed on. If they differ from this
        // container's, addDescriptor throws after the keypoint has already been appended.
        addDescriptor(other.descriptorData(first + i), other.descriptorBytes_, tag.level, tag.angle, other.element_);
    }
    return count;
}

KeyPointDescriptors::Range KeyPointDescriptors::descriptorsOf(std::uint64_t k) const {
    const std::uint64_t first = firstDescriptor_.at(k);
    // After at(k) succeeds, [k] is in range too, because both vectors grow together in
    // addKeyPoint.
    const std::uint64_t count = descriptorCount_[k];
    // For a keypoint without descriptors both pointers stay null, so no address is formed past the
    // end of a possibly empty vector. Begin and end then both sit at position 0 and the range is
    // empty.
    const DescriptorTag* tags = count > 0 ? tags_.data() + first : nullptr;
    const std::uint8_t* bytes = count > 0 ? descriptors_.data() + first * descriptorBytes_ : nullptr;
    return {Iterator(tags, bytes, descriptorBytes_, 0), Iterator(tags, bytes, descriptorBytes_, count)};
}

KeyPointDescriptors& FrameDescriptors::forCamera(std::int32_t camera) {
    kind_ = PER_CAMERA;
    // operator[] inserts an empty container for a new camera. Nodes of absl::node_hash_map do not
    // move, which keeps the returned reference valid.
    return perCamera_[camera];
}

}  // namespace slam
