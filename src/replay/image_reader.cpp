/*
 * Replays a folder of PNGs named by an eight-digit index from 00000000.png as a video input of
 * grey frames. The constructor reads the first file's header to fix size, bit depth and colour
 * format. readFrame then decodes the files in turn from index 0, each held to the first frame's
 * size. Load and decode failures are printed to standard output rather than thrown.
 */
#include "replay/image_reader.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <quorvane/types.hpp>

#include "replay/png_decoder.hpp"
#include "util/error.hpp"

namespace odometry {
namespace {

// Error code printed when a file cannot be read.
constexpr int kLoadError = 78;
// Error code printed when libpng refuses a file.
constexpr int kDecodeError = 1;

// False when the file cannot be opened or a read error occurs; an empty file gives empty bytes and
// true.
bool loadFile(const std::string& path, std::vector<std::uint8_t>& bytes) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad();
}

class ImageReaderImpl : public ImageReader {
public:
    explicit ImageReaderImpl(const std::string& folder) : folder_(folder) {
        const std::string path = framePath(0);
        // Only a missing first frame throws; one that cannot be loaded or has a bad header prints
        // an error and leaves the reader closed.
        if (!std::ifstream(path)) util::throwError("No such file %s", path.c_str());
        if (!loadFile(path, bytes_)) {
            printError("load_file()", kLoadError, "failed to open file for reading");
            return;
        }
        PngHeader header;
        std::string error;
        if (!readPngHeader(bytes_, header, error)) {
            printError("decode()", kDecodeError, error);
            return;
        }
        firstSize_ = header;
        width_ = header.width;
        height_ = header.height;
        bitDepth_ = header.bitDepth;
        // Any depth other than 8 is reported as GRAY16; readFrame later refuses depths other than
        // 8 and 16.
        colorFormat_ = static_cast<int>(bitDepth_ == 8 ? quorvane::ColorFormat::GRAY : quorvane::ColorFormat::GRAY16);
        open_ = true;
    }

    bool readFrame(cv::Mat& image) final {
        // The index advances before any check, so a failed frame is skipped; the first call reads
        // 00000000.png again, as the constructor did not advance.
        const std::string path = framePath(nextIndex_++);
        if (!std::ifstream(path)) return false;
        if (!loadFile(path, bytes_)) {
            printError("load_file()", kLoadError, "failed to open file for reading");
            return false;
        }
        if (bitDepth_ != 8 && bitDepth_ != 16) util::throwCheckFailure(1206);
        const PngTarget target = bitDepth_ == 8 ? PngTarget::rgba8 : PngTarget::gray16;
        PngHeader header;
        std::string error;
        // Every frame has the first frame's size, which the replay was set
        // up for.
        if (!decodePng(bytes_, target, pixels_, header, error, &firstSize_)) {
            printError("decode()", kDecodeError, error);
            return false;
        }
        width_ = header.width;
        height_ = header.height;
        const std::size_t pixels = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
        // The buffer must hold 4 bytes per pixel for RGBA or 2 for 16-bit: 640 x 480 in RGBA is
        // 1,228,800 bytes.
        if (pixels_.size() != pixels * (target == PngTarget::rgba8 ? 4 : 2)) util::throwCheckFailure(1207);
        if (target == PngTarget::rgba8) {
            cv::cvtColor(cv::Mat(height_, width_, CV_8UC4, pixels_.data()), image, cv::COLOR_RGBA2GRAY);
        } else {
            // copyTo is needed because this Mat only wraps pixels_, which the next call
            // overwrites.
            cv::Mat(height_, width_, CV_16UC1, pixels_.data()).copyTo(image);
        }
        return true;
    }

    bool isOpen() final { return open_; }

    void resolution(int& width, int& height) final {
        width = width_;
        height = height_;
    }

    bool fps(double&) final { return false; }

    bool colorFormat(int& colorFormat) final {
        colorFormat = colorFormat_;
        return open_;
    }

private:
    std::string framePath(std::size_t index) const { return util::format("%s/%08zu.png", folder_.c_str(), index); }

    static void printError(const char* operation, int code, const std::string& text) {
        std::printf("%s error %d: %s\n", operation, code, text.c_str());
        std::fflush(stdout);
    }

    std::string folder_;
    bool open_ = false;
    int colorFormat_ = 0;
    std::size_t nextIndex_ = 0;
    std::vector<std::uint8_t> bytes_;
    std::vector<std::uint8_t> pixels_;
    PngHeader firstSize_;
    int width_ = 0;
    int height_ = 0;
    int bitDepth_ = 0;
};

}  // namespace

std::unique_ptr<ImageReader> ImageReader::build(const std::string& folder) {
    return std::make_unique<ImageReaderImpl>(folder);
}

}  // namespace odometry
