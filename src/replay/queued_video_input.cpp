#include "replay/queued_video_input.hpp"

#include <mutex>

#include <opencv2/imgproc.hpp>
#include <quorvane/types.hpp>

#include "util/bounded_input_queue.hpp"
#include "util/error.hpp"

namespace odometry {
namespace {

class QueuedVideoInputImpl : public QueuedVideoInput {
public:
    QueuedVideoInputImpl(const VideoInputConfig& config, ReaderFactory readerFactory)
        : config_(config), readerFactory_(std::move(readerFactory)), reader_(readerFactory_(config_)) {
        if (!reader_->colorFormat(colorFormat_)) {
            colorFormat_ = 0;
            util::warn("Failed to probe color format.");
        }
        resetQueue();
    }

    ~QueuedVideoInputImpl() override { queue_.reset(); }

    void resolution(int& width, int& height) final { reader_->resolution(width, height); }

    bool fps(double& fps) final { return reader_->fps(fps); }

    bool colorFormat(int& colorFormat) final {
        colorFormat = colorFormat_;
        return colorFormat_ != 0;
    }

    std::shared_ptr<util::Bitmap> read(int frameIndex) final {
        if (frameIndex < 0) return take();
        if (frameIndex < nextIndex_) {
            // Decoding runs forward only: a frame already passed is gone.
            if (passedWarning_.shouldPrint()) {
                util::warnf("Frame %d of %s was asked for after frame %d; not served (%lld so far)", frameIndex,
                    config_.path.c_str(), nextIndex_ - 1, passedWarning_.count());
            }
            return util::Bitmap::createEmpty();
        }
        // Frames whose lines never came (a damaged line) are skipped, so that
        // every later line gets its own frame.
        while (nextIndex_ < frameIndex) {
            if (take()->empty()) return util::Bitmap::createEmpty();
        }
        return take();
    }

    void setTargetSize(int width, int height) final {
        std::lock_guard<std::mutex> lock(targetMutex_);
        targetWidth_ = width;
        targetHeight_ = height;
    }

    void preload() final {}

    void reset() final {
        queue_.reset();
        reader_ = readerFactory_(config_);
        resetQueue();
        nextIndex_ = 0;
    }

    void resetQueue() final {
        queue_.reset();
        queue_ = std::make_unique<util::BoundedInputQueue<util::Bitmap>>(
            config_.readAhead ? kReadAhead : 0, [this](util::Bitmap& bitmap) { return produce(bitmap); }, "videoInput",
            [] { return util::Bitmap::createEmpty(); }, [](util::Bitmap& bitmap) { bitmap.clear(); });
    }

private:
    // The next frame in decoding order (empty after the end).
    std::shared_ptr<util::Bitmap> take() {
        std::shared_ptr<util::Bitmap> frame = queue_->next();
        if (!frame->empty()) ++nextIndex_;
        return frame;
    }

    // Runs on the queue's worker (or the consumer's thread without
    // read-ahead), one call at a time.
    bool produce(util::Bitmap& bitmap) {
        int width, height;
        {
            std::lock_guard<std::mutex> lock(targetMutex_);
            width = targetWidth_;
            height = targetHeight_;
        }
        if (width < 1) return reader_->readFrame(bitmap.asMat());
        if (!reader_->readFrame(scratch_)) return false;
        const bool depth = colorFormat_ == static_cast<int>(quorvane::ColorFormat::GRAY16);
        cv::resize(
            scratch_, bitmap.asMat(), cv::Size(width, height), 0, 0, depth ? cv::INTER_NEAREST : cv::INTER_CUBIC);
        return true;
    }

    VideoInputConfig config_;
    ReaderFactory readerFactory_;
    std::unique_ptr<Reader> reader_;
    cv::Mat scratch_;
    std::mutex targetMutex_;
    int targetWidth_ = -1;
    int targetHeight_ = -1;
    int colorFormat_ = 0;
    int nextIndex_ = 0;  // index of the next frame in decoding order (consumer's thread)
    util::WarningThrottle passedWarning_;
    // Destroyed first: its worker uses the reader and the scratch image.
    std::unique_ptr<util::BoundedInputQueue<util::Bitmap>> queue_;
};

}  // namespace

std::unique_ptr<QueuedVideoInput> QueuedVideoInput::build(const VideoInputConfig& config, ReaderFactory readerFactory) {
    return std::make_unique<QueuedVideoInputImpl>(config, std::move(readerFactory));
}

}  // namespace odometry
