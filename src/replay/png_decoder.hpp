// PNG decoding (libpng) for recorded frame folders.
#ifndef QUORVANE_REPLAY_PNG_DECODER_HPP
#define QUORVANE_REPLAY_PNG_DECODER_HPP

#include <cstdint>
#include <string>
#include <vector>

namespace odometry {

struct PngHeader {
    int width = 0;
    int height = 0;
    int bitDepth = 0;  // bits per sample: 1, 2, 4, 8 or 16
};

// What a PNG is decoded to.
enum class PngTarget {
    rgba8,   // four 8-bit channels (grey and palette images expanded, 16-bit samples cut to their high byte)
    gray16,  // one 16-bit channel in host byte order (colour converted to grey, alpha dropped)
};

// Images beyond this many pixels on a side are refused as corrupt rather
// than allocated.
constexpr int kMaxPngSide = 1 << 15;

// The header of `bytes`; false with `error` when they are no PNG.
bool readPngHeader(const std::vector<std::uint8_t>& bytes, PngHeader& header, std::string& error);

// Decodes `bytes` into packed rows of `target`; false with `error` (libpng's
// message) on a corrupt or truncated file.
bool decodePng(const std::vector<std::uint8_t>& bytes, PngTarget target, std::vector<std::uint8_t>& pixels,
    PngHeader& header, std::string& error);

}  // namespace odometry

#endif
