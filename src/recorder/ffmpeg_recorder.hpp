// The ffmpeg video recorder: each camera stream is encoded by its own ffmpeg
// child (FfmpegRecordingPipe), colour streams with the colour codec, depth
// and 16-bit streams losslessly with the depth codec.
#ifndef QUORVANE_RECORDER_FFMPEG_RECORDER_HPP
#define QUORVANE_RECORDER_FFMPEG_RECORDER_HPP

#include <memory>
#include <string>

#include "quorvane/types.hpp"
#include "recorder/ffmpeg_recording_pipe.hpp"
#include "recorder/video_recorder.hpp"
#include "recorder/video_recorder_settings.hpp"

namespace recorder {

// A recorder writing <folder>/data.<container>, data2.<container>, ...
std::unique_ptr<VideoRecorder> buildFfmpegRecorder(
    const std::string& folder, const VideoRecorderSettings& settings, bool depthOnly);

// The pipe options of a new stream whose first image has the given layout,
// written to `path`. Pixel formats by colour format: GRAY "gray" (encoded as
// "yuv420p", or losslessly as "gray" when depth), RGB "rgb24", RGBA "rgb32",
// BGR "bgr24", BGRA "bgr32", GRAY16 "gray16le" (losslessly), GRAY_GRAY
// "yuyv422"; a non-empty output pixel format setting replaces the encoded
// format of every stream. The container names the output format: ts mpegts,
// mkv matroska, h264 h264, mp4 mp4; any other prints "Quorvane WARN:
// Unregonized video container '<container>', video may not be recorded
// correctly" and leaves it empty. Throws "Unsupported recorder color format
// <code>" for the other colour formats.
FfmpegRecordingPipe::Options ffmpegPipeOptions(const VideoRecorderSettings& settings, int width, int height, int stride,
    quorvane::ColorFormat colorFormat, bool isDepth, double fps, const std::string& path);

}  // namespace recorder

#endif
