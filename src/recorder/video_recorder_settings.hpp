// How camera streams are encoded: the recorder fills one record from the
// parameters and hands it to the video recorder and the H.264 pass-through
// writers.
#ifndef QUORVANE_RECORDER_VIDEO_RECORDER_SETTINGS_HPP
#define QUORVANE_RECORDER_VIDEO_RECORDER_SETTINGS_HPP

#include <cstdint>
#include <string>

namespace odometry {
struct Parameters;
}

namespace recorder {

struct VideoRecorderSettings {
    std::string colorCodec = "libx264 -crf 15 -preset ultrafast";
    std::string depthCodec = "ffv1 -level 3 -context 0 -coder 1 -g 1 -slices 24 -slicecrc 1 -threads 2";
    std::string container = "mkv";  // also the file extension
    std::string outputPixelFormat;  // pixel format of every encoded stream when not empty
    std::int32_t previewInterval = 0;
    double previewScale = 1.0;
    bool verbose = false;
    bool useWriteBuffer = true;
    std::int64_t writeBufferBytes = std::int64_t{20} << 20;
    bool dropWhenBufferFull = true;
    double maxFillRatio = 0.8;  // camera frames are refused while a buffer is fuller
};

// The largest write-buffer size in MiB: the buffer is allocated per stream
// and sizes from 4096 MiB on are beyond what a recording should hold.
constexpr int kMaxWriteBufferMiB = 4095;

// The settings of the recording parameters (recordingColorCodec,
// recordingDepthCodec, recordingContainer, recordingPixelFormat,
// recordingPreviewInterval, recordingPreviewScale, recordingFfmpegVerbose,
// recordingUseWriteBuffer, recordingWriteBufferMiB, recordingDropWhenBufferFull,
// recordingMaxBufferFill). The buffer size is MiB x 2^20 in 64 bits. Values
// that could only fail once frames arrive are refused here with
// std::invalid_argument naming the key: a buffer size outside 0 to
// kMaxWriteBufferMiB MiB, a maximum fill ratio that is not a number, previews
// together with the write buffer, a preview scale that is not finite and
// positive while previews are on, a container that is not a plain file
// extension (letters, digits, '_') and an output pixel format that is not a
// pixel-format name (lower-case letters, digits, '_').
VideoRecorderSettings videoRecorderSettings(const odometry::Parameters& parameters);

}  // namespace recorder

#endif
