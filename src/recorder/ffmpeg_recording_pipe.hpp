// One ffmpeg child process encoding one camera stream.
//
// The pipe starts ffmpeg from an argument vector (never through a shell),
// feeds raw frames or an encoded stream into its standard input and, with the
// write buffer on, moves its encoded output through the ffmpegWriteBuffer to
// the video file on two threads of its own (a reader and a writer).
#ifndef QUORVANE_RECORDER_FFMPEG_RECORDING_PIPE_HPP
#define QUORVANE_RECORDER_FFMPEG_RECORDING_PIPE_HPP

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace recorder {

class FfmpegRecordingPipe {
public:
    struct Options {
        double fps = 0.0;         // input frame rate; 0 or less: left to ffmpeg
        std::int32_t width = 0;   // frame size in pixels; 0: left to ffmpeg
        std::int32_t height = 0;  //
        std::int32_t stride = 0;  // row stride in bytes; 0 or less: packed rows
        std::int64_t bytesPerPixel = 0;
        std::string inputPixelFormat;      // ffmpeg pixel format of the input; may be empty
        std::string inputFormat;           // "rawvideo" for frames, "h264" for an encoded stream; may be empty
        std::string outputPixelFormat;     // pixel format of the encoded video; may be empty
        std::string outputFormat;          // container written to the output pipe (write buffer only); may be empty
        std::string codec;                 // codec and its options, split at blanks; empty: copy the input stream
        std::string outputPath;            // the video file
        std::int32_t previewInterval = 0;  // a PNG of every n-th frame; 0 or less: none
        double previewScale = 1.0;
        bool verbose = false;        // ffmpeg statistics and warnings on standard error
        bool useWriteBuffer = true;  // route the encoded output through the ffmpegWriteBuffer
        std::int64_t writeBufferBytes = 20 << 20;
        bool dropWhenBufferFull = true;  // drop output that does not fit instead of waiting
    };

    // Starts ffmpeg (and, with the write buffer, the reader and writer
    // threads). Throws std::runtime_error behind the engine's error prefix:
    // "Recording requires `ffmpeg` to be installed.", "Preview generation is
    // not supported in when using write buffer with ffmpeg.", "CreatePipe for
    // stdin failed", "CreatePipe for stdout failed", "CreateProcessA failed";
    // std::invalid_argument for a negative writeBufferBytes; std::system_error
    // when a thread cannot be started. Nothing is left running after a throw.
    static std::unique_ptr<FfmpegRecordingPipe> build(const Options& options);

    // Writes `bytes` bytes into ffmpeg's input as they are (an encoded
    // stream). Blocks while ffmpeg does not read; a failed write prints
    // "Quorvane ERROR: Failed to write to ffmpeg stdin pipe." and is lost.
    // Does nothing once shutdown has begun. Writes are serialised.
    virtual void write(const void* buffer, int bytes) = 0;
    // Writes one raw frame of the options' size, stride and pixel format,
    // reading exactly the frame's rows (height rows of width pixels, `stride`
    // bytes apart when the stride is positive). Otherwise as write().
    virtual void writeFrame(const std::uint8_t* frame) = 0;
    // The first failure of the stream, or empty: a write into ffmpeg's input
    // that did not go through (ffmpeg ended: "<video file>: ffmpeg stopped
    // taking input"), or the video file failing to open or to take the
    // encoded output ("<video file>: <system error>"), or what close()
    // found. Any thread.
    virtual std::string failure() const = 0;
    // Bytes held in the ffmpegWriteBuffer divided by its capacity (0 without
    // the write buffer; not a number for capacity 0). Any thread, lock-free.
    virtual double bufferFillRatio() = 0;
    // Ends ffmpeg's input, waits for it to finish the video, lets the writer
    // empty the buffer into the file and joins both threads. What fails on
    // the way is a failure() of the stream: ffmpeg ending other than with
    // status 0 ("<video file>: ffmpeg failed to finish the video (exit
    // status N)", or "(signal N)"), the file not taking the last output or
    // not closing. Later writes do nothing; calling it again does nothing.
    virtual void close() = 0;
    // close().
    virtual ~FfmpegRecordingPipe();
};

// The argument vector ffmpeg is started with for `options` (argv[0] is
// "ffmpeg"). Without the write buffer ffmpeg writes the video file itself
// and stops at its first error ("-xerror"), so that a file it cannot write
// shows as its input refused and its exit status. 32-bit input pixel formats
// with packed rows are sent as 24-bit ("rgb32" as "rgb24", "bgr32" as
// "bgr24", alpha stripped); with a row stride
// they are sent as "rgba" and "bgra", the byte orders that the colour formats
// RGBA and BGRA name (ffmpeg's "rgb32" and "bgr32" are native-endian words).
// The codec text is split into arguments at blanks; no other value is split
// or interpreted. A path that ffmpeg could read as an option or a protocol
// ("-x", "pipe:1") is passed with the "file:" prefix. Throws "Preview
// generation is not supported in when using write buffer with ffmpeg." for a
// preview asked together with the write buffer.
std::vector<std::string> ffmpegArguments(const FfmpegRecordingPipe::Options& options);

// The preview image folder of a video file: the path cut before its last '.'
// (the whole path without one), followed by "_preview".
std::string previewFolder(const std::string& outputPath);

}  // namespace recorder

#endif
