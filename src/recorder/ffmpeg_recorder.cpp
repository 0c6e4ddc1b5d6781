/*
 * Records camera streams through one ffmpeg pipe each. FfmpegRecorderImpl keeps a map from stream
 * index to the pipe started on that stream's first image, together with a StreamFormatCheck of
 * that image's layout. writeFrame creates a stream lazily, refuses later images the check rejects,
 * and drops frames while any buffer is too full. Otherwise it hands the frame to the pipe. A
 * failure in any pipe makes every later frame of every stream refused, as does close().
 * ffmpegPipeOptions turns the settings and a colour format into pipe options.
 */
#include "recorder/ffmpeg_recorder.hpp"

#include <cmath>
#include <map>

#include "recorder/stream_format.hpp"
#include "util/error.hpp"

namespace recorder {

namespace {

using quorvane::ColorFormat;

// input and bytesPerPixel describe the caller's pixels; output is the pixel format ffmpeg encodes
// to.
struct PixelFormats {
    const char* input;
    std::int64_t bytesPerPixel;
    const char* output;  // when the setting is empty
    bool lossless;       // the depth codec
};

// isDepth matters only for GRAY. GRAY16 is always lossless, and RGB is always encoded with the
// colour codec, even for depth streams.
PixelFormats pixelFormats(ColorFormat colorFormat, bool isDepth) {
    switch (colorFormat) {
        case ColorFormat::GRAY:
            return isDepth ? PixelFormats{"gray", 1, "gray", true} : PixelFormats{"gray", 1, "yuv420p", false};
        case ColorFormat::RGB: return {"rgb24", 3, "yuv420p", false};
        // The pipe either strips the alpha byte of "rgb32" frames or, with a stride, reads them as
        // "rgba".
        case ColorFormat::RGBA: return {"rgb32", 4, "yuv420p", false};
        case ColorFormat::BGR: return {"bgr24", 3, "yuv420p", false};
        case ColorFormat::BGRA: return {"bgr32", 4, "yuv420p", false};
        case ColorFormat::GRAY16: return {"gray16le", 2, "gray16le", true};
        case ColorFormat::GRAY_GRAY: return {"yuyv422", 2, "yuv420p", false};
        // NONE, H264, RGBA_EXTERNAL_OES and GRAY_GRAY... any format without a case lands here and
        // throws.
        default: util::throwError("Unsupported recorder color format %d", static_cast<int>(colorFormat));
    }
}

// An empty result leaves the pipe to choose. With the write buffer it falls back to mpegts.
std::string outputFormatOf(const std::string& container) {
    if (container == "ts") return "mpegts";
    if (container == "mkv") return "matroska";
    if (container == "h264") return "h264";
    if (container == "mp4") return "mp4";
    util::warnf("Unregonized video container '%s', video may not be recorded correctly", container.c_str());
    return "";
}

struct FfmpegStream {
    std::unique_ptr<FfmpegRecordingPipe> pipe;
    StreamFormatCheck check;
};

class FfmpegRecorderImpl : public VideoRecorder {
public:
    FfmpegRecorderImpl(const std::string& folder, const VideoRecorderSettings& settings, bool depthOnly)
        : folder_(folder), settings_(settings), depthOnly_(depthOnly) {}

    bool writeFrame(int width, int height, const std::uint8_t* data, ColorFormat colorFormat, bool isDepth, double fps,
        int streamIndex, int stride) override;

    // The map iterates in ascending stream index, so the lowest-indexed failing stream is
    // reported.
    std::string failure() const override {
        for (const auto& stream : streams_) {
            std::string text = stream.second.pipe->failure();
            if (!text.empty()) return text;
        }
        return "";
    }

    // Pipes stay in the map, so failure() still reports what their close found.
    void close() override {
        closed_ = true;
        for (auto& stream : streams_) stream.second.pipe->close();
    }

private:
    std::unique_ptr<FfmpegRecordingPipe> createPipe(int width, int height, int stride, ColorFormat colorFormat,
        bool isDepth, double fps, const std::string& path) const {
        return FfmpegRecordingPipe::build(
            ffmpegPipeOptions(settings_, width, height, stride, colorFormat, isDepth, fps, path));
    }

    // The largest fill ratio of all streams' write buffers, ignoring NaN.
    double largestFillRatio() const;

