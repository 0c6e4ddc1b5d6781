#include "util/image_remap.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "util/error.hpp"

namespace util {
namespace {

constexpr std::uint16_t kNoSource = 65535;

// One target pixel: its source pixel and the bilinear weights of (x, y),
// (x+1, y), (x, y+1), (x+1, y+1) in 1/255 units (all 0 in nearest mode).
struct MapEntry {
    std::uint16_t x = kNoSource;
    std::uint16_t y = 0;
    std::uint8_t w00 = 0;
    std::uint8_t w01 = 0;
    std::uint8_t w10 = 0;
    std::uint8_t w11 = 0;
};

// The validity test of both modes; comparisons in single precision, so a NaN
// coordinate is invalid.
bool inside(float u, float v, int width, int height) {
    return u >= 0.0f && v >= 0.0f && u < static_cast<float>(width) && v < static_cast<float>(height);
}

std::uint8_t weight(float value) { return static_cast<std::uint8_t>(static_cast<int>(value)); }

class ImageRemapImpl : public ImageRemap {
public:
    ImageRemapImpl(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight, const Mapping& mapping,
        bool bilinear, bool halfPixelCenters) {
        build(sourceWidth, sourceHeight, targetWidth, targetHeight, mapping, bilinear, halfPixelCenters);
    }

    void build(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight, const Mapping& mapping,
        bool bilinear, bool halfPixelCenters) override {
        bilinear_ = bilinear;
        sourceWidth_ = sourceWidth;
        sourceHeight_ = sourceHeight;
        // The target size is stored once the table is complete: a build that
        // fails (sizes refused, mapping function throwing) leaves an unbuilt
        // remap whose apply writes nothing, never one that reads past its table.
        targetWidth_ = -1;
        targetHeight_ = -1;
        map_.clear();
        if (sourceWidth > kMaxSide || sourceHeight > kMaxSide)
            throwError("Source image is too large (%dx%d). Maximum=%d", sourceWidth, sourceHeight, kMaxSide);
        if (targetWidth > kMaxSide || targetHeight > kMaxSide)
            throwError("Target image is too large (%dx%d). Maximum=%d", targetWidth, targetHeight, kMaxSide);
        if (targetWidth > 0 && targetHeight > 0) {
            map_.reserve(static_cast<std::size_t>(targetWidth) * static_cast<std::size_t>(targetHeight));
            for (int y = 0; y < targetHeight; ++y) {
                for (int x = 0; x < targetWidth; ++x) {
                    const Point p = mapping(x, y);
                    map_.push_back(bilinear ? bilinearEntry(p, halfPixelCenters) : nearestEntry(p, halfPixelCenters));
                }
            }
        }
        targetWidth_ = targetWidth;
        targetHeight_ = targetHeight;
    }

    void applyStrided(const std::uint8_t* source, std::size_t sourceStride, int channels, int bytesPerChannel,
        std::uint8_t* target, std::size_t targetStride, std::uint8_t* outValid,
        const std::uint8_t* inValid) const override {
        if (bilinear_ && bytesPerChannel != 1) throwCheckFailure(232);
        const int bytesPerPixel = channels * bytesPerChannel;
        if (bytesPerPixel < 1 || bytesPerPixel > 4) throwError("unsupported bytes per pixel");
        Strides strides;
        strides.source = checkedStride(sourceStride, sourceWidth_, bytesPerPixel);
        strides.target = checkedStride(targetStride, targetWidth_, bytesPerPixel);
        switch (bytesPerPixel) {
            case 1: return run<1>(source, target, strides, outValid, inValid);
            case 2: return run<2>(source, target, strides, outValid, inValid);
            case 3: return run<3>(source, target, strides, outValid, inValid);
            default: return run<4>(source, target, strides, outValid, inValid);
        }
    }

    int sourceWidth() const override { return sourceWidth_; }
    int sourceHeight() const override { return sourceHeight_; }
    int targetWidth() const override { return targetWidth_; }
    int targetHeight() const override { return targetHeight_; }
    bool isBilinear() const override { return bilinear_; }

private:
    struct Strides {
        std::size_t source = 0;
        std::size_t target = 0;
    };

    static std::size_t checkedStride(std::size_t stride, int width, int bytesPerPixel) {
        const std::size_t row = static_cast<std::size_t>(std::max(width, 0)) * static_cast<std::size_t>(bytesPerPixel);
        if (stride == 0) return row;
        if (stride < row) throwError("Row stride %zu is shorter than a row of %zu bytes", stride, row);
        return stride;
    }

    MapEntry nearestEntry(Point p, bool halfPixelCenters) const {
        float u = p.x;
        float v = p.y;
        if (!halfPixelCenters) {
            u += 0.5f;
            v += 0.5f;
        }
        MapEntry e;
        if (!inside(u, v, sourceWidth_, sourceHeight_)) return e;
        e.x = static_cast<std::uint16_t>(static_cast<int>(u));
        e.y = static_cast<std::uint16_t>(static_cast<int>(v));
        return e;
    }

