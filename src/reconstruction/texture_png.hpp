// PNG files of mesh textures.
#ifndef QUORVANE_RECONSTRUCTION_TEXTURE_PNG_HPP
#define QUORVANE_RECONSTRUCTION_TEXTURE_PNG_HPP

#include <string>

#include <opencv2/core/mat.hpp>

namespace reconstruction {

// Writes `texture` as a PNG of its size: 8-bit grey, 16-bit grey, 8-bit BGR
// (written as RGB) or 8-bit BGRA (written as RGBA). Throws "Quorvane error:
// unsupported image type" for any other matrix type and "Quorvane error:
// Failed to save image P." when encoding or writing the file fails.
void saveTexturePng(const cv::Mat& texture, const std::string& path);

}  // namespace reconstruction

#endif
