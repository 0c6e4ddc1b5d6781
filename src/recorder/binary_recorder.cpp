/*
 * Records each stream index of raw frames to its own binary file through a BinaryRecordingPipe.
 * The first frame of an index fixes the stream: its colour format picks a raw pixel-format name
 * and byte count. Its size, stride and format also become the check that every later frame of that
 * index must pass. A write failure is kept in failure_ and makes every later writeFrame return
 * false, and so does close.
 */
#include "recorder/binary_recorder.hpp"

#include <cmath>
#include <map>

#include "recorder/binary_recording_pipe.hpp"
#include "recorder/recording_file.hpp"
#include "recorder/stream_format.hpp"
#include "util/error.hpp"

namespace recorder {

namespace {

using quorvane::ColorFormat;

struct RawFormat {
    const char* name;
    int bytesPerPixel;
};

RawFormat rawFormat(ColorFormat colorFormat, bool isDepth) {
    const int code = static_cast<int>(colorFormat);
    if (isDepth) {
        if (colorFormat == ColorFormat::GRAY) return {"gray", 1};
        // Depth streams take 8-bit grey or 16-bit little-endian grey. Any other depth format, RGB
        // included, is refused.
        if (colorFormat == ColorFormat::GRAY16) return {"gray16le", 2};
        util::throwError("Unsupported recorder depth format %d", code);
    }
    if (colorFormat == ColorFormat::GRAY) return {"gray", 1};
    if (colorFormat == ColorFormat::RGB) return {"rgb24", 3};
    // ffmpeg's "rgb32" is a native-endian word (B, G, R, A bytes on x86):
    // "rgba" is the name standard readers decode these bytes by.
    if (colorFormat == ColorFormat::RGBA) return {"rgba", 4};
    util::throwError("Unsupported recorder color format %d", code);
}

// The side file's integer frame rate: the rate truncated (29.97 gives 29); 0
// for a rate that is not a number or beyond an int.
int wholeFps(double fps) {
    // The negated comparison sends NaN and infinities to 0, since every comparison with NaN is
    // false.
    if (!(std::fabs(fps) < 2147483647.0)) return 0;
    return static_cast<int>(fps);
}

struct BinaryStream {
    std::unique_ptr<BinaryRecordingPipe> pipe;
    StreamFormatCheck check;
};

class BinaryRecorderImpl : public VideoRecorder {
public:
    BinaryRecorderImpl(const std::string& folder, bool depthOnly) : depthOnly_(depthOnly), folder_(folder) {}

    bool writeFrame(int width, int height, const std::uint8_t* data, ColorFormat colorFormat, bool isDepth, double fps,
        int streamIndex, int stride) override {
        if (data == nullptr || closed_ || failure_.failed()) return false;
        const StreamFormat format = StreamFormat::of(width, height, colorFormat, stride);
        auto stream = streams_.find(streamIndex);
        if (stream == streams_.end()) {
            // In depth-only mode a colour frame is accepted but dropped. No stream is created, so
            // the same test repeats for each such frame.
            if (depthOnly_ && !isDepth) return true;
            if (!isRecordableImage(width, height, streamIndex)) return false;
            const RawFormat raw = rawFormat(colorFormat, isDepth);
            const std::string path = buildVideoFileName(folder_ + "/data", streamIndex, "bin");
            std::unique_ptr<BinaryRecordingPipe> pipe = BinaryRecordingPipe::build(
                path, raw.name, width, height, raw.bytesPerPixel, wholeFps(fps), format.stride);
            // The stream is built from this first frame, so its size, stride and format fix the
            // check for the whole index.
            stream = streams_.emplace(streamIndex, BinaryStream{std::move(pipe), StreamFormatCheck(format)}).first;
        } else if (!stream->second.check.accepts(format, streamIndex)) {
            // A mismatched frame is refused without recording a failure, so later matching frames
            // of the index still get written.
            return false;
        }
        if (stream->second.pipe->write(data)) return true;
        failure_.set(stream->second.pipe->failure());
        return false;
    }

    std::string failure() const override { return failure_.text(); }

    void close() override {
        for (auto& stream : streams_) {
            stream.second.pipe->close();
            // Each pipe's failure after closing is passed to failure_, which failure() then
            // reports.
            failure_.set(stream.second.pipe->failure());
        }
        closed_ = true;
    }

private:
    bool depthOnly_;
    std::string folder_;
    std::map<int, BinaryStream> streams_;
    RecordingFailure failure_;
    bool closed_ = false;
};

}  // namespace

std::unique_ptr<VideoRecorder> buildBinaryRecorder(const std::string& folder, bool depthOnly) {
    return std::make_unique<BinaryRecorderImpl>(folder, depthOnly);
}

}  // namespace recorder
