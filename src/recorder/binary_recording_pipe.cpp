#include "recorder/binary_recording_pipe.hpp"

#include <fstream>
#include <nlohmann/json.hpp>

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

    ~BinaryRecordingPipeImpl() override {
        if (!file_) return;
        file_->close();
        // nlohmann's objects keep their keys in ascending order.
        const nlohmann::json description = {
            {"fps", fps_}, {"height", height_}, {"pixelFormat", pixelFormat_}, {"width", width_}};
        std::ofstream(path_ + ".json", std::ios::binary | std::ios::trunc) << description.dump() << "\n";
    }

    void write(const std::uint8_t* frame) override {
        if (!file_) file_ = std::make_unique<std::ofstream>(path_, std::ios::binary | std::ios::trunc);
        if (!*file_ || width_ <= 0 || height_ <= 0 || bytesPerPixel_ <= 0) return;
        const std::streamsize rowBytes = static_cast<std::streamsize>(width_) * bytesPerPixel_;
        if (stride_ <= 0) {
            file_->write(reinterpret_cast<const char*>(frame), rowBytes * height_);
            return;
        }
        for (int row = 0; row < height_; ++row) {
            file_->write(reinterpret_cast<const char*>(frame) + static_cast<std::ptrdiff_t>(row) * stride_, rowBytes);
        }
    }

private:
    std::string path_;
    std::string pixelFormat_;
    int width_;
    int height_;
    int bytesPerPixel_;
    int fps_;
    int stride_;
    std::unique_ptr<std::ofstream> file_;
};

}  // namespace

BinaryRecordingPipe::~BinaryRecordingPipe() = default;

std::unique_ptr<BinaryRecordingPipe> BinaryRecordingPipe::build(const std::string& path, const std::string& pixelFormat,
    int width, int height, int bytesPerPixel, int fps, int stride) {
    return std::make_unique<BinaryRecordingPipeImpl>(path, pixelFormat, width, height, bytesPerPixel, fps, stride);
}

}  // namespace recorder
