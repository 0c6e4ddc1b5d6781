/*
 * Wraps a queued input built without read-ahead, so preloading decodes on the caller's thread. The
 * constructor caches the inner input's size, frame rate and colour format, so these answers
 * outlive it. preload reads frames forward by index until an empty bitmap or the frame limit and
 * stores a copy of each in a map keyed by index, then drops the inner input. read afterwards only
 * looks up that map.
 */
#include "replay/preloaded_video_input.hpp"

#include <map>

#include "util/error.hpp"

namespace odometry {
namespace {

VideoInputConfig withoutReadAhead(VideoInputConfig config) {
    config.readAhead = false;
    return config;
}

class PreloadedVideoInputImpl : public PreloadedVideoInput {
public:
    PreloadedVideoInputImpl(const VideoInputConfig& config, QueuedVideoInput::ReaderFactory readerFactory)
        : inner_(QueuedVideoInput::build(withoutReadAhead(config), std::move(readerFactory))),
          maxFrames_(config.maxFrames) {
        // Cached here, since preload destroys inner_ and later queries must still answer.
        inner_->resolution(width_, height_);
        fpsKnown_ = inner_->fps(fps_);
        colorFormatKnown_ = inner_->colorFormat(colorFormat_);
    }

    void resolution(int& width, int& height) final {
        width = width_;
        height = height_;
    }

    bool fps(double& fps) final {
        fps = fps_;
        return fpsKnown_;
    }

    bool colorFormat(int& colorFormat) final {
        colorFormat = colorFormat_;
        return colorFormatKnown_;
    }

    std::shared_ptr<util::Bitmap> read(int frameIndex) final {
        if (frameIndex < 0) util::throwCheckFailure(1208);
        const auto found = frames_.find(frameIndex);
        if (found == frames_.end()) util::throwError("Frame %d missing from preloaded video input", frameIndex);
        return found->second;
    }

    void setTargetSize(int width, int height) final {
        if (inner_) inner_->setTargetSize(width, height);
    }

    void preload() final {
        if (!inner_) return;
        // The bound is inclusive: with maxFrames_ 3 the loop asks for frames 0, 1, 2 and 3, so
        // four frames; with maxFrames_ 0 or below it runs until the video ends.
        for (long long i = 0; maxFrames_ < 1 || i <= maxFrames_; ++i) {
            const std::shared_ptr<util::Bitmap> frame = inner_->read(static_cast<int>(i));
            // A bitmap of size 0 by 0 is how the queued input reports the end of the video.
            if (frame->getWidth() == 0 && frame->getHeight() == 0) break;
            if (frames_.count(static_cast<int>(i)) == 0)
                frames_.emplace(static_cast<int>(i), std::shared_ptr<util::Bitmap>(frame->clone()));
        }
        // Once released, setTargetSize and further preload calls do nothing, since both test
        // inner_.
        inner_.reset();
    }

    void reset() final {}

private:
    std::unique_ptr<QueuedVideoInput> inner_;
    int maxFrames_;
    std::map<int, std::shared_ptr<util::Bitmap>> frames_;
    int width_ = 0;
    int height_ = 0;
    double fps_ = 0;
    bool fpsKnown_ = false;
    int colorFormat_ = 0;
    bool colorFormatKnown_ = false;
};

}  // namespace

std::unique_ptr<PreloadedVideoInput> PreloadedVideoInput::build(
    const VideoInputConfig& config, QueuedVideoInput::ReaderFactory readerFactory) {
    return std::make_unique<PreloadedVideoInputImpl>(config, std::move(readerFactory));
}

}  // namespace odometry
