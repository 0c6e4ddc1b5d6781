// PNG files of mesh textures.
#ifndef QUORVANE_RECONSTRUCTION_TEXTURE_PNG_HPP
#define QUORVANE_RECONSTRUCTION_TEXTURE_PNG_HPP

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace reconstruction {

// The PNG of `texture`, of its size: 8-bit grey, 16-bit grey, 8-bit BGR
// (as RGB) or 8-bit BGRA (as RGBA). Throws "Quorvane error: unsupported
// image type" for any other matrix type; false when encoding fails.
bool encodeTexturePng(const cv::Mat& texture, std::vector<std::uint8_t>& bytes);

// Writes that PNG to `path`, whole or not at all (util::AtomicFile). Throws
// as encodeTexturePng, and "Quorvane error: Failed to save image P." when
// encoding fails or "... P (<what failed>)." when writing does.
void saveTexturePng(const cv::Mat& texture, const std::string& path);

}  // namespace reconstruction

#endif
