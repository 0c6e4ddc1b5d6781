#include "util/image_remap.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "util/error.hpp"
#include "util/simd.hpp"

namespace util {
namespace {

// The table, one entry per target pixel in three parallel arrays:
//  - position: x | y << 16, the source pixel of the upper-left neighbour (0
//    for no source);
//  - weights (bilinear mode): w00 | w01 << 8 | w10 << 16 | w11 << 24 for the
//    neighbours (x, y), (x+1, y), (x, y+1), (x+1, y+1), adding up to 255 (0
//    for no source);
//  - flags: whether the pixel has a source, and whether a bilinear entry was
//    moved one pixel left (up) from the last source column (row).
// A bilinear entry in the last column has no right-hand weights; it is stored
// one pixel to the left with its weights on the right-hand neighbours, and
// alike in the last row, so every neighbour of every entry lies inside the
// source and apply reads all four without branching. The entry's own source
// pixel (for the input mask) is its position plus the moves.
constexpr std::uint8_t kValid = 1;
constexpr std::uint8_t kMovedLeft = 2;
constexpr std::uint8_t kMovedUp = 4;

// The validity test of both modes; comparisons in single precision, so a NaN
// coordinate is invalid.
bool inside(float u, float v, int width, int height) {
    return u >= 0.0f && v >= 0.0f && u < static_cast<float>(width) && v < static_cast<float>(height);
}

int rounded(float value) { return static_cast<int>(value + 0.5f); }

// round(sum / 255) for sums up to 65535, without a division.
inline std::uint32_t divide255(std::uint32_t sum) {
    const std::uint32_t v = sum + 128;
    return (v + (v >> 8)) >> 8;
}

// A table column: like std::vector, but growing leaves new entries
// uninitialised (every build writes each entry) and shrinking keeps the
// storage.
template <typename T>
class Column {
public:
    void clear() { size_ = 0; }
    void resize(std::size_t size) {
        if (size > capacity_) {
            data_.reset(new T[size]);
            capacity_ = size;
        }
        size_ = size;
    }
    std::size_t size() const { return size_; }
    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }
    T operator[](std::size_t i) const { return data_[i]; }

private:
    std::unique_ptr<T[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

class ImageRemapImpl : public ImageRemap {
public:
    ImageRemapImpl() = default;

    void build(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight, const Mapping& mapping,
        bool bilinear, bool halfPixelCenters) override {
        const RowMapping rows = [&mapping, targetWidth](int y, float* xy) {
            for (int x = 0; x < targetWidth; ++x) {
                const Point p = mapping(x, y);
                xy[2 * x] = p.x;
                xy[2 * x + 1] = p.y;
            }
        };
        buildRows(sourceWidth, sourceHeight, targetWidth, targetHeight, rows, bilinear, halfPixelCenters);
    }

    void buildRows(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight, const RowMapping& mapping,
        bool bilinear, bool halfPixelCenters) override {
        bilinear_ = bilinear;
        sourceWidth_ = sourceWidth;
        sourceHeight_ = sourceHeight;
        // The target size is stored once the table is complete: a build that
        // fails (sizes refused, mapping function throwing) leaves an unbuilt
        // remap whose apply writes nothing, never one that reads past its table.
        targetWidth_ = -1;
        targetHeight_ = -1;
        position_.clear();
        weights_.clear();
        flags_.clear();
        if (sourceWidth > kMaxSide || sourceHeight > kMaxSide)
            throwError("Source image is too large (%dx%d). Maximum=%d", sourceWidth, sourceHeight, kMaxSide);
        if (targetWidth > kMaxSide || targetHeight > kMaxSide)
            throwError("Target image is too large (%dx%d). Maximum=%d", targetWidth, targetHeight, kMaxSide);
        if (targetWidth > 0 && targetHeight > 0) {
            const std::size_t count = static_cast<std::size_t>(targetWidth) * static_cast<std::size_t>(targetHeight);
            position_.resize(count);
            flags_.resize(count);
            if (bilinear) weights_.resize(count);
            std::vector<float> row(2 * static_cast<std::size_t>(targetWidth));
            std::uint32_t* position = position_.data();
            std::uint32_t* weights = weights_.data();
            std::uint8_t* flags = flags_.data();
            const KernelLevel level = kernelLevel();
            for (int y = 0; y < targetHeight; ++y) {
                mapping(y, row.data());
                int x = 0;
                if (bilinear) {
                    x = interiorEntries(level, row.data(), targetWidth, halfPixelCenters, position, weights, flags);
                    position += x;
                    weights += x;
                    flags += x;
                }
                for (; x < targetWidth; ++x) {
                    const Point p{row[2 * static_cast<std::size_t>(x)], row[2 * static_cast<std::size_t>(x) + 1]};
                    const Entry e = bilinear ? bilinearEntry(p, halfPixelCenters) : nearestEntry(p, halfPixelCenters);
                    *position++ = e.position;
                    if (bilinear) *weights++ = e.weights;
                    *flags++ = e.flags;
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
        const bool vectors = kernelLevel() >= KernelLevel::SSE2;
        switch (bytesPerPixel) {
            case 1: return run<1>(source, target, strides, outValid, inValid, vectors);
            case 2: return run<2>(source, target, strides, outValid, inValid, vectors);
            case 3: return run<3>(source, target, strides, outValid, inValid, vectors);
            default: return run<4>(source, target, strides, outValid, inValid, vectors);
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

    struct Entry {
        std::uint32_t position = 0;
        std::uint32_t weights = 0;
        std::uint8_t flags = 0;
    };

    Entry nearestEntry(Point p, bool halfPixelCenters) const {
        float u = p.x;
        float v = p.y;
        if (!halfPixelCenters) {
            u += 0.5f;
            v += 0.5f;
        }
        Entry e;
        if (!inside(u, v, sourceWidth_, sourceHeight_)) return e;
        e.position =
            static_cast<std::uint32_t>(static_cast<int>(u)) | static_cast<std::uint32_t>(static_cast<int>(v)) << 16;
        e.flags = kValid;
        return e;
    }

    Entry bilinearEntry(Point p, bool halfPixelCenters) const {
        float u = p.x;
        float v = p.y;
        if (halfPixelCenters) {
            u -= 0.5f;
            v -= 0.5f;
        }
        Entry e;
        if (!inside(u, v, sourceWidth_, sourceHeight_)) return e;
        int x = static_cast<int>(u);
        int y = static_cast<int>(v);
        const float fx = u - static_cast<float>(x);
        const float fy = v - static_cast<float>(y);
        // A neighbour outside the source gets weight 0; w00 takes what the
        // others leave of 255. Rounding each weight to nearest can leave w00
        // at -1 or -2, taken then from the largest other weight.
        const bool hasRight = x + 1 < sourceWidth_;
        const bool hasLower = y + 1 < sourceHeight_;
        int w01 = hasRight ? rounded((1.0f - fy) * fx * 255.0f) : 0;
        int w10 = hasLower ? rounded((1.0f - fx) * fy * 255.0f) : 0;
        int w11 = hasRight && hasLower ? rounded(fx * fy * 255.0f) : 0;
        int w00 = 255 - w01 - w10 - w11;
        if (w00 < 0) {
            int& largest = w11 >= w01 && w11 >= w10 ? w11 : (w01 >= w10 ? w01 : w10);
            largest += w00;
            w00 = 0;
        }
        e.flags = kValid;
        if (!hasRight && x > 0) {
            --x;
            w01 = w00;
            w11 = w10;
            w00 = w10 = 0;
            e.flags |= kMovedLeft;
        }
        if (!hasLower && y > 0) {
            --y;
            w10 = w00;
            w11 = w01;
            w00 = w01 = 0;
            e.flags |= kMovedUp;
        }
        e.position = static_cast<std::uint32_t>(x) | static_cast<std::uint32_t>(y) << 16;
        e.weights = static_cast<std::uint32_t>(w00) | static_cast<std::uint32_t>(w01) << 8 |
            static_cast<std::uint32_t>(w10) << 16 | static_cast<std::uint32_t>(w11) << 24;
        return e;
    }

    void scalarEntries(const float* xy, int count, bool halfPixelCenters, std::uint32_t* position,
        std::uint32_t* weights, std::uint8_t* flags) const {
        for (int i = 0; i < count; ++i) {
            const Entry e = bilinearEntry(Point{xy[2 * i], xy[2 * i + 1]}, halfPixelCenters);
            position[i] = e.position;
            weights[i] = e.weights;
            flags[i] = e.flags;
        }
    }

    // The bilinear entries of the row's first points with the widest
    // kernels of `level`, the rest of the row left to the caller; returns
    // the number of points done.
    int interiorEntries(KernelLevel level, const float* xy, int count, bool halfPixelCenters, std::uint32_t* position,
        std::uint32_t* weights, std::uint8_t* flags) const {
        int x = 0;
#if defined(QUORVANE_SIMD_AVX2)
        if (level >= KernelLevel::AVX2) x = interiorEntriesAvx(xy, count, halfPixelCenters, position, weights, flags);
#endif
#if defined(QUORVANE_SIMD_SSE2)
        if (level >= KernelLevel::SSE2) {
            x += interiorEntriesOf<SseWidth>(
                xy + 2 * x, count - x, halfPixelCenters, position + x, weights + x, flags + x);
        }
#endif
        static_cast<void>(level);
        return x;
    }

#if defined(QUORVANE_SIMD_AVX2)
    QUORVANE_TARGET_AVX2 int interiorEntriesAvx(const float* xy, int count, bool halfPixelCenters,
        std::uint32_t* position, std::uint32_t* weights, std::uint8_t* flags) const {
        return interiorEntriesOf<AvxWidth>(xy, count, halfPixelCenters, position, weights, flags);
    }
#endif

    // Bilinear entries W::kLanes at a time, the same as bilinearEntry gives:
    // lanes computed together where all of them have all four neighbours
    // inside the source and no weight needs correcting, else one by one.
    // Every operation rounds as in bilinearEntry (no fused multiply-adds).
    // Returns the number of points done (a multiple of W::kLanes).
    template <class W>
    QUORVANE_ALWAYS_INLINE int interiorEntriesOf(const float* xy, int count, bool halfPixelCenters,
        std::uint32_t* position, std::uint32_t* weights, std::uint8_t* flags) const {
        using Float = typename W::Float;
        using Int = typename W::Int;
        using UInt = typename W::UInt;
        constexpr int kLanes = W::kLanes;
        // All four neighbours inside: 0 <= u < width - 1, as the column
        // floor(u) < width - 1 for u >= 0; alike for v.
        const float lastColumn = static_cast<float>(sourceWidth_ - 1);
        const float lastRow = static_cast<float>(sourceHeight_ - 1);
        int x = 0;
        for (; x + kLanes <= count; x += kLanes) {
            Float u, v;
            W::deinterleave(xy + 2 * x, u, v);
            if (halfPixelCenters) {
                u -= 0.5f;
                v -= 0.5f;
            }
            const Int interior = (u >= 0.0f) & (v >= 0.0f) & (u < lastColumn) & (v < lastRow);
            if (!W::allOf(interior)) {
                scalarEntries(xy + 2 * x, kLanes, halfPixelCenters, position + x, weights + x, flags + x);
                continue;
            }
            const Int column = __builtin_convertvector(u, Int);
            const Int line = __builtin_convertvector(v, Int);
            const Float fx = u - __builtin_convertvector(column, Float);
            const Float fy = v - __builtin_convertvector(line, Float);
            const Int w01 = __builtin_convertvector((1.0f - fy) * fx * 255.0f + 0.5f, Int);
            const Int w10 = __builtin_convertvector((1.0f - fx) * fy * 255.0f + 0.5f, Int);
            const Int w11 = __builtin_convertvector(fx * fy * 255.0f + 0.5f, Int);
            const Int w00 = 255 - w01 - w10 - w11;
            if (!W::allOf(w00 >= 0)) {
                scalarEntries(xy + 2 * x, kLanes, halfPixelCenters, position + x, weights + x, flags + x);
                continue;
            }
            const UInt packedPosition = (UInt)column | (UInt)line << 16;
            const UInt packedWeights = (UInt)w00 | (UInt)w01 << 8 | (UInt)w10 << 16 | (UInt)w11 << 24;
            std::memcpy(position + x, &packedPosition, sizeof(packedPosition));
            std::memcpy(weights + x, &packedWeights, sizeof(packedWeights));
            std::memset(flags + x, kValid, kLanes);
        }
        return x;
    }

    template <int kBytes>
    // `vectors`: with the SSE2 kernels.
    void run(const std::uint8_t* source, std::uint8_t* target, Strides strides, std::uint8_t* outValid,
        const std::uint8_t* inValid, bool vectors) const {
        if (targetWidth_ <= 0 || targetHeight_ <= 0) return;
        // The unmasked bilinear rows read all four neighbours, which needs a
        // source of at least 2 x 2 pixels (else no entry could move).
        if (bilinear_ && inValid == nullptr && sourceWidth_ >= 2 && sourceHeight_ >= 2) {
            for (int y = 0; y < targetHeight_; ++y) {
                const std::size_t first = static_cast<std::size_t>(y) * static_cast<std::size_t>(targetWidth_);
                blendRow<kBytes>(
                    first, source, strides.source, target + static_cast<std::size_t>(y) * strides.target, vectors);
            }
            if (outValid != nullptr) {
                for (std::size_t i = 0; i < flags_.size(); ++i) outValid[i] = flags_[i] & kValid;
            }
            return;
        }
        if (!bilinear_ && inValid == nullptr) {
            for (int y = 0; y < targetHeight_; ++y) {
                const std::size_t first = static_cast<std::size_t>(y) * static_cast<std::size_t>(targetWidth_);
                copyRow<kBytes>(first, source, strides.source, target + static_cast<std::size_t>(y) * strides.target);
            }
            if (outValid != nullptr) {
                for (std::size_t i = 0; i < flags_.size(); ++i) outValid[i] = flags_[i] & kValid;
            }
            return;
        }
        std::size_t index = 0;
        for (int y = 0; y < targetHeight_; ++y) {
            std::uint8_t* out = target + static_cast<std::size_t>(y) * strides.target;
            for (int x = 0; x < targetWidth_; ++x, ++index, out += kBytes) {
                const bool valid = usable(index, inValid);
                if (outValid != nullptr) *outValid++ = valid ? 1 : 0;
                if (!valid) {
                    std::memset(out, 0, kBytes);
                } else if (bilinear_) {
                    blendMasked<kBytes>(index, source, strides.source, inValid, out);
                } else {
                    std::memcpy(out, pixel<kBytes>(source, strides.source, position_[index]), kBytes);
                }
            }
        }
    }

    // The entry has a source and, under an input mask, its own source pixel
    // is usable.
    bool usable(std::size_t index, const std::uint8_t* inValid) const {
        const std::uint8_t flags = flags_[index];
        if (!(flags & kValid)) return false;
        if (inValid == nullptr) return true;
        const std::uint32_t position = position_[index];
        const int x = static_cast<int>(position & 0xffff) + ((flags & kMovedLeft) ? 1 : 0);
        const int y = static_cast<int>(position >> 16) + ((flags & kMovedUp) ? 1 : 0);
        return inValid[sourceIndex(x, y)] != 0;
    }

    std::size_t sourceIndex(int x, int y) const {
        return static_cast<std::size_t>(y) * static_cast<std::size_t>(sourceWidth_) + static_cast<std::size_t>(x);
    }

    template <int kBytes>
    static const std::uint8_t* pixel(const std::uint8_t* source, std::size_t stride, std::uint32_t position) {
        return source + static_cast<std::size_t>(position >> 16) * stride +
            static_cast<std::size_t>(position & 0xffff) * kBytes;
    }

    // The bytes of one pixel as the low bytes of a word, read without touching
    // the bytes after it.
    template <int kBytes>
    static std::uint32_t load(const std::uint8_t* p) {
        if constexpr (kBytes == 1) {
            return *p;
        } else if constexpr (kBytes == 2) {
            std::uint16_t v;
            std::memcpy(&v, p, 2);
            return v;
        } else if constexpr (kBytes == 3) {
            std::uint16_t v;
            std::memcpy(&v, p, 2);
            return v | static_cast<std::uint32_t>(p[2]) << 16;
        } else {
            std::uint32_t v;
            std::memcpy(&v, p, 4);
            return v;
        }
    }

    // Weighted sum of the neighbours that have a weight, skipping masked ones
    // without compensation (values fade towards 0 next to masked pixels).
    template <int kBytes>
    void blendMasked(std::size_t index, const std::uint8_t* source, std::size_t stride, const std::uint8_t* inValid,
        std::uint8_t* out) const {
        const std::uint32_t position = position_[index];
        const std::uint32_t weights = weights_[index];
        const int x0 = static_cast<int>(position & 0xffff);
        const int y0 = static_cast<int>(position >> 16);
        std::uint32_t sum[kBytes] = {};
        for (int k = 0; k < 4; ++k) {
            const std::uint32_t w = (weights >> (8 * k)) & 0xff;
            if (w == 0) continue;
            const int sx = x0 + (k & 1);
            const int sy = y0 + (k >> 1);
            if (inValid != nullptr && inValid[sourceIndex(sx, sy)] == 0) continue;
            const std::uint8_t* p =
                source + static_cast<std::size_t>(sy) * stride + static_cast<std::size_t>(sx) * kBytes;
            for (int c = 0; c < kBytes; ++c) sum[c] += w * p[c];
        }
        for (int c = 0; c < kBytes; ++c) out[c] = static_cast<std::uint8_t>(divide255(sum[c]));
    }

    // One target row of the unmasked nearest path: every entry's pixel is
    // read (pixel 0 for no source) and cleared where there is no source.
    template <int kBytes>
    void copyRow(std::size_t first, const std::uint8_t* source, std::size_t stride, std::uint8_t* out) const {
        const std::uint32_t* position = position_.data() + first;
        const std::uint8_t* flags = flags_.data() + first;
        for (int x = 0; x < targetWidth_; ++x, out += kBytes) {
            const std::uint32_t keep = 0u - static_cast<std::uint32_t>(flags[x] & kValid);
            const std::uint32_t value = load<kBytes>(pixel<kBytes>(source, stride, position[x])) & keep;
            if constexpr (kBytes == 1) {
                *out = static_cast<std::uint8_t>(value);
            } else if constexpr (kBytes == 2 || kBytes == 4) {
                std::memcpy(out, &value, kBytes);
            } else {
                const std::uint16_t low = static_cast<std::uint16_t>(value);
                std::memcpy(out, &low, 2);
                out[2] = static_cast<std::uint8_t>(value >> 16);
            }
        }
    }

    // One target row of the unmasked bilinear path: all four neighbours of
    // every entry are read (an entry without source has weight 0 at pixel 0).
    // `vectors`: with the SSE2 kernels.
    template <int kBytes>
    void blendRow(
        std::size_t first, const std::uint8_t* source, std::size_t stride, std::uint8_t* out, bool vectors) const {
        const std::uint32_t* position = position_.data() + first;
        const std::uint32_t* weights = weights_.data() + first;
        int x = 0;
#if defined(QUORVANE_SIMD_SSE2)
        if (vectors) {
            if constexpr (kBytes == 1) {
                x = blendGreySse2(position, weights, source, stride, out);
            } else {
                x = blendColourSse2<kBytes>(position, weights, source, stride, out);
            }
        }
#endif
        static_cast<void>(vectors);
        for (; x < targetWidth_; ++x) {
            const std::uint8_t* p = pixel<kBytes>(source, stride, position[x]);
            const std::uint8_t* q = p + stride;
            const std::uint32_t w = weights[x];
            const std::uint32_t w00 = w & 0xff, w01 = (w >> 8) & 0xff, w10 = (w >> 16) & 0xff, w11 = w >> 24;
            for (int c = 0; c < kBytes; ++c) {
                const std::uint32_t sum = w00 * p[c] + w01 * p[kBytes + c] + w10 * q[c] + w11 * q[kBytes + c];
                out[x * kBytes + c] = static_cast<std::uint8_t>(divide255(sum));
            }
        }
    }

#if defined(QUORVANE_SIMD_SSE2)
    // Grey pixels four at a time; returns the first column left undone.
    int blendGreySse2(const std::uint32_t* position, const std::uint32_t* weights, const std::uint8_t* source,
        std::size_t stride, std::uint8_t* out) const {
        const __m128i zero = _mm_setzero_si128();
        const __m128i half = _mm_set1_epi32(128);
        // The 2 x 2 neighbourhood of one entry as bytes p00 p01 p10 p11 of
        // 32-bit lane `lane`.
        const auto gather = [source, stride](__m128i pixels, std::uint32_t at, auto lane) {
            const std::uint8_t* p = pixel<1>(source, stride, at);
            std::uint16_t upper, lower;
            std::memcpy(&upper, p, 2);
            std::memcpy(&lower, p + stride, 2);
            pixels = _mm_insert_epi16(pixels, upper, 2 * decltype(lane)::value);
            return _mm_insert_epi16(pixels, lower, 2 * decltype(lane)::value + 1);
        };
        using Lane0 = std::integral_constant<int, 0>;
        using Lane1 = std::integral_constant<int, 1>;
        using Lane2 = std::integral_constant<int, 2>;
        using Lane3 = std::integral_constant<int, 3>;
        const int width = targetWidth_;  // a local: the stores below could alias a member
        int x = 0;
        for (; x + 4 <= width; x += 4) {
            __m128i pixels = zero;
            pixels = gather(pixels, position[x], Lane0());
            pixels = gather(pixels, position[x + 1], Lane1());
            pixels = gather(pixels, position[x + 2], Lane2());
            pixels = gather(pixels, position[x + 3], Lane3());
            const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + x));
            // Per entry: w00 p00 + w01 p01 and w10 p10 + w11 p11 as 32-bit lanes.
            const __m128i low = _mm_madd_epi16(_mm_unpacklo_epi8(pixels, zero), _mm_unpacklo_epi8(w, zero));
            const __m128i high = _mm_madd_epi16(_mm_unpackhi_epi8(pixels, zero), _mm_unpackhi_epi8(w, zero));
            const __m128 lowF = _mm_castsi128_ps(low), highF = _mm_castsi128_ps(high);
            const __m128i upperRows = _mm_castps_si128(_mm_shuffle_ps(lowF, highF, _MM_SHUFFLE(2, 0, 2, 0)));
            const __m128i lowerRows = _mm_castps_si128(_mm_shuffle_ps(lowF, highF, _MM_SHUFFLE(3, 1, 3, 1)));
            __m128i sum = _mm_add_epi32(_mm_add_epi32(upperRows, lowerRows), half);
            sum = _mm_srli_epi32(_mm_add_epi32(sum, _mm_srli_epi32(sum, 8)), 8);  // divide255
            sum = _mm_packs_epi32(sum, sum);
            sum = _mm_packus_epi16(sum, sum);
            const int bytes = _mm_cvtsi128_si32(sum);
            std::memcpy(out + x, &bytes, 4);
        }
        return x;
    }

    // The channel sums of one pixel of 2 to 4 bytes, divided by 255 and
    // rounded, as 32-bit lanes. `wide`: the row holds at least 8 bytes from
    // the pixel on, so both neighbours of a row come in one load.
    template <int kBytes>
    static __m128i blendPixelSse2(
        std::uint32_t at, std::uint32_t w, const std::uint8_t* source, std::size_t stride, bool wide) {
        const std::uint8_t* p = pixel<kBytes>(source, stride, at);
        const __m128i zero = _mm_setzero_si128();
        __m128i upper, lower;
        if (wide) {
            // Left then right neighbour in the low bytes; the right one is
            // shifted down onto the left one and the two interleaved.
            const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
            const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + stride));
            upper = _mm_unpacklo_epi8(a, _mm_srli_si128(a, kBytes));
            lower = _mm_unpacklo_epi8(b, _mm_srli_si128(b, kBytes));
        } else {
            upper = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(load<kBytes>(p))),
                _mm_cvtsi32_si128(static_cast<int>(load<kBytes>(p + kBytes))));
            lower = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(load<kBytes>(p + stride))),
                _mm_cvtsi32_si128(static_cast<int>(load<kBytes>(p + stride + kBytes))));
        }
        // Channel c of the left and right neighbours side by side as 16 bits.
        upper = _mm_unpacklo_epi8(upper, zero);
        lower = _mm_unpacklo_epi8(lower, zero);
        const __m128i upperWeights = _mm_set1_epi32(static_cast<int>((w & 0xff) | ((w >> 8) & 0xff) << 16));
        const __m128i lowerWeights = _mm_set1_epi32(static_cast<int>(((w >> 16) & 0xff) | (w >> 24) << 16));
        __m128i sum = _mm_add_epi32(_mm_madd_epi16(upper, upperWeights), _mm_madd_epi16(lower, lowerWeights));
        sum = _mm_add_epi32(sum, _mm_set1_epi32(128));
        return _mm_srli_epi32(_mm_add_epi32(sum, _mm_srli_epi32(sum, 8)), 8);  // divide255
    }

