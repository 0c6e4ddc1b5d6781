/*
 * Fixes a stream's image layout from its first image and compares each later image against it; a
 * mismatch is refused every time, while the warning about it is printed only when the per-check
 * throttle allows.
 */
#include "recorder/stream_format.hpp"

namespace recorder {

StreamFormat StreamFormat::of(int width, int height, quorvane::ColorFormat colorFormat, int stride) {
    // Negative strides fold to 0, so -1 and 0 compare equal and both mean packed rows.
    return {width, height, colorFormat, stride > 0 ? stride : 0};
}

bool StreamFormat::operator==(const StreamFormat& other) const {
    return width == other.width && height == other.height && colorFormat == other.colorFormat && stride == other.stride;
}

bool isRecordableImage(int width, int height, int streamIndex) { return width > 0 && height > 0 && streamIndex >= 0; }

bool StreamFormatCheck::accepts(const StreamFormat& image, int streamIndex) {
    if (image == first_) return true;
    // The throttle's count supplies the "so far" figure of the warning.
    if (throttle_.shouldPrint()) {
        util::warnf(
            "Recording stream %d takes %dx%d images of colour format %d with row stride %d; an image of %dx%d, "
            "colour format %d, row stride %d is not recorded (%lld so far).",
            streamIndex, first_.width, first_.height, static_cast<int>(first_.colorFormat), first_.stride, image.width,
            image.height, static_cast<int>(image.colorFormat), image.stride, throttle_.count());
    }
    return false;
}

}  // namespace recorder
