/*
 * Encodes an OpenCV texture matrix as PNG and writes it to a file in one step. pngOrdered
 * rearranges the samples into PNG order, the rows go to the encoder as pointers into that matrix,
 * and saveTexturePng turns encoding or writing failures into errors.
 */
#include "reconstruction/texture_png.hpp"

#include <cstdint>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "util/atomic_file.hpp"
#include "util/engine_bitmap.hpp"
#include "util/error.hpp"

namespace reconstruction {
namespace {

// The matrix with its samples in PNG order: RGB(A) channels, 16-bit samples
// most significant byte first.
cv::Mat pngOrdered(const cv::Mat& texture) {
    cv::Mat ordered;
    switch (texture.type()) {
        // Grey 8-bit is already in PNG order and is returned sharing its data.
        case CV_8UC1: return texture;
        case CV_8UC3: cv::cvtColor(texture, ordered, cv::COLOR_BGR2RGB); return ordered;
        case CV_8UC4: cv::cvtColor(texture, ordered, cv::COLOR_BGRA2RGBA); return ordered;
        // PNG stores 16-bit samples big-endian; splitting with shifts gives that on any host.
        // 0x1234 becomes 0x12 then 0x34.
        case CV_16UC1:
            ordered.create(texture.rows, texture.cols, CV_16UC1);
            for (int y = 0; y < texture.rows; ++y) {
                const auto* in = texture.ptr<std::uint16_t>(y);
                auto* out = ordered.ptr<std::uint8_t>(y);
                for (int x = 0; x < texture.cols; ++x) {
                    out[2 * x] = static_cast<std::uint8_t>(in[x] >> 8);
                    out[2 * x + 1] = static_cast<std::uint8_t>(in[x] & 0xff);
                }
            }
            return ordered;
        default: util::throwError("unsupported image type");
    }
}

}  // namespace

bool encodeTexturePng(const cv::Mat& texture, std::vector<std::uint8_t>& bytes) {
    const cv::Mat ordered = pngOrdered(texture);
    // The row pointers point into ordered, which stays alive until the encoder returns.
    std::vector<const std::uint8_t*> rows(static_cast<std::size_t>(ordered.rows));
    for (int y = 0; y < ordered.rows; ++y) rows[static_cast<std::size_t>(y)] = ordered.ptr<std::uint8_t>(y);
    const int bitDepth = ordered.depth() == CV_16U ? 16 : 8;
    return util::encodePngRows(bytes, ordered.cols, ordered.rows, ordered.channels(), bitDepth, rows.data());
}

void saveTexturePng(const cv::Mat& texture, const std::string& path) {
    std::vector<std::uint8_t> bytes;
    if (!encodeTexturePng(texture, bytes)) util::throwError("Failed to save image %s.", path.c_str());
    // An empty failure string means the file was written.
    const std::string failure = util::writeFileAtomically(path, bytes.data(), bytes.size());
    if (!failure.empty()) util::throwError("Failed to save image %s (%s).", path.c_str(), failure.c_str());
}

}  // namespace reconstruction
