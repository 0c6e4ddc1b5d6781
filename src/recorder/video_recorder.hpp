// The camera videos of one recording: one stream per stream index, named
// data.<ext>, data2.<ext>, ... in the recording folder, each created on its
// first image. Two kinds: ffmpeg-encoded streams, or raw pixel files with a
// JSON side file.
//
// Every image is a pointer to width x height pixels of the given colour
// format. A returned flag is true when the image was recorded or not
// attempted, false when it was refused (a null image, a full write buffer, an
// image that does not match its stream's first image). A stream's size,
// format and row stride are fixed by its first image: a later image that
// differs is refused, never read past its end.
//
// Errors on a stream's first image (an unsupported colour format, ffmpeg
// missing or failing to start) are std::runtime_error behind the engine's
// error prefix; the stream stays without a writer, so its next image raises
// the same error. A stream that cannot be written (a full disk, a file-size
// limit, ffmpeg gone) is a failure of the whole recorder: failure() tells
// the first one, and every later image is refused. No locks: the image
// operations and failure() must not run concurrently.
#ifndef QUORVANE_RECORDER_VIDEO_RECORDER_HPP
#define QUORVANE_RECORDER_VIDEO_RECORDER_HPP

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "quorvane/types.hpp"
#include "recorder/video_recorder_settings.hpp"

namespace recorder {

class VideoRecorder {
public:
    // Raw pixel files when `raw` is set, else ffmpeg-encoded streams; with
    // `depthOnly` only depth images are stored (others are reported recorded).
    // The folder must exist.
    static std::unique_ptr<VideoRecorder> build(
        const std::string& folder, const VideoRecorderSettings& settings, bool raw, bool depthOnly);

    // Closes every stream: ffmpeg finishes each video, raw streams write
    // their side files.
    virtual ~VideoRecorder();

    // The first stream that could not be written ("<file>: <error>"), or
    // empty.
    virtual std::string failure() const = 0;
    // Closes every stream as the destructor does; failure() then includes
    // what failed while closing (the end of a video, a delayed write error).
    // Every later image is refused.
    virtual void close() = 0;

    // The one general write. A stride of 0 or less means packed rows.
    virtual bool writeFrame(int width, int height, const std::uint8_t* data, quorvane::ColorFormat colorFormat,
        bool isDepth, double fps, int streamIndex, int stride) = 0;
    // Stream 0, not depth, packed rows.
    virtual bool writeMonoFrame(
        int width, int height, const std::uint8_t* data, quorvane::ColorFormat colorFormat, double fps);
    // Left to stream 0, right to stream 1; both always attempted.
    virtual std::array<bool, 2> writeStereoFrames(int width, int height, const std::uint8_t* left,
        const std::uint8_t* right, quorvane::ColorFormat colorFormat, double fps);
    // Depth (depthWidth x depthHeight) to stream 0 when given; when the colour
    // format is not NONE, the image to stream 1 and, when given, the second
    // image to stream 2.
    virtual std::array<bool, 3> writeStereoDepthFrames(int width, int height, int depthWidth, int depthHeight,
        const std::uint8_t* depth, quorvane::ColorFormat depthFormat, const std::uint8_t* image,
        const std::uint8_t* secondImage, quorvane::ColorFormat colorFormat, double fps);
    // Only when both images are given: depth (depthWidth x depthHeight) to
    // stream 1, then colour to stream 0; flags {depth, colour}.
    virtual std::array<bool, 2> writeRgbdFrames(int width, int height, int depthWidth, int depthHeight,
        const std::uint8_t* color, const std::uint8_t* depth, quorvane::ColorFormat colorFormat,
        quorvane::ColorFormat depthFormat, double fps);
    // writeFrame as depth, packed rows.
    virtual bool writeDepthFrame(int width, int height, const std::uint8_t* data, quorvane::ColorFormat colorFormat,
        int streamIndex, double fps);
    // Two depth cameras: depth A to stream 0 when given; when the colour
    // format is not NONE, image A1 to stream 1 and, when given, A2 to stream
    // 2; then the same for B on streams 3, 4 and 5.
    virtual std::array<bool, 6> writeFrameSet6(int width, int height, int depthWidth, int depthHeight,
        const std::uint8_t* depthA, const std::uint8_t* depthB, quorvane::ColorFormat depthFormat,
        const std::uint8_t* imageA1, const std::uint8_t* imageA2, const std::uint8_t* imageB1,
        const std::uint8_t* imageB2, quorvane::ColorFormat colorFormat, double fps);
};

// `prefix`, then index + 1 when the index is above 0, then "." and the
// extension: ("rec/data", 0, "mkv") is rec/data.mkv, index 1 rec/data2.mkv.
std::string buildVideoFileName(const std::string& prefix, int index, const std::string& extension);

}  // namespace recorder

#endif
