#include "recorder/ffmpeg_recording_pipe.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <locale>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <sys/wait.h>

#include "recorder/ffmpeg_probe.hpp"
#include "recorder/ffmpeg_write_buffer.hpp"
#include "recorder/recording_file.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/process.hpp"

namespace recorder {

namespace {

constexpr std::size_t kMaxInputPipeBytes = 1 << 20;

// The pixel layout ffmpeg is told about, after alpha stripping.
struct InputLayout {
    std::string pixelFormat;
    std::int64_t bytesPerPixel = 0;
    bool stripAlpha = false;
};

InputLayout inputLayout(const FfmpegRecordingPipe::Options& options) {
    InputLayout layout{options.inputPixelFormat, options.bytesPerPixel, false};
    const bool rgb32 = layout.pixelFormat == "rgb32";
    const bool bgr32 = layout.pixelFormat == "bgr32";
    if (!rgb32 && !bgr32) return layout;
    if (options.stride <= 0) {
        layout.pixelFormat = rgb32 ? "rgb24" : "bgr24";
        layout.bytesPerPixel = 3;
        layout.stripAlpha = true;
    } else {
        layout.pixelFormat = rgb32 ? "rgba" : "bgra";
    }
    return layout;
}

// printf's %g in the classic locale, whatever locale the host has set.
std::string formatNumber(double value) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << value;
    return text.str();
}

std::vector<std::string> splitAtBlanks(const std::string& text) {
    std::istringstream stream(text);
    stream.imbue(std::locale::classic());
    std::vector<std::string> pieces;
    std::string piece;
    while (stream >> piece) pieces.push_back(piece);
    return pieces;
}

// ffmpeg reads an output name starting with '-' as an option and one starting
// with "<scheme>:" (or "subfile,") as a protocol URL; "file:" makes it a plain
// file path, exactly as written.
std::string fileArgument(const std::string& path) {
    static const char* const kSchemeCharacters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";
    const std::size_t scheme = std::strspn(path.c_str(), kSchemeCharacters);
    const bool url = scheme < path.size() && (path[scheme] == ':' || path[scheme] == ',');
    if (url || (!path.empty() && path[0] == '-')) return "file:" + path;
    return path;
}

// The image sequence muxer expands '%' sequences in its file names.
std::string escapePercent(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        escaped += c;
        if (c == '%') escaped += '%';
    }
    return escaped;
}

void appendPreviewOutput(const FfmpegRecordingPipe::Options& options, std::vector<std::string>& arguments) {
    std::string filter =
        "select=not(mod(n\\," + std::to_string(options.previewInterval) + ")),setpts=N/(FRAME_RATE*TB)";
    // A NaN scale is not 1.0 either.
    if (!(options.previewScale == 1.0)) filter += ",scale=iw*" + formatNumber(options.previewScale) + ":-1";
    arguments.push_back("-vf");
    arguments.push_back(filter);
    arguments.push_back(fileArgument(escapePercent(previewFolder(options.outputPath)) + "/%08d.png"));
}

// What a wait status says went wrong with ffmpeg, empty for exit status 0.
std::string exitFailure(const std::string& outputPath, int status) {
    // -1: the status could not be had (the child reaped elsewhere), which
    // tells nothing about the video.
    if (status == -1 || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) return "";
    const std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
        : WIFSIGNALED(status)                 ? "signal " + std::to_string(WTERMSIG(status))
                                              : "wait status " + std::to_string(status);
    return outputPath + ": ffmpeg failed to finish the video (" + how + ")";
}

void reportWriteFailure() { std::fputs("Quorvane ERROR: Failed to write to ffmpeg stdin pipe.\n", stderr); }

class FfmpegRecordingPipeImpl : public FfmpegRecordingPipe {
public:
    explicit FfmpegRecordingPipeImpl(const Options& options);
    ~FfmpegRecordingPipeImpl() override;

    void write(const void* buffer, int bytes) override;
    void writeFrame(const std::uint8_t* frame) override;
    std::string failure() const override { return failure_.text(); }
    double bufferFillRatio() override;
    void close() override { shutdown(); }

private:
    void startChild(const std::vector<std::string>& arguments);
    void writePiece(const void* data, std::size_t bytes);
    void readerLoop();
    void writerLoop();
    void shutdown();

    const Options options_;
    const InputLayout layout_;
    const std::int64_t width_;
    const std::int64_t height_;
    std::vector<std::uint8_t> conversion_;  // width x height x 3 bytes when stripping alpha
    std::mutex writeMutex_;
    std::unique_ptr<util::ChildProcess> child_;
    std::atomic<bool> running_{false};
    std::unique_ptr<FfmpegWriteBuffer> buffer_;  // only with the write buffer
    std::thread reader_;
    std::thread writer_;
    RecordingFailure failure_;
    bool shutDown_ = false;  // the thread that builds or owns the pipe only
};

