/*
 * Checks that KeyPointDescriptors keeps each keypoint's descriptors as one contiguous run inside a
 * single shared byte vector, with firstDescriptor giving where each run starts. It also checks
 * that descriptorsOf, appendFrom, clear, copy and move all keep that layout. Descriptors always
 * attach to the newest keypoint, so the order of calls alone builds the fixture. The last test
 * covers FrameDescriptors, which changes kind from EMPTY to PER_CAMERA on the first forCamera call
 * and to TRACK_LIST on setSingle.
 */
#include "slam/descriptors/keypoint_descriptors.hpp"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <vector>

#include "common/error_text.hpp"

namespace {

using slam::DescriptorElement;
using slam::DescriptorKeyPoint;
using slam::DescriptorRef;
using slam::KeyPointDescriptors;

// Builds a four-byte descriptor whose first three bytes count up from v and whose last byte is 0.
// For example, bytes(10) gives {10, 11, 12, 0}.
std::array<std::uint8_t, 4> bytes(std::uint8_t v) { return {v, std::uint8_t(v + 1), std::uint8_t(v + 2), 0}; }

DescriptorKeyPoint at(float x, float y) {
    DescriptorKeyPoint k;
    k.x = x;
    k.y = y;
    return k;
}

std::vector<DescriptorRef> descriptorsOf(const KeyPointDescriptors& set, std::uint64_t k) {
    std::vector<DescriptorRef> out;
    for (const DescriptorRef& d : set.descriptorsOf(k)) out.push_back(d);
    return out;
}

// Used on a fresh set and after clear or a move: no keypoints, no descriptor length, no
// descriptors, no bytes and element NONE.
bool isEmpty(const KeyPointDescriptors& set) {
    return set.size() == 0 && set.descriptorBytes() == 0 && set.descriptorCount() == 0 &&
        set.descriptorBytesData().empty() && set.descriptorElement() == DescriptorElement::NONE;
}

// Keypoint 0: two descriptors, keypoint 1: none, keypoint 2: one.
KeyPointDescriptors threeKeyPoints() {
    KeyPointDescriptors set;
    set.addKeyPoint(at(1, 2));
    set.addDescriptor(bytes(10).data(), 4, 0, 30.0f);
    set.addDescriptor(bytes(20).data(), 4, 1, 45.0f);
    set.addKeyPoint(at(3, 4));
    set.addKeyPoint(at(5, 6));
    // Level and angle are left out here, and the test reads them back as 0 and 0.0.
    set.addDescriptor(bytes(30).data(), 4);
    return set;
}

TEST(KeyPointDescriptors, KeepsDescriptorsContiguousPerKeyPoint) {
    KeyPointDescriptors set;
    EXPECT_TRUE(isEmpty(set));
    set = threeKeyPoints();
    ASSERT_EQ(set.size(), 3u);
    EXPECT_EQ(set.descriptorBytes(), 4u);
    // No call names an element type, yet the set records BINARY and length 4; a later FLOAT32
    // descriptor is refused.
    EXPECT_EQ(set.descriptorElement(), DescriptorElement::BINARY);
    // One byte vector, in the order of addition.
    const std::vector<std::uint8_t> all = {10, 11, 12, 0, 20, 21, 22, 0, 30, 31, 32, 0};
    EXPECT_EQ(set.descriptorBytesData(), all);
    // Keypoint 0 starts at 0, keypoint 1 starts at 2 after keypoint 0's two descriptors, and
    // keypoint 2 also starts at 2 because keypoint 1 has none.
    EXPECT_EQ(set.firstDescriptor(0), 0u);
    EXPECT_EQ(set.firstDescriptor(1), 2u);
    EXPECT_EQ(set.firstDescriptor(2), 2u);

    const std::vector<DescriptorRef> first = descriptorsOf(set, 0);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].level, 0);
    EXPECT_EQ(first[0].angle, 30.0f);
    EXPECT_EQ(first[0].bytes[0], 10);
    EXPECT_EQ(first[1].level, 1);
    EXPECT_EQ(first[1].angle, 45.0f);
    EXPECT_EQ(first[1].bytes[0], 20);
    EXPECT_EQ(first[1].length, 4u);
    EXPECT_TRUE(descriptorsOf(set, 1).empty());
    const std::vector<DescriptorRef> third = descriptorsOf(set, 2);
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0].bytes[0], 30);
    EXPECT_EQ(third[0].level, 0);
    EXPECT_EQ(third[0].angle, 0.0f);
    EXPECT_EQ(set.keyPoint(2).x, 5.0f);

    // Index 3 equals size(), so both lookups throw.
    EXPECT_THROW(set.descriptorsOf(3), std::out_of_range);
    EXPECT_THROW(set.keyPoint(3), std::out_of_range);
    set.clear();
    EXPECT_TRUE(isEmpty(set));
}

