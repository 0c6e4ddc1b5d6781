// Camera video decoded by an ffmpeg child process into raw rgb24 frames on a
// pipe, and ffprobe questions about a video's size and packet count.
//
// ffmpeg and ffprobe start without a shell, from an argument vector: the
// video path and the filter text are single arguments that nothing
// interprets (the path prefixed "file:", so no part of it is read as a
// protocol or an option). Decoding reads the first video stream as stored
// ("-map 0:v:0", "-noautorotate"), so frames match the size ffprobe reports
// for that stream.
#ifndef QUORVANE_CALIBTOOL_VIDEO_VIDEO_INPUT_FFMPEG_HPP
#define QUORVANE_CALIBTOOL_VIDEO_VIDEO_INPUT_FFMPEG_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace util {
class ChildProcess;
}

namespace quorvane {
namespace calibration {

class FfmpegVideoInput {
public:
    // Probes the size of `videoPath` ("Failed to determine video
    // resolution." when that fails or gives a zero side) and starts ffmpeg
    // ("`ffmpeg` must be installed." when it cannot be run, "Failed to start
    // `ffmpeg`." when the process cannot be started). `filter`, when not
    // empty, is passed as ffmpeg's -vf argument; it must keep the frame size.
    FfmpegVideoInput(const std::string& videoPath, const std::string& filter);
    // Closes the pipe and waits for ffmpeg to end.
    ~FfmpegVideoInput();
    FfmpegVideoInput(const FfmpegVideoInput&) = delete;
    FfmpegVideoInput& operator=(const FfmpegVideoInput&) = delete;

    // Makes `frame` a new height x width 8-bit three-channel image (bytes
    // red, green, blue) and reads the next frame into it; false when fewer
    // than a whole frame's bytes came (end of the video, decoder failure).
    bool readFrame(cv::Mat& frame);

    int width() const { return width_; }
    int height() const { return height_; }

    // The decoder's argument vector.
    static std::vector<std::string> ffmpegArguments(const std::string& videoPath, const std::string& filter);

private:
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    std::unique_ptr<util::ChildProcess> process_;
    int opencvType_;
};

// The first video stream's size by ffprobe: true when its answer reads
// "<width>x<height>". Otherwise prints "Failed to extract resolution
// information from video. Tried to parse: `<answer>`" on standard output and
// returns false; a width read before the mismatch is stored. "`ffmpeg` must
// be installed (looking for `ffprobe`)." when ffprobe cannot be run.
bool probeResolution(const std::string& path, int& width, int& height);

// The first video stream's packet count by ffprobe, in the same way ("Failed
// to extract number of frames in video. Tried to parse: `<answer>`").
bool probeFrameCount(const std::string& path, std::size_t& count);

// Whether `name -version` runs and exits with status 0.
bool isExecutableAvailable(const std::string& name);

// Runs arguments[0] with that argument vector and returns its standard
// output; when it cannot be started, prints "popen() failed" on standard
// output and returns an empty text.
std::string runCommand(const std::vector<std::string>& arguments);

}  // namespace calibration
}  // namespace quorvane

#endif
