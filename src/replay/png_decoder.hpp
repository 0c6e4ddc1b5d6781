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

// Every file is read with limits, so that a few bytes cannot make the
// decoder allocate gigabytes: images beyond the replay's image limits
// (replay/image_limits.hpp) are refused as corrupt, and so is an ancillary
// chunk of more than 8 MB or a file of more than 1000 ancillary chunks
// that libpng would keep.

// The header of `bytes`; false with `error` when they are no PNG.
bool readPngHeader(const std::vector<std::uint8_t>& bytes, PngHeader& header, std::string& error);

// Decodes `bytes` into packed rows of `target`; false with `error` (libpng's
// message) on a corrupt or truncated file. With `requiredSize`, a file of
// another width or height is refused before its pixels are allocated.
bool decodePng(const std::vector<std::uint8_t>& bytes, PngTarget target, std::vector<std::uint8_t>& pixels,
    PngHeader& header, std::string& error, const PngHeader* requiredSize = nullptr);

}  // namespace odometry

#endif
