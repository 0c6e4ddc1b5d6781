/*
 * Tests a fixed-capacity ring buffer that a producer fills with push and a consumer empties with
 * drain. The tests check byte order across the wrap, the two policies for a full buffer (drop the
 * chunk with a warning, or wait for room), chunks that can never fit, and stop. push reports its
 * outcome as a PushResult. drain hands one contiguous piece to a callback and returns false once
 * the buffer is stopped and empty. stderr is captured so the exact warning and error text is
 * pinned.
 */
#include "recorder/ffmpeg_write_buffer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>

#include "common/time_limit.hpp"

namespace {

using recorder::FfmpegWriteBuffer;
using Result = FfmpegWriteBuffer::PushResult;

const std::string kExceeded =
    "Quorvane WARN: ffmpegWriteBuffer exceeded. Video file will be corrupted. For troubleshooting steps, refer to the "
    "user manual.\n";

// Adapts a string to push's pointer-and-length form; the bytes need not be text.
Result push(FfmpegWriteBuffer& buffer, const std::string& bytes) {
    return buffer.push(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Drains one piece into `out`; false when stopped and empty.
bool drainOne(FfmpegWriteBuffer& buffer, std::string& out) {
    // The lambda appends each piece, so repeated calls build up everything drained so far in
    // `out`.
    return buffer.drain(
        [&](const std::uint8_t* data, std::size_t n) { out.append(reinterpret_cast<const char*>(data), n); });
}

// Capacity 10: "abcdefg" fills 7 bytes and is drained whole. The next 6 bytes start at offset 7,
// so 3 fit before the end and 3 wrap to the front. drain then gives "hij" and "klm" as separate
// pieces, never one that crosses the end.
TEST(FfmpegWriteBuffer, KeepsOrderAcrossTheWrapAndHandsOutContiguousPieces) {
    FfmpegWriteBuffer buffer(10, true);
    std::string out;
    EXPECT_EQ(push(buffer, "abcdefg"), Result::stored);
    // DOUBLE_EQ because 7 over 10 is not exact in binary.
    EXPECT_DOUBLE_EQ(buffer.fillRatio(), 0.7);
    ASSERT_TRUE(drainOne(buffer, out));
    EXPECT_EQ(out, "abcdefg");
    EXPECT_EQ(push(buffer, "hijklm"), Result::stored);  // 3 bytes before the end, 3 after the wrap
    ASSERT_TRUE(drainOne(buffer, out));
    EXPECT_EQ(out, "abcdefghij");  // up to the end of the storage
    ASSERT_TRUE(drainOne(buffer, out));
    EXPECT_EQ(out, "abcdefghijklm");
    EXPECT_EQ(buffer.fillRatio(), 0.0);
}

// With 6 of 10 bytes stored, a 5-byte chunk needs more than the 4 left and is dropped whole, with
// no partial write. A 4-byte chunk still fits.
TEST(FfmpegWriteBuffer, DropModeLosesTheChunkThatDoesNotFit) {
    FfmpegWriteBuffer buffer(10, true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(push(buffer, "123456"), Result::stored);
    EXPECT_EQ(push(buffer, "abcde"), Result::dropped);
    EXPECT_EQ(push(buffer, "abcd"), Result::stored);  // exactly the room left
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kExceeded);
    std::string out;
    while (buffer.fillRatio() > 0) drainOne(buffer, out);
    EXPECT_EQ(out, "123456abcd");
}

// A chunk over the capacity can never fit, so both modes answer tooLarge at once instead of
// dropping or waiting.
TEST(FfmpegWriteBuffer, ChunksLargerThanTheCapacityAreRefusedInBothModes) {
    for (bool drop : {true, false}) {
        FfmpegWriteBuffer buffer(4, drop);
        testing::internal::CaptureStderr();
        EXPECT_EQ(push(buffer, "12345"), Result::tooLarge);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvane ERROR: ffmpegWriteBuffer is too small (4 bytes). For troubleshooting steps, refer to the user "
            "manual.\n");
    }
    // With capacity 0 every non-empty push is too large, and the error is printed on each call:
    // two calls give twice the message length.
    FfmpegWriteBuffer empty(0, false);
    testing::internal::CaptureStderr();
    EXPECT_EQ(push(empty, "1"), Result::tooLarge);
    EXPECT_EQ(push(empty, "1"), Result::tooLarge);
    EXPECT_EQ(testing::internal::GetCapturedStderr().size(),
        2 *
            std::string("Quorvane ERROR: ffmpegWriteBuffer is too small (0 bytes). For troubleshooting steps, refer to "
                        "the user "
                        "manual.\n")
                .size());
    // A zero-capacity buffer reports NaN, not 0 or 1.
    EXPECT_TRUE(std::isnan(empty.fillRatio()));
}

TEST(FfmpegWriteBuffer, WaitModeLosesNothingThroughASmallBuffer) {
    // 2000 chunks of 7 bytes through 16 bytes: the producer waits for room
    // over and over; every byte arrives once, in order, and nothing is said.
    FfmpegWriteBuffer buffer(16, false);
    std::string sent;
    // Each piece is one letter plus the seven digits of 1000000 + i, so it is 8 bytes and the
    // 8-byte pushes take exactly one piece each. Any loss, repeat or reordering shows in the final
    // comparison.
    for (int i = 0; i < 2000; ++i)
        sent += std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(1000000 + i);
    testing::internal::CaptureStderr();
    std::thread producer([&] {
        for (std::size_t at = 0; at < sent.size(); at += 8) EXPECT_EQ(push(buffer, sent.substr(at, 8)), Result::stored);
        // stop comes after the last push; without it the consumer's loop below has no end.
        buffer.stop();
    });
    std::string received;
    while (drainOne(buffer, received)) {
    }
    producer.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // EXPECT_TRUE on == reports a mismatch without printing both 16000-byte strings.
    EXPECT_TRUE(received == sent);
}

// 7 of 8 bytes are stored, so the 3-byte push in wait mode cannot fit. It returns stopped and
// stores nothing. The stored bytes still drain afterwards, then drain returns false.
TEST(FfmpegWriteBuffer, StopReleasesAWaitingProducerAndKeepsWhatWasStored) {
    FfmpegWriteBuffer buffer(8, false);
    EXPECT_EQ(push(buffer, "1234567"), Result::stored);
    Result late = Result::stored;
    // `late` is written by the thread and read only after join.
    std::thread producer([&] { late = push(buffer, "abc"); });  // waits for room, or finds the buffer stopped
    buffer.stop();
    producer.join();
    EXPECT_EQ(late, Result::stopped);
    std::string out;
    EXPECT_TRUE(drainOne(buffer, out));
    EXPECT_FALSE(drainOne(buffer, out));
    EXPECT_EQ(out, "1234567");
}

}  // namespace
