// Video frames decoded by an ffmpeg child process into raw pixels read from
// its standard output.
//
// ffmpeg and ffprobe start from an argument vector, never through a shell;
// the video path is one argument, prefixed "file:" so that no part of it is
// read as a protocol or an option, and "-nostdin" keeps ffmpeg off the
// terminal's input.
#ifndef QUORVANE_REPLAY_FFMPEG_READER_HPP
#define QUORVANE_REPLAY_FFMPEG_READER_HPP

#include <memory>
#include <string>
#include <vector>

#include "replay/reader.hpp"

namespace odometry {

class FFMpegReader : public Reader {
public:
    // A ".bin" path is a raw video: its size description <path>.json gives
    // "width", "height", "fps" and "pixelFormat" (a missing key throws
    // "<description>: Missing field `<key>`."); without one, the config's
    // width and height, 30 fps and "gray" (a size below 1 throws "Could not
    // determine video dimensions for `<path>`. Add `imageWidth` and
    // `imageHeight` fields to calibration.json."). Other videos are probed
    // with ffprobe; when their size or pixel format cannot be probed the
    // reader stays closed and no process starts.
    //
    // Frames come as "rgba" (RGBA), "gray16le" (GRAY16) or "gray" (GRAY)
    // when the video has that pixel format, as RGBA with their bytes
    // unchanged from a raw video described as "rgb32" (the name older
    // recordings of RGBA frames carry), else "rgb24" (RGB) with
    // `config.rgb` or "gray". Throws "This video input requires `ffmpeg` to
    // be installed." when ffmpeg cannot be run.
    static std::unique_ptr<FFMpegReader> build(const VideoInputConfig& config);

    struct RawVideoDescription {
        int width = 0;
        int height = 0;
        double fps = 30;
        std::string pixelFormat = "gray";
    };

    // The frame size, rate and pixel format of the raw video `config.path`:
    // from its size description <path>.json (parseRawDescription), else
    // the config's width and height with 30 fps and "gray" (a size below 1
    // throws "Could not determine video dimensions ...", a size beyond the
    // replay's image limits, replay/image_limits.hpp, is refused).
    static RawVideoDescription rawDescription(const VideoInputConfig& config);
    // A size description's text: text that is not JSON (a number beyond
    // double's range included) is a Quorvane error naming the description
    // and the field (util::parseJsonText); a missing key "<description>: Missing field `<key>`."; a value
    // of the wrong type, a size beyond the replay's image limits or a frame
    // rate outside 0 to 1e6 a Quorvane error naming the description. A size
    // below 1 passes (the reader refuses it with its internal check).
    static RawVideoDescription parseRawDescription(const std::string& text, const std::string& descriptionPath);

    // The ffmpeg argument vector for a video of that size and pixel formats
    // (`rawInput`: read the file as raw frames of `pixelFormat`).
    static std::vector<std::string> ffmpegArguments(const VideoInputConfig& config, bool rawInput,
        const std::string& pixelFormat, int width, int height, const std::string& outputPixelFormat);

    // Questions to ffprobe about a video's first video stream. Each throws
    // "`ffmpeg` must be installed." when ffprobe cannot be run. probeFps:
    // numerator / denominator of the average frame rate (0/0 gives NaN), 0
    // with the warning "Failed to extract fps information from video. fpsText:
    // <output>" when the answer is not "N/D"; probeResolution: false with
    // "Failed to extract resolution information from video. resolutionText:
    // <output>" when it is not "WxH"; probePixelFormat: the first word of the
    // answer, false with "Failed to extract pixel format information from
    // video." when there is none.
    static double probeFps(const std::string& path);
    static bool probeResolution(const std::string& path, int& width, int& height);
    static bool probePixelFormat(const std::string& path, std::string& format);
};

}  // namespace odometry

#endif