    MapEntry bilinearEntry(Point p, bool halfPixelCenters) const {
        float u = p.x;
        float v = p.y;
        if (halfPixelCenters) {
            u -= 0.5f;
            v -= 0.5f;
        }
        MapEntry e;
        if (!inside(u, v, sourceWidth_, sourceHeight_)) return e;
        const int x0 = static_cast<int>(u);
        const int y0 = static_cast<int>(v);
        const float fx = u - static_cast<float>(x0);
        const float fy = v - static_cast<float>(y0);
        e.x = static_cast<std::uint16_t>(x0);
        e.y = static_cast<std::uint16_t>(y0);
        // Upper row (k = 0) with weight 1 - fy, lower row (k = 1) with fy; a
        // neighbour outside the source gets weight 0.
        const bool hasRight = x0 + 1 < sourceWidth_;
        const bool hasLower = y0 + 1 < sourceHeight_;
        const float upper = 1.0f - fy;
        const float lower = fy;
        e.w01 = hasRight ? weight(upper * fx * 255.0f) : 0;
        e.w10 = hasLower ? weight((1.0f - fx) * lower * 255.0f) : 0;
        e.w11 = (hasRight && hasLower) ? weight(lower * fx * 255.0f) : 0;
        // The truncation remainders go to w00 so the weights add up to 255.
        e.w00 = static_cast<std::uint8_t>(std::max(0, 255 - e.w11 - e.w10 - e.w01));
        return e;
    }

    bool usable(const MapEntry& e, const std::uint8_t* inValid) const {
        if (e.x == kNoSource) return false;
        return inValid == nullptr || inValid[sourceIndex(e.x, e.y)] != 0;
    }

    std::size_t sourceIndex(int x, int y) const {
        return static_cast<std::size_t>(y) * static_cast<std::size_t>(sourceWidth_) + static_cast<std::size_t>(x);
    }

    template <int kBytes>
    void run(const std::uint8_t* source, std::uint8_t* target, Strides strides, std::uint8_t* outValid,
        const std::uint8_t* inValid) const {
        const MapEntry* entry = map_.data();
        for (int y = 0; y < targetHeight_; ++y) {
            std::uint8_t* out = target + static_cast<std::size_t>(y) * strides.target;
            for (int x = 0; x < targetWidth_; ++x, ++entry, out += kBytes) {
                const bool valid = usable(*entry, inValid);
                if (outValid != nullptr) *outValid++ = valid ? 1 : 0;
                if (!valid) {
                    std::memset(out, 0, kBytes);
                } else if (bilinear_) {
                    blend<kBytes>(*entry, source, strides.source, inValid, out);
                } else {
                    std::memcpy(out, pixel<kBytes>(source, strides.source, entry->x, entry->y), kBytes);
                }
            }
        }
    }

    template <int kBytes>
    static const std::uint8_t* pixel(const std::uint8_t* source, std::size_t stride, int x, int y) {
        return source + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * kBytes;
    }

    // Weighted sum of the four neighbours, skipping weight-0 and masked ones
    // without compensation (values fade towards 0 next to masked pixels).
    template <int kBytes>
    void blend(const MapEntry& e, const std::uint8_t* source, std::size_t stride, const std::uint8_t* inValid,
        std::uint8_t* out) const {
        const int dx[4] = {0, 1, 0, 1};
        const int dy[4] = {0, 0, 1, 1};
        const std::uint8_t w[4] = {e.w00, e.w01, e.w10, e.w11};
        std::uint16_t sum[kBytes] = {};
        for (int k = 0; k < 4; ++k) {
            if (w[k] == 0) continue;
            const int sx = e.x + dx[k];
            const int sy = e.y + dy[k];
            if (inValid != nullptr && inValid[sourceIndex(sx, sy)] == 0) continue;
            const std::uint8_t* p = pixel<kBytes>(source, stride, sx, sy);
            for (int c = 0; c < kBytes; ++c) sum[c] = static_cast<std::uint16_t>(sum[c] + w[k] * p[c]);
        }
        for (int c = 0; c < kBytes; ++c) out[c] = static_cast<std::uint8_t>(sum[c] / 255);
    }

    bool bilinear_ = false;
    int sourceWidth_ = -1;
    int sourceHeight_ = -1;
    int targetWidth_ = -1;
    int targetHeight_ = -1;
    std::vector<MapEntry> map_;
};

}  // namespace

ImageRemap::~ImageRemap() = default;

void ImageRemap::apply(const std::uint8_t* source, int channels, int bytesPerChannel, std::uint8_t* target,
    std::uint8_t* outValid, const std::uint8_t* inValid) const {
    applyStrided(source, 0, channels, bytesPerChannel, target, 0, outValid, inValid);
}

std::unique_ptr<ImageRemap> ImageRemap::create(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight,
    const Mapping& mapping, bool bilinear, bool halfPixelCenters) {
    return std::make_unique<ImageRemapImpl>(
        sourceWidth, sourceHeight, targetWidth, targetHeight, mapping, bilinear, halfPixelCenters);
}

}  // namespace util