    std::string folder_;
    VideoRecorderSettings settings_;
    bool depthOnly_;
    std::map<int, FfmpegStream> streams_;
    bool closed_ = false;
};

bool FfmpegRecorderImpl::writeFrame(int width, int height, const std::uint8_t* data, ColorFormat colorFormat,
    bool isDepth, double fps, int streamIndex, int stride) {
    // One failed stream stops every stream, because failure() covers all pipes.
    if (data == nullptr || closed_ || !failure().empty()) return false;
    // Colour images of a depth-only recorder count as handled: true, and no stream is created.
    if (depthOnly_ && !isDepth) return true;
    if (!isRecordableImage(width, height, streamIndex)) return false;
    const StreamFormat format = StreamFormat::of(width, height, colorFormat, stride);
    auto stream = streams_.find(streamIndex);
    if (stream == streams_.end()) {
        const std::string path = buildVideoFileName(folder_ + "/data", streamIndex, settings_.container);
        std::unique_ptr<FfmpegRecordingPipe> pipe =
            createPipe(width, height, format.stride, colorFormat, isDepth, fps, path);
        // The pipe is built before the entry exists. If starting it throws, the map is unchanged
        // and the next image of this index tries again.
        stream = streams_.emplace(streamIndex, FfmpegStream{std::move(pipe), StreamFormatCheck(format)}).first;
    } else if (!stream->second.check.accepts(format, streamIndex)) {
        return false;
    }
    // The check comes after stream creation, so a new stream's ffmpeg starts even if its first
    // frame is dropped. The largest ratio over all streams is compared. For example, with
    // maxFillRatio 0.9, one buffer at 0.95 drops the frames of every stream.
    if (largestFillRatio() > settings_.maxFillRatio) {
        util::warn(
            "ffmpegWriteBuffer is full, camera frame will not be recorded. For troubleshooting steps, refer to the "
            "user manual.");
        return false;
    }
    stream->second.pipe->writeFrame(data);
    // Success is judged by this stream's pipe alone, right after its write.
    return stream->second.pipe->failure().empty();
}

// A pipe without a write buffer reports 0 divided by writeBufferBytes. That is NaN when the
// setting is 0, which is why NaN is skipped, and 0 otherwise.
double FfmpegRecorderImpl::largestFillRatio() const {
    double largest = 0.0;
    for (const auto& stream : streams_) {
        const double ratio = stream.second.pipe->bufferFillRatio();
        if (!std::isnan(ratio) && ratio > largest) largest = ratio;
    }
    return largest;
}

}  // namespace

std::unique_ptr<VideoRecorder> buildFfmpegRecorder(
    const std::string& folder, const VideoRecorderSettings& settings, bool depthOnly) {
    return std::make_unique<FfmpegRecorderImpl>(folder, settings, depthOnly);
}

FfmpegRecordingPipe::Options ffmpegPipeOptions(const VideoRecorderSettings& settings, int width, int height, int stride,
    ColorFormat colorFormat, bool isDepth, double fps, const std::string& path) {
    const PixelFormats formats = pixelFormats(colorFormat, isDepth);
    FfmpegRecordingPipe::Options options;
    options.fps = fps;
    options.width = width;
    options.height = height;
    options.stride = stride;
    options.bytesPerPixel = formats.bytesPerPixel;
    options.inputPixelFormat = formats.input;
    options.inputFormat = "rawvideo";
    // An empty setting leaves each colour format its own encoded pixel format.
    options.outputPixelFormat = settings.outputPixelFormat.empty() ? formats.output : settings.outputPixelFormat;
    options.outputFormat = outputFormatOf(settings.container);
    // Only depth GRAY and GRAY16 are lossless and get the depth codec; every other format gets the
    // colour codec.
    options.codec = formats.lossless ? settings.depthCodec : settings.colorCodec;
    options.outputPath = path;
    options.previewInterval = settings.previewInterval;
    options.previewScale = settings.previewScale;
    options.verbose = settings.verbose;
    options.useWriteBuffer = settings.useWriteBuffer;
    options.writeBufferBytes = settings.writeBufferBytes;
    options.dropWhenBufferFull = settings.dropWhenBufferFull;
    return options;
}

}  // namespace recorder
