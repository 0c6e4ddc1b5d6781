/*
 * Replays a recorded video by running ffmpeg as a child process that decodes it to raw frames on a
 * pipe; readFrame copies one whole frame at a time into a cv::Mat. The constructor first learns
 * the frame size, rate and pixel format, either from a raw video's JSON size description or by
 * asking ffprobe. It then picks the output pixel format and the matching Mat type, and starts
 * ffmpeg with the vector from ffmpegArguments. Everything the reader holds is fixed at
 * construction, and a reader whose process was not started reports closed and yields no frames.
 */
#include "replay/ffmpeg_reader.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>
#include <quorvane/types.hpp>

#include "recorder/ffmpeg_probe.hpp"
#include "replay/image_limits.hpp"
#include "replay/json_fields.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/json_text.hpp"
#include "util/process.hpp"

namespace odometry {
namespace {

// Frame rates beyond this in a raw video's size description are taken for a
// corrupt file.
constexpr double kMaxRawFps = 1e6;

// The path as one ffmpeg argument that is always a plain file name.
std::string fileArgument(const std::string& path) { return "file:" + path; }

// Pairs the ffmpeg output pixel format with the Mat element type its bytes fill and the engine
// colour format reported for it.
struct OutputFormat {
    std::string name;
    int matType;
    quorvane::ColorFormat colorFormat;
};

OutputFormat outputFormat(const std::string& sourceFormat, bool rgb) {
    // "rgb32" is a native-endian word (B, G, R, A bytes on x86); the engine
    // wrote raw RGBA frames under that name, so their bytes are passed on
    // unchanged as RGBA. "rgba" names the byte order itself.
    if (sourceFormat == "rgb32") return {"rgb32", CV_8UC4, quorvane::ColorFormat::RGBA};
    if (sourceFormat == "rgba") return {"rgba", CV_8UC4, quorvane::ColorFormat::RGBA};
    if (sourceFormat == "gray16le") return {"gray16le", CV_16UC1, quorvane::ColorFormat::GRAY16};
    // The three formats above win even when RGB is not requested; any other source becomes gray
    // unless rgb is set, e.g. yuv420p with rgb off decodes to one 8-bit channel.
    if (sourceFormat == "gray" || !rgb) return {"gray", CV_8UC1, quorvane::ColorFormat::GRAY};
    return {"rgb24", CV_8UC3, quorvane::ColorFormat::RGB};
}

// Runs ffprobe with -v quiet so only the requested entries are printed, with the query options
// placed before the file argument.
std::string probe(const std::string& path, const std::vector<std::string>& query) {
    if (!util::isExecutableAvailable("ffprobe")) util::throwError("`ffmpeg` must be installed.");
    std::vector<std::string> arguments = {"ffprobe", "-v", "quiet"};
    arguments.insert(arguments.end(), query.begin(), query.end());
    arguments.push_back(fileArgument(path));
    return util::runCommand(arguments);
}

// Keeps warnings to one line: everything before the first newline, or the whole text when there is
// none.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

class FFMpegReaderImpl : public FFMpegReader {
public:
    explicit FFMpegReaderImpl(const VideoInputConfig& config) {
        std::string pixelFormat;
        // The extension alone decides: a .bin file is headerless raw frames, so its size and
        // format must come from outside the file.
        const bool raw = util::splitExtension(config.path) == "bin";
        if (raw) {
            readRawDescription(config, pixelFormat);
        } else {
            fps_ = probeFps(config.path);
            // A failed size or format probe returns before any process starts, leaving process_
            // null so that isOpen is false and readFrame yields nothing; a failed fps probe only
            // warns.
            if (!probeResolution(config.path, width_, height_) || !probePixelFormat(config.path, pixelFormat)) return;
        }
        // Reached by a raw description giving a size below 1 (parseRawDescription lets that
        // through) or by a probe that printed one; it fails the reader's internal check.
        if (width_ < 1 || height_ < 1) util::throwCheckFailure(1204);
        const OutputFormat output = outputFormat(pixelFormat, config.rgb);
        matType_ = output.matType;
        colorFormat_ = static_cast<int>(output.colorFormat);
        if (!recorder::isFfmpegAvailable()) util::throwError("This video input requires `ffmpeg` to be installed.");
        // Only the output is piped; the input is inherited, and -nostdin in the arguments keeps
        // ffmpeg from reading it.
        process_ = util::ChildProcess::start(ffmpegArguments(config, raw, pixelFormat, width_, height_, output.name),
            util::ChildProcess::Input::inherit, util::ChildProcess::Output::pipe);
    }

