/*
 * Writes one raw camera stream. BinaryRecordingPipe::build returns an implementation that opens
 * nothing until the first frame. The first write() writes the JSON side file, then opens a
 * RecordingFile at the path. Every write() appends the frame's rows packed and commits after the
 * whole frame. failure_ holds the first error, from either the side file or the RecordingFile, and
 * once it is set every later write is refused. close() marks the pipe closed and keeps a
 * close-time error only when no earlier one was recorded.
 */
#include "recorder/binary_recording_pipe.hpp"

#include <nlohmann/json.hpp>

#include "recorder/recording_file.hpp"

namespace recorder {

namespace {

class BinaryRecordingPipeImpl : public BinaryRecordingPipe {
public:
    BinaryRecordingPipeImpl(const std::string& path, const std::string& pixelFormat, int width, int height,
        int bytesPerPixel, int fps, int stride)
        : path_(path),
          pixelFormat_(pixelFormat),
          width_(width),
          height_(height),
          bytesPerPixel_(bytesPerPixel),
          fps_(fps),
          stride_(stride) {}

    bool write(const std::uint8_t* frame) override {
        // These checks come before the open, so after close() or a failure no file is created or
        // replaced.
        if (!failure_.empty() || closed_) return false;
        if (!file_ && !open()) return false;
        // This check runs after open(), so a stream with a zero or negative size still gets its
        // side file and an empty data file. It then refuses each frame without setting failure_.
        if (width_ <= 0 || height_ <= 0 || bytesPerPixel_ <= 0) return false;
        const std::size_t rowBytes = static_cast<std::size_t>(width_) * static_cast<std::size_t>(bytesPerPixel_);
        const std::size_t rows = static_cast<std::size_t>(height_);
        bool written = true;
        // The packed case is one write of width x bytesPerPixel x height bytes. For example, a
        // 640x480 GRAY16 frame is 1280 x 480 = 614400 bytes.
        if (stride_ <= 0) {
            written = file_->write(frame, rowBytes * rows);
        } else {
            // Row r is read at r x stride, and only its first rowBytes bytes are taken. For
            // example, with width 640, 2 bytes per pixel and stride 1344, 1280 of each 1344 bytes
            // are kept. The loop stops at the first row that fails.
            for (std::size_t row = 0; row < rows && written; ++row) {
                written = file_->write(frame + row * static_cast<std::size_t>(stride_), rowBytes);
            }
        }
        if (!written) {
            failure_ = file_->failure();
            return false;
        }
        // commit is reached only once every row of the frame was written.
        file_->commit();
        return true;
    }

    std::string failure() const override { return failure_; }

    void close() override {
        closed_ = true;
        if (!file_) return;
        file_->close();
        // An earlier write failure outranks one reported by the close.
        if (failure_.empty()) failure_ = file_->failure();
    }

private:
    // The side file first: frames without a description could not be read.
    bool open() {
        // nlohmann's objects keep their keys in ascending order.
        const nlohmann::json description = {
            {"fps", fps_}, {"height", height_}, {"pixelFormat", pixelFormat_}, {"width", width_}};
        // An empty string from writeWholeFile means the side file was written.
        failure_ = writeWholeFile(path_ + ".json", description.dump() + "\n");
        if (!failure_.empty()) return false;
        file_ = std::make_unique<RecordingFile>(path_);
        failure_ = file_->failure();
        return failure_.empty();
    }

    std::string path_;
    std::string pixelFormat_;
    int width_;
    int height_;
    int bytesPerPixel_;
    int fps_;
    int stride_;
    std::unique_ptr<RecordingFile> file_;
    std::string failure_;
    bool closed_ = false;
};

}  // namespace

BinaryRecordingPipe::~BinaryRecordingPipe() = default;

std::unique_ptr<BinaryRecordingPipe> BinaryRecordingPipe::build(const std::string& path, const std::string& pixelFormat,
    int width, int height, int bytesPerPixel, int fps, int stride) {
    return std::make_unique<BinaryRecordingPipeImpl>(path, pixelFormat, width, height, bytesPerPixel, fps, stride);
}

}  // namespace recorder
