// The ffmpegWriteBuffer: a byte ring between the thread that reads an ffmpeg
// child's encoded output and the thread that writes it to the video file, so
// that a slow disk delays neither ffmpeg nor the camera frames feeding it
// until the ring is full.
#ifndef QUORVANE_RECORDER_FFMPEG_WRITE_BUFFER_HPP
#define QUORVANE_RECORDER_FFMPEG_WRITE_BUFFER_HPP

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace recorder {

// One producer (push) and one consumer (drain). The fill count is atomic and
// may be read from any thread without the lock; positions, fill count and
// the stop flag change only under the lock.
class FfmpegWriteBuffer {
public:
    // The most that drain hands out at once.
    static constexpr std::size_t kMaxPiece = 1 << 20;

    enum class PushResult { stored, tooLarge, dropped, stopped };

    // Allocates `capacity` zero-filled bytes (0 allowed: every chunk is then
    // too large). `dropWhenFull` chooses between dropping a chunk that does
    // not fit and waiting for room.
    FfmpegWriteBuffer(std::size_t capacity, bool dropWhenFull);
    FfmpegWriteBuffer(const FfmpegWriteBuffer&) = delete;
    FfmpegWriteBuffer& operator=(const FfmpegWriteBuffer&) = delete;

    // Stores the chunk whole, after the bytes stored before it.
    // - larger than the capacity: "Quorvane ERROR: ffmpegWriteBuffer is too
    //   small (N bytes). ..." on standard error, the chunk is lost;
    // - no room, dropping: "Quorvane WARN: ffmpegWriteBuffer exceeded. ..."
    //   on standard error, the chunk is lost;
    // - no room, waiting: blocks until drain has freed enough or stop();
    // - stopped: the chunk is lost without a message.
    PushResult push(const std::uint8_t* data, std::size_t bytes);

    // Waits for data, hands the oldest contiguous piece (at most kMaxPiece
    // bytes) to `sink` without holding the lock, then frees it. False once
    // the buffer is stopped and empty: everything stored before stop() is
    // still handed out.
    bool drain(const std::function<void(const std::uint8_t*, std::size_t)>& sink);

    // Sets the stop flag and wakes both sides.
    void stop();

    // Bytes held divided by the capacity (not a number for capacity 0).
    double fillRatio() const;

private:
    std::size_t capacity_;
    bool dropWhenFull_;
    std::vector<std::uint8_t> storage_;
    std::size_t writePosition_ = 0;
    std::size_t readPosition_ = 0;
    std::atomic<std::int64_t> fill_{0};
    std::mutex mutex_;
    std::condition_variable roomAvailable_;
    std::condition_variable dataAvailable_;
    bool stopped_ = false;
};

}  // namespace recorder

#endif