FfmpegRecordingPipeImpl::FfmpegRecordingPipeImpl(const Options& options)
    : options_(options), layout_(inputLayout(options)), width_(options.width), height_(options.height) {
    if (options_.writeBufferBytes < 0) {
        throw std::invalid_argument(
            "writeBufferBytes = " + std::to_string(options_.writeBufferBytes) + ", must not be negative");
    }
    if (options_.useWriteBuffer) {
        buffer_ = std::make_unique<FfmpegWriteBuffer>(
            static_cast<std::size_t>(options_.writeBufferBytes), options_.dropWhenBufferFull);
    }
    if (layout_.stripAlpha && width_ > 0 && height_ > 0) conversion_.resize(width_ * height_ * 3);
    if (!isFfmpegAvailable()) util::throwError("Recording requires `ffmpeg` to be installed.");
    const std::vector<std::string> arguments = ffmpegArguments(options_);
    if (!options_.useWriteBuffer && options_.previewInterval > 0) {
        util::createDirectories(previewFolder(options_.outputPath));
    }
    startChild(arguments);
    running_ = true;
    if (!buffer_) return;
    try {
        writer_ = std::thread([this] { writerLoop(); });
        reader_ = std::thread([this] { readerLoop(); });
    } catch (...) {
        shutdown();
        throw;
    }
}

void FfmpegRecordingPipeImpl::startChild(const std::vector<std::string>& arguments) {
    using util::ChildProcess;
    // Without the write buffer ffmpeg writes the file itself; anything it
    // printed on its standard output would only fill a pipe nobody reads.
    const ChildProcess::Output output = buffer_ ? ChildProcess::Output::pipe : ChildProcess::Output::discard;
    // An input pipe that holds a whole frame (up to the usual system limit of
    // 1 MiB) lets a frame be handed over without waiting for ffmpeg to read it.
    const std::size_t frameBytes = width_ > 0 && height_ > 0 && layout_.bytesPerPixel > 0
        ? static_cast<std::size_t>(width_ * height_ * layout_.bytesPerPixel)
        : 0;
    const std::size_t inputPipeBytes = std::min<std::size_t>(frameBytes, kMaxInputPipeBytes);
    try {
        child_ = ChildProcess::start(arguments, ChildProcess::Input::pipe, output, inputPipeBytes);
    } catch (const ChildProcess::StartError& error) {
        switch (error.step()) {
            case ChildProcess::StartStep::inputPipe: util::throwError("CreatePipe for stdin failed");
            case ChildProcess::StartStep::outputPipe: util::throwError("CreatePipe for stdout failed");
            case ChildProcess::StartStep::spawn: util::throwError("CreateProcessA failed");
        }
        throw;
    }
}

FfmpegRecordingPipeImpl::~FfmpegRecordingPipeImpl() { shutdown(); }

void FfmpegRecordingPipeImpl::shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    {
        std::lock_guard<std::mutex> lock(writeMutex_);
        running_ = false;
        if (child_) child_->closeInput();
    }
    // ffmpeg finishes the video once its input ends; the reader keeps taking
    // its output meanwhile and stops at the end of it, after which the writer
    // empties the buffer into the file. An ffmpeg that could not write the
    // file itself, or its end, says so only by its exit status.
    if (child_) failure_.set(exitFailure(options_.outputPath, child_->wait()));
    if (reader_.joinable()) reader_.join();
    if (buffer_) buffer_->stop();
    if (writer_.joinable()) writer_.join();
    if (child_) child_->closeOutput();
}

void FfmpegRecordingPipeImpl::writePiece(const void* data, std::size_t bytes) {
    if (failure_.failed()) return;
    if (child_->writeInput(data, bytes)) return;
    reportWriteFailure();
    failure_.set(options_.outputPath + ": ffmpeg stopped taking input");
}

void FfmpegRecordingPipeImpl::write(const void* buffer, int bytes) {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (!running_ || buffer == nullptr || bytes <= 0) return;
    writePiece(buffer, static_cast<std::size_t>(bytes));
}

void FfmpegRecordingPipeImpl::writeFrame(const std::uint8_t* frame) {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (!running_ || frame == nullptr || width_ <= 0 || height_ <= 0) return;
    const std::size_t rowBytes = static_cast<std::size_t>(layout_.bytesPerPixel * width_);
    const std::size_t rows = static_cast<std::size_t>(height_);
    if (layout_.stripAlpha) {
        // Packed rows of four-byte pixels: keep bytes 0 to 2 of each.
        const std::size_t pixels = rows * static_cast<std::size_t>(width_);
        for (std::size_t i = 0; i < pixels; ++i) std::memcpy(&conversion_[3 * i], frame + 4 * i, 3);
        writePiece(conversion_.data(), conversion_.size());
    } else if (options_.stride <= 0) {
        writePiece(frame, rows * rowBytes);
    } else {
        for (std::size_t row = 0; row < rows; ++row) {
            writePiece(frame + row * static_cast<std::size_t>(options_.stride), rowBytes);
        }
    }
}

