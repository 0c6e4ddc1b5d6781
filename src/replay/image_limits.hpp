// The largest images the replay decodes. Sizes come from outside input (PNG
// headers, raw videos' size descriptions, calibrations), and a few bytes
// that name a huge size must be refused before anything is allocated.
#ifndef QUORVANE_REPLAY_IMAGE_LIMITS_HPP
#define QUORVANE_REPLAY_IMAGE_LIMITS_HPP

#include <cstdint>

namespace odometry {

// Pixels on a side.
constexpr int kMaxImageSide = 1 << 15;
// Pixels in all: about 33.5 million, room for 8K UHD (7680 x 4320); a frame
// of four bytes per pixel stays within 128 MiB.
constexpr std::int64_t kMaxImagePixels = std::int64_t{1} << 25;

// True for sides of 1 to kMaxImageSide whose product is within kMaxImagePixels.
inline bool isDecodableImageSize(std::int64_t width, std::int64_t height) {
    return width >= 1 && height >= 1 && width <= kMaxImageSide && height <= kMaxImageSide &&
        width * height <= kMaxImagePixels;
}

}  // namespace odometry

#endif
