// A camera's frames decoded strictly forward through a bounded queue.
#ifndef QUORVANE_REPLAY_QUEUED_VIDEO_INPUT_HPP
#define QUORVANE_REPLAY_QUEUED_VIDEO_INPUT_HPP

#include <functional>
#include <memory>

#include "replay/reader.hpp"
#include "replay/video_input.hpp"

namespace odometry {

// The frames come from a util::BoundedInputQueue named "videoInput" over a
// bitmap pool of that name: with `readAhead`, one worker thread decodes (and
// resizes) up to four frames ahead of the consumer; without it, frames are
// decoded on the consumer's thread. read waits for the frame it takes, by
// its index: frames before it are decoded and skipped, one already passed is
// an empty bitmap with a warning. At the end of the video every read gives
// an empty bitmap. reset and destruction
// stop the worker (a frame being decoded finishes, queued ones are dropped)
// before the reader is replaced or destroyed, so destroying the input in the
// middle of a video ends its ffmpeg process at once.
class QueuedVideoInput : public VideoInput {
public:
    using ReaderFactory = std::function<std::unique_ptr<Reader>(const VideoInputConfig&)>;

    // Capacity of the read-ahead queue with `readAhead`.
    static constexpr int kReadAhead = 4;

    // The reader comes from `readerFactory` (Reader::build by default), at
    // construction and at every reset. A reader that cannot tell its colour
    // format gives code 0 with the warning "Failed to probe color format.".
    static std::unique_ptr<QueuedVideoInput> build(
        const VideoInputConfig& config, ReaderFactory readerFactory = Reader::build);

    // (Re)creates the frame queue.
    virtual void resetQueue() = 0;
};

}  // namespace odometry

#endif