double FfmpegRecordingPipeImpl::bufferFillRatio() {
    if (buffer_) return buffer_->fillRatio();
    return 0.0 / static_cast<double>(options_.writeBufferBytes);
}

void FfmpegRecordingPipeImpl::readerLoop() {
    try {
        std::vector<std::uint8_t> chunk(FfmpegWriteBuffer::kMaxPiece);
        while (true) {
            const long long n = child_->readOutput(chunk.data(), chunk.size());
            if (n <= 0) break;
            buffer_->push(chunk.data(), static_cast<std::size_t>(n));
        }
    } catch (...) {
        // Nothing may end the process from this thread; the video just ends here.
    }
    buffer_->stop();
}

void FfmpegRecordingPipeImpl::writerLoop() {
    try {
        std::FILE* file = std::fopen(options_.outputPath.c_str(), "wb");
        if (file == nullptr) {
            std::fprintf(stderr, "Quorvane ERROR: Failed to open output file: %s\n", options_.outputPath.c_str());
            failure_.set(systemError(options_.outputPath, errno));
            buffer_->stop();
            return;
        }
        // The pieces are large already; a stdio buffer would only hold bytes back.
        std::setvbuf(file, nullptr, _IONBF, 0);
        // After a failed write the output is still taken (ffmpeg must not
        // block), but no longer written.
        const auto write = [this, file](const std::uint8_t* data, std::size_t n) {
            if (failure_.failed() || std::fwrite(data, 1, n, file) == n) return;
            failure_.set(systemError(options_.outputPath, errno));
        };
        while (buffer_->drain(write)) {
        }
        if (std::fclose(file) != 0) failure_.set(systemError(options_.outputPath, errno));
    } catch (...) {
        buffer_->stop();
    }
}

}  // namespace

FfmpegRecordingPipe::~FfmpegRecordingPipe() = default;

std::unique_ptr<FfmpegRecordingPipe> FfmpegRecordingPipe::build(const Options& options) {
    return std::make_unique<FfmpegRecordingPipeImpl>(options);
}

std::string previewFolder(const std::string& outputPath) {
    const std::size_t dot = outputPath.rfind('.');
    return (dot == std::string::npos ? outputPath : outputPath.substr(0, dot)) + "_preview";
}

std::vector<std::string> ffmpegArguments(const FfmpegRecordingPipe::Options& options) {
    const InputLayout layout = inputLayout(options);
    std::vector<std::string> arguments = {"ffmpeg", "-y", "-hide_banner"};
    if (options.verbose) {
        arguments.insert(arguments.end(), {"-stats", "-loglevel", "warning"});
    } else {
        arguments.insert(arguments.end(), {"-nostats", "-loglevel", "quiet"});
    }
    // An ffmpeg that writes the video file itself goes on, and ends with
    // status 0, when the file does not take its output (a full disk) unless
    // it stops at its first error.
    if (!options.useWriteBuffer) arguments.push_back("-xerror");
    if (!options.inputFormat.empty()) arguments.insert(arguments.end(), {"-f", options.inputFormat});
    if (!layout.pixelFormat.empty()) arguments.insert(arguments.end(), {"-pix_fmt", layout.pixelFormat});
    if (options.width != 0 && options.height != 0 && options.inputFormat != "h264") {
        arguments.insert(arguments.end(), {"-s", std::to_string(options.width) + "x" + std::to_string(options.height)});
    }
    if (options.fps > 0) arguments.insert(arguments.end(), {"-r", formatNumber(options.fps)});
    arguments.insert(arguments.end(), {"-i", "-", "-an"});
    if (!options.outputPixelFormat.empty()) arguments.insert(arguments.end(), {"-pix_fmt", options.outputPixelFormat});
    if (!options.codec.empty()) {
        arguments.push_back("-c:v");
        for (const std::string& piece : splitAtBlanks(options.codec)) arguments.push_back(piece);
    } else {
        arguments.insert(arguments.end(), {"-c", "copy", "-vsync", "passthrough", "-copyts"});
    }
    if (options.useWriteBuffer) {
        arguments.insert(arguments.end(), {"-f", options.outputFormat.empty() ? "mpegts" : options.outputFormat, "-"});
        if (options.previewInterval > 0) {
            util::throwError("Preview generation is not supported in when using write buffer with ffmpeg.");
        }
        return arguments;
    }
    if (!options.outputPath.empty()) arguments.push_back(fileArgument(options.outputPath));
    if (options.previewInterval > 0) appendPreviewOutput(options, arguments);
    return arguments;
}

}  // namespace recorder
