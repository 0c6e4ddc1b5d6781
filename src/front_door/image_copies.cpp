/*
 * Copies and converts caller pictures into pooled bitmaps: colour and grey copies through OpenCV,
 * caller memory wrapped without copying, and the copy path that fills one reused staging frame
 * set. Each pool is made on its first use, so its bitmap size and format come from the first
 * picture it sees. Later pictures are copied into those bitmaps as they are. Each stage call
 * empties and refills the single staging set, so the reference it returns holds its contents only
 * until the next stage call.
 */
#include "front_door/image_copies.hpp"

#include <utility>

#include <opencv2/imgproc.hpp>

#include "util/error.hpp"

namespace api {
namespace {

[[noreturn]] void throwChannelCount(int channels) { util::throwError("unsuppored number of channels %d", channels); }

using BitmapPool = util::Allocator<util::Bitmap>;

// `pool`, made on first use with bitmaps from `make` and named `name` in its
// capacity error.
template <typename Make>
BitmapPool& poolOnFirstUse(std::unique_ptr<BitmapPool>& pool, const char* name, Make make) {
    // `make` is used only when the pool does not exist yet. Example: a first picture of 640x480
    // fixes the bitmaps, and a later 1280x720 picture still receives 640x480 bitmaps.
    if (!pool) pool = std::make_unique<BitmapPool>(std::move(make), name, 0);
    return *pool;
}

// A pool of zeroed bitmaps of the size and format of the first picture.
BitmapPool& copyPoolOnFirstUse(
    std::unique_ptr<BitmapPool>& pool, const char* name, int width, int height, quorvane::ColorFormat colorFormat) {
    // Width, height and format are captured by value, because the pool keeps the lambda after this
    // call returns.
    return poolOnFirstUse(pool, name, [=] { return util::Bitmap::createZeroed(width, height, colorFormat); });
}

// The staging frame set emptied for `frameCount` frames at time `t`.
tracker::FrameSet& resetStaging(tracker::FrameSet& staging, std::size_t frameCount, double t, int tag) {
    // Resizes before reset, and passes no configuration: the staging set carries none until it is
    // copied into a pooled set.
    staging.resize(frameCount);
    staging.reset(t, tag, nullptr);
    return staging;
}

// Makes `frame` valid and holding a pooled copy of `source`.
void copyIntoFrame(tracker::Frame& frame, BitmapPool& pool, const cv::Mat& source) {
    frame.setValid(true);
    // Each frame takes its own bitmap from the pool, and the pixels are copied into that bitmap's
    // matrix.
    frame.bitmap = pool.acquire();
    source.copyTo(frame.bitmap->asMat());
}

}  // namespace

void copyColorPixels(const cv::Mat& source, quorvane::ColorFormat format, cv::Mat& destination) {
    const int channels = source.channels();
    const bool bgrLayout = format == quorvane::ColorFormat::BGR || format == quorvane::ColorFormat::BGRA;
    // A single channel is always expanded whatever the format; the format only matters for three
    // or four channels.
    if (channels == 1) {
        cv::cvtColor(source, destination, cv::COLOR_GRAY2RGB);
    } else if ((channels == 3 || channels == 4) && bgrLayout) {
        cv::cvtColor(source, destination, channels == 3 ? cv::COLOR_BGR2RGB : cv::COLOR_BGRA2RGB);
    } else if (channels == 3 || channels == 4) {
        source.copyTo(destination);
    } else {
        throwChannelCount(channels);
    }
}

void copyGrayPixels(const cv::Mat& source, cv::Mat& destination) {
    switch (source.channels()) {
        case 1: source.copyTo(destination); break;
        case 2: cv::extractChannel(source, destination, 0); break;
        case 3: cv::cvtColor(source, destination, cv::COLOR_RGB2GRAY); break;
        case 4: cv::cvtColor(source, destination, cv::COLOR_RGBA2GRAY); break;
        default: throwChannelCount(source.channels());
    }
}

std::unique_ptr<util::Bitmap> wrapImage(
    int width, int height, quorvane::ColorFormat format, const std::uint8_t* data, int stride) {
    // createReference takes a non-const pointer, hence the cast. The returned bitmap owns only the
    // view; the pixels stay the caller's and must outlive it.
    std::unique_ptr<quorvane::Bitmap> view =
        quorvane::Bitmap::createReference(width, height, format, const_cast<std::uint8_t*>(data), stride);
    return std::unique_ptr<util::Bitmap>(static_cast<util::Bitmap*>(view.release()));
}

void checkImage(const char* label, int width, int height, const void* data) {
    if (data == nullptr) util::throwError("Missing image data (%s).", label);
    // Example: a side of 32768 passes, while 0 or 32769 is refused.
    if (width < 1 || height < 1 || width > kMaxImageSide || height > kMaxImageSide) {
        util::throwError("Invalid image size %dx%d (%s).", width, height, label);
    }
}

ImageCopies::ImageCopies() : staging_(std::make_unique<tracker::FrameSet>()) {}

std::shared_ptr<util::Bitmap> ImageCopies::colorCopy(const util::Bitmap& bitmap, quorvane::ColorFormat colorFormat) {
    const int width = bitmap.getWidth();
    const int height = bitmap.getHeight();
    // Always three UINT8 channels, sized from the first bitmap seen.
    std::shared_ptr<util::Bitmap> copy = poolOnFirstUse(colorCopyPool_, "API copy as color frame", [=] {
        return util::Bitmap::createZeroedWithType(width, height, 3, util::Bitmap::DataType::UINT8);
    }).acquire();
    copyColorPixels(bitmap.asMat(), colorFormat, copy->asMat());
    return copy;
}

std::shared_ptr<util::Bitmap> ImageCopies::grayCopy(const util::Bitmap& bitmap) {
    const int width = bitmap.getWidth();
    const int height = bitmap.getHeight();
    std::shared_ptr<util::Bitmap> copy = poolOnFirstUse(grayCopyPool_, "API copy as gray frame", [=] {
        return util::Bitmap::createZeroedWithType(width, height, 1, util::Bitmap::DataType::UINT8);
    }).acquire();
    copyGrayPixels(bitmap.asMat(), copy->asMat());
    return copy;
}

tracker::FrameSet& ImageCopies::stageMono(
    double t, const util::Bitmap& bitmap, quorvane::ColorFormat colorFormat, int tag) {
    BitmapPool& pool =
        copyPoolOnFirstUse(inputCopyPool_, "API copy addFrame()", bitmap.getWidth(), bitmap.getHeight(), colorFormat);
    tracker::FrameSet& staging = resetStaging(*staging_, 1, t, tag);
    copyIntoFrame(*staging.frames[0], pool, bitmap.asMat());
    return staging;
}

tracker::FrameSet& ImageCopies::stageStereo(
    double t, const util::Bitmap& left, const util::Bitmap& right, quorvane::ColorFormat colorFormat, int tag) {
    BitmapPool& pool = copyPoolOnFirstUse(
        inputCopyPool_, "API copy addStereoFrames()", left.getWidth(), left.getHeight(), colorFormat);
    tracker::FrameSet& staging = resetStaging(*staging_, 2, t, tag);
    copyIntoFrame(*staging.frames[0], pool, left.asMat());
    copyIntoFrame(*staging.frames[1], pool, right.asMat());
    return staging;
}

bool ImageCopies::prepareRgbd(
    int width, int height, quorvane::ColorFormat colorFormat, const cv::Mat& depth, quorvane::ColorFormat depthFormat) {
    // Only the colour pool is tested, because both pools are made together below. The depth pool
    // is sized from the depth matrix, which may differ from the colour size.
    if (rgbdColorPool_) return false;
    copyPoolOnFirstUse(rgbdColorPool_, "API copy color addFrameRGBDMaybeAligned()", width, height, colorFormat);
    copyPoolOnFirstUse(
        rgbdDepthPool_, "API copy depth addFrameRGBDMaybeAligned()", depth.cols, depth.rows, depthFormat);
    return true;
}

tracker::FrameSet& ImageCopies::stageRgbd(
    double t, const util::Bitmap& color, const cv::Mat& depth, double depthScale, int tag) {
    // Requires both RGB-D pools from prepareRgbd; this function does not create them.
    tracker::FrameSet& staging = resetStaging(*staging_, 2, t, tag);
    copyIntoFrame(*staging.frames[0], *rgbdColorPool_, color.asMat());
    tracker::Frame& depthFrame = *staging.frames[1];
    copyIntoFrame(depthFrame, *rgbdDepthPool_, depth);
    // Frame 1 is flagged as depth and keeps its scale, for the later depth handling.
    depthFrame.setIsDepth(true);
    depthFrame.setDepthScale(depthScale);
    return staging;
}

}  // namespace api