    bool readFrame(cv::Mat& image) final {
        if (!process_) return false;
        // create reallocates only when the size or type changed, so a reused Mat keeps its buffer;
        // one frame is height x width x element size, e.g. 640x480 RGB24 is 921600 bytes.
        image.create(height_, width_, matType_);
        const std::size_t bytes = image.total() * image.elemSize();
        std::size_t done = 0;
        while (done < bytes) {
            // A pipe read may return fewer bytes than asked, so reading resumes where it stopped
            // until the frame is whole.
            const long long n = process_->readOutput(image.data + done, bytes - done);
            // End of stream or a read error ends the replay; a frame cut short is never returned
            // as true.
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    bool isOpen() final { return process_ != nullptr; }

    void resolution(int& width, int& height) final {
        // A reader that returned early after a failed probe may have no size, and asking for one
        // then fails the internal check.
        if (width_ < 1 || height_ < 1) util::throwCheckFailure(1205);
        width = width_;
        height = height_;
    }

    bool fps(double& fps) final {
        fps = fps_;
        return true;
    }

    bool colorFormat(int& colorFormat) final {
        colorFormat = colorFormat_;
        return true;
    }

private:
    void readRawDescription(const VideoInputConfig& config, std::string& pixelFormat) {
        const RawVideoDescription description = FFMpegReader::rawDescription(config);
        width_ = description.width;
        height_ = description.height;
        fps_ = description.fps;
        pixelFormat = description.pixelFormat;
    }

    int width_ = 0;
    int height_ = 0;
    double fps_ = 0;
    int matType_ = CV_8UC1;
    int colorFormat_ = 0;
    std::unique_ptr<util::ChildProcess> process_;
};

}  // namespace

std::unique_ptr<FFMpegReader> FFMpegReader::build(const VideoInputConfig& config) {
    return std::make_unique<FFMpegReaderImpl>(config);
}

std::vector<std::string> FFMpegReader::ffmpegArguments(const VideoInputConfig& config, bool rawInput,
    const std::string& pixelFormat, int width, int height, const std::string& outputPixelFormat) {
    // Arguments follow ffmpeg's order: global options first, then input options, which must
    // precede -i to apply to that input, then output options, with "-" meaning standard output.
    std::vector<std::string> arguments = {"ffmpeg", "-nostdin", "-hide_banner"};
    if (config.ffmpegVerbose) {
        arguments.insert(arguments.end(), {"-stats", "-loglevel", "verbose"});
    } else {
        arguments.insert(arguments.end(), {"-nostats", "-loglevel", "quiet"});
    }
    if (rawInput) {
        // Raw input has no header, so ffmpeg is told the frame format and size, e.g. -pixel_format
        // gray -video_size 640x480.
        arguments.insert(arguments.end(),
            {"-f", "rawvideo", "-pixel_format", pixelFormat, "-video_size",
                std::to_string(width) + "x" + std::to_string(height)});
    }
    arguments.insert(
        arguments.end(), {"-i", fileArgument(config.path), "-f", "rawvideo", "-vcodec", "rawvideo", "-vsync", "0"});
    if (!config.ffmpegFilter.empty()) arguments.insert(arguments.end(), {"-vf", config.ffmpegFilter});
    arguments.insert(arguments.end(), {"-pix_fmt", outputPixelFormat, "-"});
    return arguments;
}

FFMpegReader::RawVideoDescription FFMpegReader::rawDescription(const VideoInputConfig& config) {
    const std::string descriptionPath = config.path + ".json";
    std::ifstream file(descriptionPath);
    // An existing description always wins over the config's size; a description that fails to
    // parse throws rather than falling back.
    if (file) {
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        return parseRawDescription(text, descriptionPath);
    }
    RawVideoDescription description;
    description.width = config.width;
    description.height = config.height;
    if (description.width < 1 || description.height < 1) {
        util::throwError(
            "Could not determine video dimensions for `%s`. Add `imageWidth` and `imageHeight` "
            "fields to calibration.json.",
            config.path.c_str());
    }
    if (!isDecodableImageSize(description.width, description.height)) {
        util::throwError(
            "%s: image size %dx%d from calibration.json is too large (at most %d pixels a side and "
            "%lld in all).",
            config.path.c_str(), description.width, description.height, kMaxImageSide,
            static_cast<long long>(kMaxImagePixels));
    }
    return description;
}

FFMpegReader::RawVideoDescription FFMpegReader::parseRawDescription(
    const std::string& text, const std::string& descriptionPath) {
    const nlohmann::json description = util::parseJsonText(text, descriptionPath);
    // A JSON array or plain value is refused as a whole before any key is looked up, so the error
    // describes the expected object rather than a missing field.
    if (!description.is_object()) {
        util::throwError(
            "%s: the size description must be a JSON object with the fields width, height, fps and "
            "pixelFormat.",
            descriptionPath.c_str());
    }
    for (const char* key : {"width", "height", "fps", "pixelFormat"}) {
        if (!description.contains(key)) {
            util::throwError("%s: Missing field `%s`.", descriptionPath.c_str(), key);
        }
    }
    RawVideoDescription out;
    try {
        out.width = json_fields::integer(description.at("width"), "width");
        out.height = json_fields::integer(description.at("height"), "height");
        out.fps = json_fields::number(description.at("fps"), "fps");
        out.pixelFormat = json_fields::text(description.at("pixelFormat"), "pixelFormat");
    } catch (const json_fields::MalformedLine& e) {
        util::throwError("%s: %s.", descriptionPath.c_str(), e.what());
    }
    // A size below 1 is the reader's internal check (an empty video).
    if ((out.width >= 1 && out.height >= 1) && !isDecodableImageSize(out.width, out.height)) {
        util::throwError("%s: video size %dx%d is too large (at most %d pixels a side and %lld in all).",
            descriptionPath.c_str(), out.width, out.height, kMaxImageSide, static_cast<long long>(kMaxImagePixels));
    }
    // Written so that NaN, which fails both comparisons, is refused too; a rate of 0 is allowed.
    if (!(out.fps >= 0 && out.fps <= kMaxRawFps)) {
        util::throwError("%s: frame rate %g is not between 0 and %g.", descriptionPath.c_str(), out.fps, kMaxRawFps);
    }
    return out;
}

double FFMpegReader::probeFps(const std::string& path) {
    const std::string text = probe(path,
        {"-select_streams", "v", "-of", "default=noprint_wrappers=1:nokey=1", "-show_entries",
            "stream=avg_frame_rate"});
    int numerator = 0, denominator = 0;
    // ffprobe prints the average rate as a fraction, e.g. 30000/1001, which gives about 29.97; an
    // answer without both numbers gives 0 and a warning.
    if (std::sscanf(text.c_str(), "%d/%d", &numerator, &denominator) != 2) {
        util::warnf("Failed to extract fps information from video. fpsText: %s", firstLine(text).c_str());
        return 0;
    }
    return static_cast<double>(numerator) / static_cast<double>(denominator);
}

bool FFMpegReader::probeResolution(const std::string& path, int& width, int& height) {
    const std::string text =
        probe(path, {"-select_streams", "v:0", "-show_entries", "stream=width,height", "-of", "csv=s=x:p=0"});
    // csv=s=x:p=0 prints the size as WxH with no section name, e.g. 1280x720.
    if (std::sscanf(text.c_str(), "%dx%d", &width, &height) != 2) {
        util::warnf("Failed to extract resolution information from video. resolutionText: %s", firstLine(text).c_str());
        return false;
    }
    return true;
}

bool FFMpegReader::probePixelFormat(const std::string& path, std::string& format) {
    const std::string text =
        probe(path, {"-select_streams", "v:0", "-show_entries", "stream=pix_fmt", "-of", "csv=s=x:p=0"});
    std::istringstream words(text);
    format.clear();
    // Only the first whitespace-separated word is kept, which drops the trailing newline:
    // "yuv420p\n" gives yuv420p.
    words >> format;
    if (format.empty()) {
        util::warn("Failed to extract pixel format information from video.");
        return false;
    }
    return true;
}

}  // namespace odometry
