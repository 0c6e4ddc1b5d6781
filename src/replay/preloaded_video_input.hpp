// A camera's frames decoded all at once and served from memory by index.
#ifndef QUORVANE_REPLAY_PRELOADED_VIDEO_INPUT_HPP
#define QUORVANE_REPLAY_PRELOADED_VIDEO_INPUT_HPP

#include <memory>

#include "replay/queued_video_input.hpp"
#include "replay/video_input.hpp"

namespace odometry {

// Before preload it only answers size, rate and format questions, from an
// inner queued input without read-ahead; preload copies frames 0 to
// maxFrames (all with maxFrames below 1) into memory and destroys the inner
// input (its ffmpeg process ends). setTargetSize works only before preload;
// reset does nothing. read throws "Frame N missing from preloaded video
// input" for an index that was not loaded, and an internal check error for a
// negative one. After preload, the input is read-only and shares its bitmaps.
class PreloadedVideoInput : public VideoInput {
public:
    static std::unique_ptr<PreloadedVideoInput> build(
        const VideoInputConfig& config, QueuedVideoInput::ReaderFactory readerFactory = Reader::build);
};

}  // namespace odometry

#endif
