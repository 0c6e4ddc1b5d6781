/*
 * Turns engine outputs into what the replay's user receives. keepFrameSet stores committed frame
 * sets in a bounded queue under a mutex. For each output, deliver reports latency, calls the plain
 * callback, then builds the extended frame list from the kept set whose tag equals the output's
 * tag. Sets are taken in increasing tag order, so an output consumes its own set and discards
 * every older one. Images handed to the user are copies drawn from per-colour-format pools, so the
 * user holds no engine bitmap.
 */
#include "replay_driver/replay_outputs.hpp"

#include <stdexcept>

#include <opencv2/core.hpp>

#include "tracker/frames/image.hpp"

namespace api {

ReplayOutputs::ReplayOutputs(std::shared_ptr<LatencyTracker> latency) : latency_(std::move(latency)) {}

void ReplayOutputs::keepFrameSet(const std::shared_ptr<tracker::FrameSet>& frameSet) {
    std::lock_guard<std::mutex> lock(recentFrameSetsMutex_);
    while (recentFrameSets_.size() >= kKeptFrameSets) recentFrameSets_.pop_front();
    recentFrameSets_.push_back(frameSet);
}

void ReplayOutputs::deliver(
    const std::shared_ptr<const quorvane::VioOutput>& output, bool firstFrameIsDepth, bool depthAligned) {
    if (latency_) latency_->reportOutput(output->tag, output->pose.time);
    if (outputCallback_) outputCallback_(output);
    // frameList runs only when an extended callback is set; without one, kept sets are never taken
    // and only the cap in keepFrameSet trims them.
    if (extendedOutputCallback_) extendedOutputCallback_(output, frameList(*output, firstFrameIsDepth, depthAligned));
}

std::shared_ptr<const tracker::FrameSet> ReplayOutputs::takeFrameSet(int number) {
    std::lock_guard<std::mutex> lock(recentFrameSetsMutex_);
    while (!recentFrameSets_.empty() && recentFrameSets_.front()->tag < number) recentFrameSets_.pop_front();
    if (recentFrameSets_.empty() || recentFrameSets_.front()->tag != number) return nullptr;
    std::shared_ptr<const tracker::FrameSet> found = std::move(recentFrameSets_.front());
    // Removing the set from the queue means each frame set serves at most one output.
    recentFrameSets_.pop_front();
    return found;
}

void ReplayOutputs::addFrame(std::vector<std::shared_ptr<const quorvane::Frame>>& list,
    const quorvane::VioOutput& output, int index, int poseIndex, const util::Bitmap* image) {
    if (image == nullptr || image->empty()) return;
    auto frame = std::make_shared<quorvane::Frame>();
    try {
        // std::out_of_range from getCameraPose is taken as a camera without a pose, which is
        // skipped instead of failing the delivery.
        frame->cameraPose = output.getCameraPose(poseIndex);
    } catch (const std::out_of_range&) {
        return;
    }
    frame->index = index;
    frame->image = copyBitmap(*image);
    list.push_back(std::move(frame));
}

std::vector<std::shared_ptr<const quorvane::Frame>> ReplayOutputs::frameList(
    const quorvane::VioOutput& output, bool firstFrameIsDepth, bool depthAligned) {
    std::vector<std::shared_ptr<const quorvane::Frame>> list;
    // Tags of 0 or less, such as the 0 given to auxiliary colour video frames, are never looked
    // up.
    if (output.tag <= 0) return list;
    const std::shared_ptr<const tracker::FrameSet> frameSet = takeFrameSet(output.tag);
    if (!frameSet) return list;
    // Prefers the colour bitmap and falls back to the plain one.
    const auto colorOrImage = [](const tracker::Image& image) -> const util::Bitmap* {
        const std::shared_ptr<util::Bitmap> color = image.getColorBitmap();
        return color ? color.get() : image.getBitmap();
    };
    if (const std::shared_ptr<tracker::Image>& first = frameSet->trackerImages[0]) {
        const std::shared_ptr<util::Bitmap> depth = first->getSharedDepthBitmap();
        // A 16-bit unsigned depth bitmap on the first image means depth input: depth becomes frame
        // 1, posed by camera 0 when aligned, else by camera 1.
        if (depth && depth->asMat().depth() == CV_16U) {
            // When the first fed entry was itself depth, no colour frame 0 is built.
            if (!firstFrameIsDepth) addFrame(list, output, 0, 0, colorOrImage(*first));
            addFrame(list, output, 1, depthAligned ? 0 : 1, depth.get());
        } else {
            for (int i = 0; i < 2; ++i) {
                const std::shared_ptr<tracker::Image>& image = frameSet->trackerImages[static_cast<std::size_t>(i)];
                if (image) addFrame(list, output, i, i, colorOrImage(*image));
            }
        }
    } else if (frameSet->hasImageFrames()) {
        // frameBitmaps_ is a reused member buffer, which relies on deliver handling one output at
        // a time.
        frameSet->getImageFrames(frameBitmaps_);
        for (std::size_t j = 0; j < frameBitmaps_.size(); ++j) {
            const tracker::Frame* frame = frameBitmaps_[j];
            if (frame == nullptr) continue;
            const util::Bitmap* image = frame->colorBitmap ? frame->colorBitmap.get() : frame->bitmap.get();
            addFrame(list, output, static_cast<int>(j), static_cast<int>(j), image);
        }
    }
    return list;
}

std::shared_ptr<util::Bitmap> ReplayOutputs::copyBitmap(const util::Bitmap& source) {
    const int format = static_cast<int>(source.getColorFormat());
    // The pool's factory captures the first source's width, height and format, so every pooled
    // bitmap of that format gets that size.
    std::unique_ptr<util::Allocator<util::Bitmap>>& pool = copyBitmapPools_[format];
    if (!pool) {
        const int width = source.getWidth(), height = source.getHeight();
        const quorvane::ColorFormat colorFormat = source.getColorFormat();
        pool = std::make_unique<util::Allocator<util::Bitmap>>(
            [=] { return util::Bitmap::createZeroed(width, height, colorFormat); }, "Replay API copyBitmap()", 0);
    }
    std::shared_ptr<util::Bitmap> copy = pool->acquire();
    source.asMat().copyTo(copy->asMat());
    return copy;
}

}  // namespace api
