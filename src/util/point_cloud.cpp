/*
 * Fills and reads a point cloud's colour store, where channels fixes the bytes per point and bytes
 * holds them back to back.
 */
#include "util/point_cloud.hpp"

#include <cmath>
#include <stdexcept>

namespace util {
namespace {

// trunc(v·255) clamped to 0..255; NaN gives 0. The clamp happens before any
// integer conversion, so no input overflows or wraps.
uint8_t floatToByte(float v) {
    // For 0.5, 0.5·255 = 127.5 truncates to 127; for 1.2, the result 306 is clamped to 255.
    const float scaled = std::trunc(v * 255.0f);
    // Negative results, zero and NaN all fail this test and give 0.
    if (!(scaled > 0.0f)) return 0;
    if (scaled > 255.0f) return 255;
    return static_cast<uint8_t>(scaled);
}

}  // namespace

void PointColors::addGray(int value) {
    if (channels == 0) channels = 1;
    // Only the low byte is kept, so 300 stores 44.
    bytes.push_back(static_cast<uint8_t>(value & 0xff));
}

void PointColors::addRgb(const uint8_t rgb[3]) {
    if (channels == 0) channels = 3;
    bytes.insert(bytes.end(), rgb, rgb + 3);
}

void PointColors::addRgbFloat(float r, float g, float b) {
    const uint8_t rgb[3] = {floatToByte(r), floatToByte(g), floatToByte(b)};
    addRgb(rgb);
}

void PointColors::clear() {
    channels = 0;
    bytes.clear();
}

bool PointColors::empty() const { return channels == 0 || bytes.size() < static_cast<size_t>(channels); }

size_t PointColors::size() const { return channels == 0 ? 0 : bytes.size() / static_cast<size_t>(channels); }

void PointColors::getRgb(size_t i, uint8_t rgb[3]) const {
    if (channels == 0) return;
    if (i >= size()) throw std::out_of_range("util::PointColors: colour index out of range");
    const size_t c = static_cast<size_t>(channels);
    // A grey store (c = 1) reads byte i for all three channels, and an RGB store reads bytes 3i to
    // 3i+2.
    for (size_t k = 0; k < 3; ++k) rgb[k] = bytes[i * c + (c < 3 ? 0 : k)];
}

Eigen::Vector3f PointColors::getRgbFloat(size_t i) const {
    uint8_t rgb[3] = {0, 0, 0};
    getRgb(i, rgb);
    return Eigen::Vector3f(rgb[0], rgb[1], rgb[2]) / 255.0f;
}

}  // namespace util