    // Pixels of 2 to 4 bytes two at a time; returns the first column left undone.
    template <int kBytes>
    int blendColourSse2(const std::uint32_t* position, const std::uint32_t* weights, const std::uint8_t* source,
        std::size_t stride, std::uint8_t* out) const {
        // Pixels before this column leave 8 bytes in their row (every pixel
        // does for 4 bytes, as no entry sits in the last column).
        const std::uint32_t wideBefore =
            static_cast<std::uint32_t>(std::max(0, sourceWidth_ - (8 + kBytes - 1) / kBytes + 1));
        const auto wide = [wideBefore](std::uint32_t at) { return kBytes == 4 || (at & 0xffff) < wideBefore; };
        const int width = targetWidth_;  // a local: the stores below could alias a member
        int x = 0;
        for (; x + 2 <= width; x += 2) {
            const __m128i a = blendPixelSse2<kBytes>(position[x], weights[x], source, stride, wide(position[x]));
            const __m128i b =
                blendPixelSse2<kBytes>(position[x + 1], weights[x + 1], source, stride, wide(position[x + 1]));
            __m128i bytes = _mm_packs_epi32(a, b);
            bytes = _mm_packus_epi16(bytes, bytes);
            // Pixel x in bytes 0-3, pixel x + 1 in bytes 4-7.
            const std::uint32_t first = static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes));
            const std::uint32_t second = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(bytes, 4)));
            std::uint8_t* o = out + x * kBytes;
            if constexpr (kBytes == 4) {
                std::memcpy(o, &first, 4);
                std::memcpy(o + 4, &second, 4);
            } else {
                for (int c = 0; c < kBytes; ++c) {
                    o[c] = static_cast<std::uint8_t>(first >> (8 * c));
                    o[kBytes + c] = static_cast<std::uint8_t>(second >> (8 * c));
                }
            }
        }
        return x;
    }
