// One camera's frame source during replay: decoded frames as pooled
// bitmaps, read ahead on a worker or preloaded into memory.
#ifndef QUORVANE_REPLAY_VIDEO_INPUT_HPP
#define QUORVANE_REPLAY_VIDEO_INPUT_HPP

#include <memory>

#include "replay/video_input_config.hpp"
#include "util/engine_bitmap.hpp"

namespace odometry {

class VideoInput {
public:
    virtual ~VideoInput() = default;
    // The source's frame size, before any resizing.
    virtual void resolution(int& width, int& height) = 0;
    virtual bool fps(double& fps) = 0;
    // The quorvane::ColorFormat code of the served frames.
    virtual bool colorFormat(int& colorFormat) = 0;
    // Frame `frameIndex` of the stream (from 0). The queued input decodes
    // forward: it skips the frames before the index, gives an empty bitmap
    // for a frame it has passed already, and the next frame in decoding
    // order for a negative index; an empty bitmap after the end. The
    // preloaded input serves any index it loaded.
    virtual std::shared_ptr<util::Bitmap> read(int frameIndex) = 0;
    // Frames produced afterwards are resized to this size (bicubic; nearest
    // pixel for GRAY16, so depth values are not blended); a width below 1
    // means no resizing.
    virtual void setTargetSize(int width, int height) = 0;
    // Decodes every frame now (preloaded input only).
    virtual void preload() = 0;
    // Starts again from the first frame (queued input only).
    virtual void reset() = 0;

    // A PreloadedVideoInput with `config.preload`, else a QueuedVideoInput.
    // Errors of Reader::build propagate.
    static std::unique_ptr<VideoInput> build(const VideoInputConfig& config);
};

}  // namespace odometry

#endif