TEST(KeyPointDescriptors, AppendFromCopiesAKeyPointWithItsDescriptorsAndTags) {
    const KeyPointDescriptors source = threeKeyPoints();
    KeyPointDescriptors target;
    target.addKeyPoint(at(9, 9));
    target.addDescriptor(bytes(90).data(), 4, 3, 1.0f);
    // appendFrom returns the number of descriptors copied with the keypoint: 2 for source keypoint
    // 0 and 0 for keypoint 1. The copies land after the target's own keypoint, at indices 1 and 2.
    EXPECT_EQ(target.appendFrom(source, 0), 2u);
    EXPECT_EQ(target.appendFrom(source, 1), 0u);
    ASSERT_EQ(target.size(), 3u);
    EXPECT_EQ(target.keyPoint(1).y, 2.0f);
    const std::vector<DescriptorRef> copied = descriptorsOf(target, 1);
    ASSERT_EQ(copied.size(), 2u);
    EXPECT_EQ(copied[1].level, 1);
    EXPECT_EQ(copied[1].angle, 45.0f);
    EXPECT_EQ(copied[1].bytes[2], 22);
    EXPECT_TRUE(descriptorsOf(target, 2).empty());
    EXPECT_THROW(target.appendFrom(source, 3), std::out_of_range);

    // From itself: the source bytes move while they are appended.
    KeyPointDescriptors self = threeKeyPoints();
    // Each round reads keypoint 0 of the same set while appending to it. After 20 rounds there are
    // 23 keypoints, and the last copy, at index 22, must still hold the original bytes.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(self.appendFrom(self, 0), 2u);
    EXPECT_EQ(descriptorsOf(self, 22)[1].bytes[0], 20);
}

TEST(KeyPointDescriptors, RefusesDescriptorsThatWouldBreakTheLayout) {
    KeyPointDescriptors set;
    EXPECT_EQ(test::errorText([&] { set.addDescriptor(bytes(1).data(), 4); }),
        "Quorvane error: descriptor added before any keypoint");
    set = threeKeyPoints();
    // Length 3 disagrees with the set's 4, and FLOAT32 disagrees with its BINARY element. Neither
    // refused call adds a descriptor.
    EXPECT_THROW(set.addDescriptor(bytes(1).data(), 3), std::logic_error);
    EXPECT_THROW(set.addDescriptor(bytes(1).data(), 4, DescriptorElement::FLOAT32), std::logic_error);
    EXPECT_EQ(set.descriptorCount(), 3u);
}

TEST(KeyPointDescriptors, CopiesAndMovesAsValues) {
    KeyPointDescriptors a = threeKeyPoints();
    KeyPointDescriptors b;
    b.assign(a);
    EXPECT_EQ(b.descriptorBytesData(), a.descriptorBytesData());
    KeyPointDescriptors c = std::move(a);
    EXPECT_TRUE(isEmpty(a));
    EXPECT_EQ(c.size(), 3u);
    b = std::move(c);
    EXPECT_TRUE(isEmpty(c));
    EXPECT_EQ(b.descriptorCount(), 3u);
}

TEST(FrameDescriptors, HoldsOneSetPerCameraOrATrackList) {
    slam::FrameDescriptors frame;
    EXPECT_EQ(frame.kind(), slam::FrameDescriptors::EMPTY);
    KeyPointDescriptors& zero = frame.forCamera(0);
    EXPECT_EQ(frame.kind(), slam::FrameDescriptors::PER_CAMERA);
    zero.addKeyPoint(at(1, 1));
    EXPECT_EQ(&frame.forCamera(0), &zero);
    // The first set's reference survives many insertions.
    for (int c = 1; c < 100; ++c) frame.forCamera(c);
    zero.addKeyPoint(at(2, 2));
    EXPECT_EQ(frame.camera(0).size(), 2u);
    // camera() does not create a missing set; it throws the hash map's at() error.
    EXPECT_EQ(test::errorText([&] { frame.camera(100); }), "absl::container_internal::raw_hash_map<>::at");

    frame.setSingle().push_back({1, 2, 3});
    EXPECT_EQ(frame.kind(), slam::FrameDescriptors::TRACK_LIST);
    ASSERT_EQ(frame.single().size(), 1u);
    EXPECT_EQ(frame.single()[0].third, 3);
}

}  // namespace