#endif

    bool bilinear_ = false;
    int sourceWidth_ = -1;
    int sourceHeight_ = -1;
    int targetWidth_ = -1;
    int targetHeight_ = -1;
    Column<std::uint32_t> position_;
    Column<std::uint32_t> weights_;
    Column<std::uint8_t> flags_;
};

}  // namespace

ImageRemap::~ImageRemap() = default;

void ImageRemap::apply(const std::uint8_t* source, int channels, int bytesPerChannel, std::uint8_t* target,
    std::uint8_t* outValid, const std::uint8_t* inValid) const {
    applyStrided(source, 0, channels, bytesPerChannel, target, 0, outValid, inValid);
}

std::unique_ptr<ImageRemap> ImageRemap::create(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight,
    const Mapping& mapping, bool bilinear, bool halfPixelCenters) {
    auto remap = std::make_unique<ImageRemapImpl>();
    remap->build(sourceWidth, sourceHeight, targetWidth, targetHeight, mapping, bilinear, halfPixelCenters);
    return remap;
}

std::unique_ptr<ImageRemap> ImageRemap::createFromRows(int sourceWidth, int sourceHeight, int targetWidth,
    int targetHeight, const RowMapping& mapping, bool bilinear, bool halfPixelCenters) {
    auto remap = std::make_unique<ImageRemapImpl>();
    remap->buildRows(sourceWidth, sourceHeight, targetWidth, targetHeight, mapping, bilinear, halfPixelCenters);
    return remap;
}

}  // namespace util
