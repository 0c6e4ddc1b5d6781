/*
 * Converts caller pixel data into OpenCV copies for the frame inputs, wraps caller buffers as
 * bitmaps, and checks image arguments. copyColorPixels always yields RGB-ordered pixels, and
 * copyGrayPixels yields one channel. An unsupported channel count throws through one shared
 * helper.
 */
#include "api/front_door/image_copies.hpp"

#include <opencv2/imgproc.hpp>

#include "util/error.hpp"

namespace api {
namespace {

// Marked noreturn so that the fall-through branches of both copy functions need no return after
// the throw.
[[noreturn]] void throwChannelCount(int channels) { util::throwError("unsuppored number of channels %d", channels); }

}  // namespace

void copyColorPixels(const cv::Mat& source, quorvane::ColorFormat format, cv::Mat& destination) {
    const int channels = source.channels();
    // Only the channel count picks the conversion; the format only says whether red and blue must
    // be swapped.
    const bool bgrLayout = format == quorvane::ColorFormat::BGR || format == quorvane::ColorFormat::BGRA;
    if (channels == 1) {
        cv::cvtColor(source, destination, cv::COLOR_GRAY2RGB);
    } else if ((channels == 3 || channels == 4) && bgrLayout) {
        // BGRA loses its alpha here, while an RGBA source with 4 channels keeps it on the copy
        // path below.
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
        // With two channels, only the first is kept, as gray plus alpha would be.
        case 2: cv::extractChannel(source, destination, 0); break;
        case 3: cv::cvtColor(source, destination, cv::COLOR_RGB2GRAY); break;
        case 4: cv::cvtColor(source, destination, cv::COLOR_RGBA2GRAY); break;
        default: throwChannelCount(source.channels());
    }
}

std::unique_ptr<util::Bitmap> wrapImage(
    int width, int height, quorvane::ColorFormat format, const std::uint8_t* data, int stride) {
    std::unique_ptr<quorvane::Bitmap> view =
        quorvane::Bitmap::createReference(width, height, format, const_cast<std::uint8_t*>(data), stride);
    return std::unique_ptr<util::Bitmap>(static_cast<util::Bitmap*>(view.release()));
}

void checkImage(const char* label, int width, int height, const void* data) {
    if (data == nullptr) util::throwError("Missing image data (%s).", label);
    // Both sides must lie in 1..kMaxImageSide, inclusive. Null data is reported before the size.
    if (width < 1 || height < 1 || width > kMaxImageSide || height > kMaxImageSide) {
        util::throwError("Invalid image size %dx%d (%s).", width, height, label);
    }
}

}  // namespace api
