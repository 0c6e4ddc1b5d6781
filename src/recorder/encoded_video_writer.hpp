// The H.264 pass-through writer of one camera that delivers encoded video:
// the stream is copied, not re-encoded, into <folder>/data.ts (data2.ts, ...)
// by a copying ffmpeg, or appended to <folder>/data.h264 (data2.h264, ...)
// when ffmpeg is missing.
#ifndef QUORVANE_RECORDER_ENCODED_VIDEO_WRITER_HPP
#define QUORVANE_RECORDER_ENCODED_VIDEO_WRITER_HPP

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "quorvane/types.hpp"
#include "recorder/ffmpeg_recording_pipe.hpp"
#include "recorder/video_recorder_settings.hpp"

namespace recorder {

struct EncodedVideoWriter {
    std::ofstream file;                         // the raw H.264 file; open only without ffmpeg
    std::string rawPath;                        // <prefix>.h264, set only without ffmpeg
    std::string tsPath;                         // <prefix>.ts
    std::unique_ptr<FfmpegRecordingPipe> pipe;  // the copying ffmpeg, when it was available

    // Passes `bytes` encoded bytes on: into the pipe, else appended to the
    // open file. False, after "Quorvane WARN: File is not open for writing:
    // <raw path>", when there is neither.
    bool write(const std::uint8_t* data, std::size_t bytes);
    // The first write that failed ("<file>: <system error>"), or empty.
    std::string failure();
    // Ends the stream (ffmpeg finishes the file); returns failure(), which
    // then includes what failed at the end.
    std::string close();
};

// The options of the copying pipe: input format h264 at `fps` (width and
// height given, though not passed on), no pixel formats, no codec (the
// stream is copied), output format mpegts into `tsPath`; preview, verbose and
// write-buffer fields from `settings`.
FfmpegRecordingPipe::Options encodedVideoPipeOptions(
    const VideoRecorderSettings& settings, const std::string& tsPath, float fps, int width, int height);

// Throws "Unsupported ColorFormat, cannot record video" for any colour format
// but H264. With ffmpeg available, starts the copying pipe (its errors
// propagate). Otherwise opens the raw file for
// appending; when that fails prints "Quorvane WARN: Error opening file,
// cannot record video: <raw path>" and the writer has neither.
std::unique_ptr<EncodedVideoWriter> buildEncodedVideoWriter(const VideoRecorderSettings& settings,
    const std::string& folder, int cameraIndex, quorvane::ColorFormat colorFormat, float fps, int width, int height);

}  // namespace recorder

#endif
