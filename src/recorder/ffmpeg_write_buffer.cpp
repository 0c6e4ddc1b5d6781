/*
 * Carries ffmpeg's encoded output from the reading thread to the file-writing thread. push copies
 * a chunk in at the write position, drain hands the oldest bytes out at the read position, and
 * stop wakes both sides so they can finish. The mutex guards the positions and the stop flag, and
 * the atomic fill count lets fillRatio read without it.
 */
#include "recorder/ffmpeg_write_buffer.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "util/error.hpp"

namespace recorder {

FfmpegWriteBuffer::FfmpegWriteBuffer(std::size_t capacity, bool dropWhenFull)
    : capacity_(capacity), dropWhenFull_(dropWhenFull), storage_(capacity, 0) {}

FfmpegWriteBuffer::PushResult FfmpegWriteBuffer::push(const std::uint8_t* data, std::size_t bytes) {
    // Checked before the lock is taken: a chunk larger than the whole ring could never fit, so
    // waiting for room would never end.
    if (bytes > capacity_) {
        std::fprintf(stderr,
            "Quorvane ERROR: ffmpegWriteBuffer is too small (%zu bytes). For troubleshooting steps, refer to the "
            "user manual.\n",
            capacity_);
        return PushResult::tooLarge;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    const auto room = [this] { return capacity_ - static_cast<std::size_t>(fill_.load()); };
    if (room() < bytes) {
        if (dropWhenFull_) {
            lock.unlock();
            util::warn(
                "ffmpegWriteBuffer exceeded. Video file will be corrupted. For troubleshooting steps, refer to the "
                "user manual.");
            return PushResult::dropped;
        }
        // Only drain frees room, so this wakes after a drain or after stop(), and stop() then wins
        // through the check below.
        roomAvailable_.wait(lock, [&] { return stopped_ || room() >= bytes; });
    }
    if (stopped_) return PushResult::stopped;
    // A zero-byte chunk returns before the modulo below, which also keeps a capacity of 0 from
    // dividing by zero.
    if (bytes == 0) return PushResult::stored;
    // The part that does not fit before the end of the storage wraps to its start.
    const std::size_t first = std::min(bytes, capacity_ - writePosition_);
    std::memcpy(storage_.data() + writePosition_, data, first);
    std::memcpy(storage_.data(), data + first, bytes - first);
    // Example: capacity 10, write position 8, 5 bytes: 2 bytes go to 8 and 9, 3 bytes to 0 to 2,
    // and the write position becomes 3.
    writePosition_ = (writePosition_ + bytes) % capacity_;
    fill_ += static_cast<std::int64_t>(bytes);
    lock.unlock();
    dataAvailable_.notify_one();
    return PushResult::stored;
}

bool FfmpegWriteBuffer::drain(const std::function<void(const std::uint8_t*, std::size_t)>& sink) {
    std::unique_lock<std::mutex> lock(mutex_);
    dataAvailable_.wait(lock, [this] { return fill_.load() > 0 || stopped_; });
    if (fill_.load() == 0) return false;
    const std::size_t held = static_cast<std::size_t>(fill_.load());
    // A piece never crosses the end of the storage: capacity 10, read position 8 and 5 bytes held
    // give 2 bytes now and the other 3 on the next call.
    const std::size_t n = std::min({held, capacity_ - readPosition_, kMaxPiece});
    const std::uint8_t* piece = storage_.data() + readPosition_;
    lock.unlock();
    // Only this consumer frees bytes, so the piece stays put while it is written.
    sink(piece, n);
    lock.lock();
    readPosition_ = (readPosition_ + n) % capacity_;
    fill_ -= static_cast<std::int64_t>(n);
    lock.unlock();
    roomAvailable_.notify_one();
    return true;
}

void FfmpegWriteBuffer::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    roomAvailable_.notify_all();
    dataAvailable_.notify_all();
}

double FfmpegWriteBuffer::fillRatio() const {
    return static_cast<double>(fill_.load()) / static_cast<double>(capacity_);
}

}  // namespace recorder
