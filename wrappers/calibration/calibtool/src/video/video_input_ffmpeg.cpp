/*
 * Decodes the first video stream of a file by running ffmpeg as a child process that writes raw
 * rgb24 frames to a pipe, then reads those frames one at a time. The constructor learns the
 * resolution from ffprobe first, because the raw stream has no headers and each frame is exactly
 * width * height * 3 bytes. The destructor closes the pipe before waiting for the process.
 */
#include "calibtool/video/video_input_ffmpeg.hpp"

#include <cstdio>
#include <stdexcept>

#include <opencv2/core.hpp>

#include "util/process.hpp"
#include "util/tool_error.hpp"

namespace quorvane {
namespace calibration {
namespace {

// ffmpeg reads "file:" paths as plain files, whatever characters follow.
std::string filePath(const std::string& path) { return "file:" + path; }

void requireFfprobe() {
    if (!isExecutableAvailable("ffprobe"))
        util::throwToolErrorMessage("`ffmpeg` must be installed (looking for `ffprobe`).");
}

std::vector<std::string> ffprobeArguments(const std::string& path, const std::vector<std::string>& question) {
    // Only the first video stream is examined; the question goes before the input path.
    std::vector<std::string> arguments = {"ffprobe", "-v", "quiet", "-select_streams", "v:0"};
    arguments.insert(arguments.end(), question.begin(), question.end());
    arguments.push_back(filePath(path));
    return arguments;
}

}  // namespace

// CV_8UC3 matches rgb24's three bytes per pixel; the channels are in RGB order, not OpenCV's usual
// BGR.
FfmpegVideoInput::FfmpegVideoInput(const std::string& videoPath, const std::string& filter) : opencvType_(CV_8UC3) {
    // A zero or negative size is refused even when parsing succeeded.
    if (!probeResolution(videoPath, width_, height_) || width_ <= 0 || height_ <= 0) {
        util::throwToolErrorMessage("Failed to determine video resolution.");
    }
    if (!isExecutableAvailable("ffmpeg")) util::throwToolErrorMessage("`ffmpeg` must be installed.");
    try {
        // Frames come back over the output pipe; the input is inherited.
        process_ = util::ChildProcess::start(
            ffmpegArguments(videoPath, filter), util::ChildProcess::Input::inherit, util::ChildProcess::Output::pipe);
    } catch (const util::ChildProcess::StartError&) {
        util::throwToolErrorMessage("Failed to start `ffmpeg`.");
    }
}

FfmpegVideoInput::~FfmpegVideoInput() {
    process_->closeOutput();
    process_->wait();
}

std::vector<std::string> FfmpegVideoInput::ffmpegArguments(const std::string& videoPath, const std::string& filter) {
    // -noautorotate keeps frames as stored, matching the probed width and height, and -vsync 0
    // passes frames through without duplicating or dropping any.
    std::vector<std::string> arguments = {"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "quiet", "-nostdin",
        "-noautorotate", "-i", filePath(videoPath), "-map", "0:v:0", "-f", "rawvideo", "-vcodec", "rawvideo", "-vsync",
        "0"};
    if (!filter.empty()) arguments.insert(arguments.end(), {"-vf", filter});
    arguments.insert(arguments.end(), {"-pix_fmt", "rgb24", "-"});
    return arguments;
}

bool FfmpegVideoInput::readFrame(cv::Mat& frame) {
    // create keeps the existing buffer when size and type are unchanged.
    frame.create(height_, width_, opencvType_);
    const std::size_t bytes = frame.total() * frame.elemSize();
    std::size_t filled = 0;
    // A pipe read may return less than asked, hence the loop; 640 x 480 needs 921600 bytes.
    while (filled < bytes) {
        const long long n = process_->readOutput(frame.data + filled, bytes - filled);
        // End of stream or a read error returns false, and a partly filled frame is dropped.
        if (n <= 0) return false;
        filled += static_cast<std::size_t>(n);
    }
    return true;
}

bool probeResolution(const std::string& path, int& width, int& height) {
    requireFfprobe();
    const std::string text =
        runCommand(ffprobeArguments(path, {"-show_entries", "stream=width,height", "-of", "csv=s=x:p=0"}));
    // ffprobe prints, for example, "1920x1080", since the csv separator is x and there is no
    // prefix.
    if (std::sscanf(text.c_str(), "%dx%d", &width, &height) == 2) return true;
    std::printf("Failed to extract resolution information from video. Tried to parse: `%s`\n", text.c_str());
    return false;
}

bool probeFrameCount(const std::string& path, std::size_t& count) {
    requireFfprobe();
    const std::string text = runCommand(
        ffprobeArguments(path, {"-count_packets", "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0"}));
    if (std::sscanf(text.c_str(), "%zu", &count) == 1) return true;
    std::printf("Failed to extract number of frames in video. Tried to parse: `%s`\n", text.c_str());
    return false;
}

bool isExecutableAvailable(const std::string& name) { return util::isExecutableAvailable(name); }

std::string runCommand(const std::vector<std::string>& arguments) {
    try {
        return util::runCommand(arguments);
    } catch (const std::runtime_error&) {
        std::printf("popen() failed\n");
        // An empty result fails the sscanf in the probes, which then return false.
        return "";
    }
}

}  // namespace calibration
}  // namespace quorvane
