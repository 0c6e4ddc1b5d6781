/*
 * Passes an H.264 stream through without re-encoding. buildEncodedVideoWriter sets either the
 * copying ffmpeg pipe or, when ffmpeg is missing, a raw .h264 file opened for appending. write,
 * failure and close check the pipe first, then the file. Write errors on the file are not seen by
 * write(). failure() finds them by flushing and reading errno, and close() adds any error from
 * closing.
 */
#include "recorder/encoded_video_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "recorder/ffmpeg_probe.hpp"
#include "recorder/recording_file.hpp"
#include "recorder/video_recorder.hpp"
#include "util/error.hpp"

namespace recorder {

bool EncodedVideoWriter::write(const std::uint8_t* data, std::size_t bytes) {
    if (pipe) {
        // The pipe takes int counts; larger frames go in pieces.
        while (bytes > 0) {
            // Pieces are at most INT_MAX bytes. For example, 3000000000 bytes go as 2147483647 and
            // then 852516353.
            const std::size_t piece = std::min<std::size_t>(bytes, INT_MAX);
            pipe->write(data, static_cast<int>(piece));
            data += piece;
            bytes -= piece;
        }
        // This returns true whatever the pipe did; its errors show only through failure().
        return true;
    }
    if (file.is_open()) {
        // A failed write still returns true. The stream's failed state is found later, when
        // failure() flushes.
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(bytes));
        return true;
    }
    util::warnf("File is not open for writing: %s", rawPath.c_str());
    return false;
}

std::string EncodedVideoWriter::failure() {
    if (pipe) return pipe->failure();
    // flush() converts to false once the stream has failed, and that state stays. So every later
    // call reports the error again, with whatever errno then holds.
    if (!file.is_open() || file.flush()) return "";
    return systemError(rawPath, errno);
}

std::string EncodedVideoWriter::close() {
    if (pipe) {
        pipe->close();
        return pipe->failure();
    }
    if (!file.is_open()) return "";
    // Asked before close() because close flushes too. Afterwards, file.fail() reports only what
    // the close itself added.
    std::string what = failure();
    file.close();
    if (what.empty() && file.fail()) what = systemError(rawPath, errno);
    return what;
}

FfmpegRecordingPipe::Options encodedVideoPipeOptions(
    const VideoRecorderSettings& settings, const std::string& tsPath, float fps, int width, int height) {
    FfmpegRecordingPipe::Options options;
    options.fps = static_cast<double>(fps);
    options.width = width;
    options.height = height;
    // Zero stride and zero bytes per pixel: the frames are encoded bytes with no pixel layout.
    options.stride = 0;
    options.bytesPerPixel = 0;
    options.inputFormat = "h264";
    options.outputFormat = "mpegts";
    options.outputPath = tsPath;
    options.previewInterval = settings.previewInterval;
    options.previewScale = settings.previewScale;
    options.verbose = settings.verbose;
    options.useWriteBuffer = settings.useWriteBuffer;
    options.writeBufferBytes = settings.writeBufferBytes;
    options.dropWhenBufferFull = settings.dropWhenBufferFull;
    return options;
}

std::unique_ptr<EncodedVideoWriter> buildEncodedVideoWriter(const VideoRecorderSettings& settings,
    const std::string& folder, int cameraIndex, quorvane::ColorFormat colorFormat, float fps, int width, int height) {
    if (colorFormat != quorvane::ColorFormat::H264) util::throwError("Unsupported ColorFormat, cannot record video");
    const bool ffmpegAvailable = isFfmpegAvailable();
    // Together with the camera index, this prefix gives names such as data.ts and data2.ts.
    const std::string prefix = folder + "/data";
    auto writer = std::make_unique<EncodedVideoWriter>();
    writer->tsPath = buildVideoFileName(prefix, cameraIndex, "ts");
    if (ffmpegAvailable) {
        writer->pipe =
            FfmpegRecordingPipe::build(encodedVideoPipeOptions(settings, writer->tsPath, fps, width, height));
        // With ffmpeg, neither rawPath nor file is set, so write() goes only to the pipe.
        return writer;
    }
    writer->rawPath = buildVideoFileName(prefix, cameraIndex, "h264");
    // Appending keeps whatever an earlier run left in the raw file.
    writer->file.open(writer->rawPath, std::ios::binary | std::ios::app);
    if (!writer->file.is_open()) util::warnf("Error opening file, cannot record video: %s", writer->rawPath.c_str());
    return writer;
}

}  // namespace recorder
