// The image layout a stream's first image fixes, and the check of later
// images against it: a writer sends every image with the byte count worked
// out from its stream's first image, so an image of another layout would be
// read past its end (or short of it).
#ifndef QUORVANE_RECORDER_STREAM_FORMAT_HPP
#define QUORVANE_RECORDER_STREAM_FORMAT_HPP

#include "quorvane/types.hpp"
#include "util/error.hpp"

namespace recorder {

struct StreamFormat {
    int width = 0;
    int height = 0;
    quorvane::ColorFormat colorFormat = quorvane::ColorFormat::NONE;
    int stride = 0;  // 0 for packed rows (any stride of 0 or less)

    static StreamFormat of(int width, int height, quorvane::ColorFormat colorFormat, int stride);
    bool operator==(const StreamFormat& other) const;
};

// True when an image can start or continue a stream at all: a positive size
// and a stream index of 0 or more.
bool isRecordableImage(int width, int height, int streamIndex);

// Per-stream check of later images against the first.
class StreamFormatCheck {
public:
    explicit StreamFormatCheck(const StreamFormat& first) : first_(first) {}
    const StreamFormat& first() const { return first_; }
    // True when `image` has the first image's layout; otherwise a warning
    // (rate-limited) and false.
    bool accepts(const StreamFormat& image, int streamIndex);

private:
    StreamFormat first_;
    util::WarningThrottle throttle_;
};

}  // namespace recorder

#endif
